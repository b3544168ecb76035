#pragma once
// The process-wide account-service objects: one per metered function and one per kind of
// subscription lease, each the single instance of its own class. The class fixes the object's
// name, function code and, for the leases, module id; its base (session/flow_access.h) fixes
// paths, body and reply check. Callers pass the object from its accessor to FlowRequest or
// FlowAuthAndCount with the session's account token.
//
// Accessors build their object on first use, from any thread, once; objects are destroyed at
// process exit in reverse order of construction.
#include "session/flow_access.h"

namespace tavrin {

// ---- Metered data calls ("/api/auth", "/api/count") -------------------------------------------

class ccstflowaccess : public capiflow { public: ccstflowaccess(); };
class ccscflowaccess : public capiflow { public: ccscflowaccess(); };
class ccmcflowaccess : public capiflow { public: ccmcflowaccess(); };
class ccpsflowaccess : public capiflow { public: ccpsflowaccess(); };
class ccfcflowaccess : public capiflow { public: ccfcflowaccess(); };
class ccecflowaccess : public capiflow { public: ccecflowaccess(); };
class czxgsectorflowaccess : public capiflow { public: czxgsectorflowaccess(); };
class cporderflowaccess : public capiflow { public: cporderflowaccess(); };
class cpqueryflowaccess : public capiflow { public: cpqueryflowaccess(); };
class cpcreateflowaccess : public capiflow { public: cpcreateflowaccess(); };
class cpdeleteflowaccess : public capiflow { public: cpdeleteflowaccess(); };
class cpctransferflowaccess : public capiflow { public: cpctransferflowaccess(); };
class cpreportflowaccess : public capiflow { public: cpreportflowaccess(); };
class cedbflowaccess : public capiflow { public: cedbflowaccess(); };
class cedbqueryflowaccess : public capiflow { public: cedbqueryflowaccess(); };
class ccsqsnapshotflowaccess : public capiflow { public: ccsqsnapshotflowaccess(); };
class ccfnflowaccess : public capiflow { public: ccfnflowaccess(); };

// chmc: the market name of the request's security type (or the caller's history-right text)
// travels as "additional".
class cchmcflowaccess : public capiflow {
public:
    cchmcflowaccess();
    int BuildBody(std::string& body, const char* token, int count, int additional, const char* extra) override;
};

// chq and chqsnapshot: always "additional":"FUNDPR".
class cchqflowaccess : public capiflow {
public:
    cchqflowaccess();
    int BuildBody(std::string& body, const char* token, int count, int additional, const char* extra) override;
};

class cchqsnapshotflowaccess : public capiflow {
public:
    cchqsnapshotflowaccess();
    int BuildBody(std::string& body, const char* token, int count, int additional, const char* extra) override;
};

// The chq type report: "/quote/upload" with the type codes as the extra text.
class ctypescheck : public capiflow {
public:
    ctypescheck();
    std::string GetPath(int count) const override;
    std::string GetFlowName(int count) const override;
    int BuildBody(std::string& body, const char* token, int count, int additional, const char* extra) override;
    int ParseReply(const std::string& reply) override;
};

// ---- Subscription leases (additional: the lease time in seconds; extra: the location id) -------

class ccsqflowaccess : public cquoteflow { public: ccsqflowaccess(); };
class ccsqflowheartbeat : public cquoteheart { public: ccsqflowheartbeat(); };
class ccsqflowaccesszero : public cquotezero { public: ccsqflowaccesszero(); };
class ccnqcodeflowaccess : public cquoteflow { public: ccnqcodeflowaccess(); };
class ccnqcodeflowheartbeat : public cquoteheart { public: ccnqcodeflowheartbeat(); };
class ccnqcodeflowaccesszero : public cquotezero { public: ccnqcodeflowaccesszero(); };
class ccnqbkflowaccess : public cquoteflow { public: ccnqbkflowaccess(); };
class ccnqbkflowheartbeat : public cquoteheart { public: ccnqbkflowheartbeat(); };
class ccnqbkflowaccesszero : public cquotezero { public: ccnqbkflowaccesszero(); };

// ---- Accessors ------------------------------------------------------------------------------------

ccstflowaccess& GetCstFlowAccess();
ccscflowaccess& GetCscFlowAccess();
cchmcflowaccess& GetChmcFlowAccess();
ccmcflowaccess& GetCmcFlowAccess();
ccpsflowaccess& GetCpsFlowAccess();
ccfcflowaccess& GetCfcFlowAccess();
ccecflowaccess& GetCecFlowAccess();
czxgsectorflowaccess& GetZxgSectorFlowAccess();
cporderflowaccess& GetPorderFlowAccess();
cpqueryflowaccess& GetPqueryFlowAccess();
cpcreateflowaccess& GetPcreateFlowAccess();
cpdeleteflowaccess& GetPdeleteFlowAccess();
cpctransferflowaccess& GetPctransferFlowAccess();
cpreportflowaccess& GetPreportFlowAccess();
cedbflowaccess& GetEdbFlowAccess();
cedbqueryflowaccess& GetEdbQueryFlowAccess();
ccsqsnapshotflowaccess& GetCsqSnapshotFlowAccess();
cchqflowaccess& GetChqFlowAccess();
cchqsnapshotflowaccess& GetChqSnapshotFlowAccess();
ccfnflowaccess& GetCfnFlowAccess();
ctypescheck& GetTypesCheck();

ccsqflowaccess& GetCsqFlowAccess();
ccsqflowheartbeat& GetCsqFlowHeartbeat();
ccsqflowaccesszero& GetCsqFlowAccessZero();
ccnqcodeflowaccess& GetCnqCodeFlowAccess();
ccnqcodeflowheartbeat& GetCnqCodeFlowHeartbeat();
ccnqcodeflowaccesszero& GetCnqCodeFlowAccessZero();
ccnqbkflowaccess& GetCnqBkFlowAccess();
ccnqbkflowheartbeat& GetCnqBkFlowHeartbeat();
ccnqbkflowaccesszero& GetCnqBkFlowAccessZero();

ccsqtypecode& GetCsqTypeCode();
ccheckconfignew& GetCheckConfigNew();

}  // namespace tavrin
