#include "interface/data_exports.h"

#include "core/log_writer.h"

namespace tavrin {

int RunDataCall(cquantbusiness& request, const DataCallArguments& args, void** result) {
    *result = nullptr;
    int code = request.CheckLogin();
    if (code == TK_SUCCESS) {
        code = request.Run(result, args.arg1, args.arg2, args.arg3, args.arg4, args.options, args.extra,
                           args.number);
    }
    return code;
}

int RefuseNullOut(const char* exportName) {
    LogError("%s out param is null.\n", exportName);
    return TK_ERR_OUT_PARAM_NULL;
}

}  // namespace tavrin
