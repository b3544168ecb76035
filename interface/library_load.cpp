#include "interface/library_load.h"

#include <dlfcn.h>

#include "core/block_event.h"
#include "core/dates.h"
#include "core/proxy_connect.h"
#include "core/rsa_helper.h"
#include "interface/TavrinAPI.h"
#include "interface/code_info_mgr.h"
#include "interface/crash_filter.h"
#include "interface/error_table.h"
#include "interface/hq_code_mgr.h"
#include "interface/request_record.h"
#include "intraday/bar_business.h"
#include "intraday/bar_request.h"
#include "intraday/cst_call.h"
#include "intraday/cst_decoders.h"
#include "intraday/cst_mgr.h"
#include "quotes/chq_mgr.h"
#include "quotes/csq_mgr.h"
#include "news/info_mgr.h"
#include "quotes/indicator_mgr.h"
#include "reports/edb_query.h"
#include "reports/portfolio_report.h"
#include "reports/report_kinds.h"
#include "requests/percent_flag.h"
#include "requests/trade_status.h"
#include "session/check_update_thread.h"
#include "session/flow_objects.h"
#include "session/heartbeat_thread.h"
#include "session/login_info_mgr.h"
#include "session/logins.h"
#include "session/notice_thread.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

// Keeps the library mapped until the process exits, however often dlclose is called: its worker
// threads, the crash filter and the process-wide objects that are never destroyed must not
// outlive their code. (In a program linked with the static library this finds nothing to pin.)
void PinLibrary() {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&PinLibrary), &self) == 0 || self.dli_fname == nullptr) return;
    dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// The ELF entry points of the library. The constructor runs on the thread that loads the library;
// the destructor runs on the exiting thread, after the accessors' statics are gone.
__attribute__((constructor)) void OnLibraryLoad() { LibraryLoad(); }
__attribute__((destructor)) void OnLibraryUnload() { LibraryUnload(); }

}  // namespace

void LibraryLoad() {
    PinLibrary();
    // LibraryRunFlag (1) and SectorBucketRegistered (0) are constant-initialised.
    DateLock();
    GetReportRegistry();  // the 45 report kinds, before anything can call ctr
    GetBlockEventPool();  // its limit of 50 wait events
    ModuleBootstrap();
    NetErrorCodes();
    GlobalProxyLock();
    GlobalProxySetting();
    PrepareRsa();  // while memory is there: a failed set-up would leave RSA unusable
    // "USEPROXY=" installs a configured proxy through the same road as the export.
    SetProxyInstaller(&setproxy);

    if (CrashFilterRequested()) InstallCrashFilter(HostProgramFolder());
}

void LibraryUnload() {
    // At process exit (the library is pinned): the host's own handlers take over again.
    RemoveCrashFilter();
}

void ModuleBootstrap() {
    GetErrorTable();
    GetCsqTypeCode();
    GetServerListMgr();
    GetLoginInfoMgr();
    // The request recorder: built here, its switch off at load; the login store records through it.
    GetCommandRecorder();
    InstallLoginStoreRecorder(&RecordCommand, [] { return GetRecordCommandSwitch() == 1; });
    GetHeartBeatThread();
    GetCodeInfoMgr();
    MainCallbackLock();
    MainCallback();
    GetNoticeThread();
    GetIndicatorMgr();
    GetChqIndicatorMgr();
    GetHQCodeMgr();

    GetCmcFlowAccess();
    GetChmcFlowAccess();
    GetCscFlowAccess();
    GetCsqFlowAccessZero();
    GetCsqFlowAccess();
    GetCsqSnapshotFlowAccess();
    GetChqFlowAccess();
    GetChqSnapshotFlowAccess();
    GetCstFlowAccess();
    GetPqueryFlowAccess();
    GetPorderFlowAccess();
    GetCpsFlowAccess();
    GetEdbFlowAccess();
    GetEdbQueryFlowAccess();
    GetPcreateFlowAccess();
    GetPctransferFlowAccess();
    GetPdeleteFlowAccess();
    GetPreportFlowAccess();
    GetCfnFlowAccess();

    GetAutoLogin();
    GetCheckUpdateThread();
    GetUpMessageLogin();
    // The bar-data objects: the column maps and the six stock and futures businesses (the three
    // capital-flow ones are built by their first selection).
    GetCsc();
    GetCscBusiness2();
    GetCscRealBusiness();
    GetCscRealBusiness2();
    GetCscQihuoBusiness();
    GetCscQihuoRealBusiness();
    GetCscQihuoRealBusiness2();
    GetCsqMgr();
    InstallCsqHooks();
    GetChqMgr();
    InstallChqHooks();
    GetCsqFlowHeartbeat();
    GetTypesCheck();
    GetPercentFlag();
    TradeStatusNames();  // the status names, converted once while the library loads
    // The intraday series manager and its stock and futures decoders (the fund decoder comes with
    // the first cst for funds).
    GetCstMgr();
    GetCstCustomStock();
    GetCstFinancialFutures();
    InstallIntradayHooks();
    GetPreportWraper();
    GetEdbWraper();
    GetInfoMgr();
    InstallNewsHooks();
    GetCnqBkFlowHeartbeat();
    GetCnqCodeFlowHeartbeat();
    GetCnqBkFlowAccess();
    GetCnqCodeFlowAccess();
    GetCnqBkFlowAccessZero();
    GetCnqCodeFlowAccessZero();
}

const std::set<int>& NetErrorCodes() {
    static const std::set<int> codes = {
        TK_ERR_NET_CONNECT,   TK_ERR_NET_CONNECT_TIMEOUT, TK_ERR_NET_CLOSED_ON_RECV, TK_ERR_NET_SEND,
        TK_ERR_NET_SEND_TIMEOUT, TK_ERR_NET_RECV,          TK_ERR_NET_RECV_TIMEOUT,   TK_ERR_NET_RESPONSE_TIMEOUT,
    };
    return codes;
}

bool IsNetErrorCode(int code) { return NetErrorCodes().count(code) != 0; }

}  // namespace tavrin
