#pragma once
// Portfolio orders (porder): a batch of up to 8000 order lines placed into one portfolio by one
// "$-gop" "Group_CompImportBatchOperation" text on server type 4. Every line is checked against
// the code-information cache and the configuration's order tables before anything is sent, and
// written as one data line; the service answers one text line, "1|..." for success. Metered
// ("PORDER").
//
//   GroupInfo info;
//   int code = LookupPortfolio(portfolioCode, options, info);   // then refuse level 2
//   cporder request;
//   OrderBatch batch{lines, count};
//   args.arg1 = info.AccountId.c_str(); args.arg2 = remark; args.options = options; args.extra = &batch;
//   if (code == 0) code = RunDataCall(request, args, &noRecord);
//
// The object lives on the export's stack for one call, on the caller's thread.
#include <string>

#include "interface/TavrinAPI.h"
#include "interface/quant_business.h"
#include "session/flow_access.h"

namespace tavrin {

constexpr int kMaxOrderLines = 8000;

// The caller's order lines, handed to cporder as its class-specific argument.
struct OrderBatch {
    const _tagTKOrderInfo* lines = nullptr;
    int count = 0;
};

class cporder : public cquantbusiness {
public:
    cporder();
    // Position 1: the portfolio's account id; 2: the remark; the extra argument: an OrderBatch.
    int BuildRequest(void** result, std::string& request, const char* accountId, const char* remark,
                     const char* arg3, const char* arg4, const char* options, const void* batch,
                     int arg7) override;
    int CheckFlow() override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;
};

// The one-line answer of the portfolio operations (orders, create, transfer, delete): empty gives
// 10000012; "1|..." is a success, after which one use is authorised and counted on `meter`; any
// other answer is logged under `requestName` and gives 10000012. On success the result is 0, or
// the count's code when `countDecides`.
int ParseOperationAnswer(const std::string& requestName, const char* answer, int64_t answerLength,
                         cflowaccess& meter, bool countDecides);

// Authorises one use on `meter` with the session's token before a text is sent (no count).
int AuthoriseUse(cflowaccess& meter);

// The remark, name and company texts of the operations: UTF-8, every byte as "%" and two
// lower-case hex digits. Empty for null.
std::string EncodeOperationText(const char* text);

}  // namespace tavrin
