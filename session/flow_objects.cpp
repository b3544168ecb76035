/*
 * Gives each account-service call and subscription lease a class whose constructor stores a name
 * and a function code, plus a module id for the leases. Everything else comes from the base class,
 * except in four classes that override how the body is built, one of which also replaces the path,
 * flow name and reply check. Those overrides read the stored code back or pass on constants, and
 * hand the work to shared builders and parsers. The accessors at the end hold one shared instance
 * of each class, and callers are expected to use these rather than make their own.
 */
#include "session/flow_objects.h"

namespace tavrin {

// ---- Metered data calls ---------------------------------------------------------------------------
// Each constructor runs after its base's, which named the object "apiflow", and replaces the name.

ccstflowaccess::ccstflowaccess() {
    SetName("cstflowaccess");
    SetFunctionCode("ZR_CST");
}
ccscflowaccess::ccscflowaccess() {
    SetName("cscflowaccess");
    SetFunctionCode("ZR_CSC");
}
cchmcflowaccess::cchmcflowaccess() {
    SetName("chmcflowaccess");
    SetFunctionCode("ZR_CHMC");
}
ccmcflowaccess::ccmcflowaccess() {
    SetName("cmcflowaccess");
    SetFunctionCode("ZR_CMC");
}
ccpsflowaccess::ccpsflowaccess() {
    SetName("cpsflowaccess");
    SetFunctionCode("ZR_CPS");
}
ccfcflowaccess::ccfcflowaccess() {
    SetName("cfcflowaccess");
    SetFunctionCode("ZR_CFC");
}
ccecflowaccess::ccecflowaccess() {
    SetName("cecflowaccess");
    SetFunctionCode("ZR_CEC");
}
// The code cannot be derived from the name: zxgsectorflowaccess goes with ZR_SECTOR. A new class
// therefore needs both strings set explicitly.
czxgsectorflowaccess::czxgsectorflowaccess() {
    SetName("zxgsectorflowaccess");
    SetFunctionCode("ZR_SECTOR");
}
cporderflowaccess::cporderflowaccess() {
    SetName("porderflowaccess");
    // This code and those of the five classes that follow carry no ZR_ prefix.
    SetFunctionCode("PORDER");
}
cpqueryflowaccess::cpqueryflowaccess() {
    SetName("pqueryflowaccess");
    SetFunctionCode("PQUERY");
}
cpcreateflowaccess::cpcreateflowaccess() {
    SetName("pcreateflowaccess");
    SetFunctionCode("PCREATE");
}
cpdeleteflowaccess::cpdeleteflowaccess() {
    SetName("pdeleteflowaccess");
    SetFunctionCode("PDELETE");
}
cpctransferflowaccess::cpctransferflowaccess() {
    SetName("pctransferflowaccess");
    // Lower case, unlike PORDER, PQUERY, PCREATE, PDELETE and PREPORT, so a case-sensitive search
    // for the capitals misses it.
    SetFunctionCode("pctransfer");
}
cpreportflowaccess::cpreportflowaccess() {
    SetName("preportflowaccess");
    SetFunctionCode("PREPORT");
}
cedbflowaccess::cedbflowaccess() {
    SetName("edbflowaccess");
    SetFunctionCode("ZR_EDB");
}
cedbqueryflowaccess::cedbqueryflowaccess() {
    SetName("edbqueryflowaccess");
    SetFunctionCode("ZR_EDBQUERY");
}
ccsqsnapshotflowaccess::ccsqsnapshotflowaccess() {
    // A metered call without a module id, although the other csq objects set up below are leases.
    SetName("csqsnapshotflowaccess");
    SetFunctionCode("ZR_CSQSNAPSHOT");
}
cchqflowaccess::cchqflowaccess() {
    SetName("chqflowaccess");
    SetFunctionCode("ZR_CHQ");
}
cchqsnapshotflowaccess::cchqsnapshotflowaccess() {
    SetName("chqsnapshotflowaccess");
    SetFunctionCode("ZR_CHQSNAPSHOT");
}
ccfnflowaccess::ccfnflowaccess() {
    SetName("cfnflowaccess");
    SetFunctionCode("ZR_CFN");
}
ctypescheck::ctypescheck() {
    SetName("typescheck");
    // This code stays out of the arguments BuildBody passes on, unlike in the three other
    // overriding classes.
    SetFunctionCode("quoteupload");
}

// Inserts the stored code between token and count: a count of 500 reaches the builder as (body,
// token, "ZR_CHMC", 500, additional, extra). The builder's result is returned unchanged.
int cchmcflowaccess::BuildBody(std::string& body, const char* token, int count, int additional, const char* extra) {
    return BuildMarketBody(body, token, FunctionCode(), count, additional, extra);
}

// The last two parameters are unnamed because they are ignored: whatever the caller supplies for
// them, the builder gets the same arguments.
int cchqflowaccess::BuildBody(std::string& body, const char* token, int count, int, const char*) {
    return BuildFundBody(body, token, FunctionCode(), count);
}

// Uses the same builder as chq, so the two requests differ only in the code passed, ZR_CHQSNAPSHOT
// against ZR_CHQ. A change to BuildFundBody affects both.
int cchqsnapshotflowaccess::BuildBody(std::string& body, const char* token, int count, int, const char*) {
    return BuildFundBody(body, token, FunctionCode(), count);
}

// The count does not select a path here, so a count of 0 and a count of 500 both go to the same
// place.
std::string ctypescheck::GetPath(int) const { return "/quote/upload"; }
std::string ctypescheck::GetFlowName(int) const { return "QUOTE_UPLOAD"; }
// Count and additional are dropped. The type codes arrive through the parameter that the base
// interface calls extra.
int ctypescheck::BuildBody(std::string& body, const char* token, int, int, const char* typeCodes) {
    return BuildTypesBody(body, token, typeCodes);
}
int ctypescheck::ParseReply(const std::string& reply) { return ParseCodeReply(reply, "typescheck ", true); }

// ---- Subscription leases --------------------------------------------------------------------------

ccsqflowaccess::ccsqflowaccess() {
    SetName("csqflowaccess");
    SetFunctionCode("ZR_CSQ");
    // The id is text, so its leading zeros are part of the value and would be lost if it were held
    // as a number.
    SetModuleId("00000235");
}
ccsqflowheartbeat::ccsqflowheartbeat() {
    SetName("csqflowheartbeat");
    // Same function code and module id as csqflowaccess; the behaviour differs through the base
    // class, here cquoteheart. Change the pair in all three csq constructors together, or they
    // stop naming the same module.
    SetFunctionCode("ZR_CSQ");
    SetModuleId("00000235");
}
ccsqflowaccesszero::ccsqflowaccesszero() {
    SetName("csqflowaccesszero");
    SetFunctionCode("ZR_CSQ");
    SetModuleId("00000235");
}
ccnqcodeflowaccess::ccnqcodeflowaccess() {
    SetName("cnqcodeflowaccess");
    SetFunctionCode("ZR_CNQ");
    // The cnqcode and cnqbk leases share ZR_CNQ, so only the module id tells them apart: 00000182
    // here, 00000183 for cnqbk.
    SetModuleId("00000182");
}
ccnqcodeflowheartbeat::ccnqcodeflowheartbeat() {
    SetName("cnqcodeflowheartbeat");
    SetFunctionCode("ZR_CNQ");
    SetModuleId("00000182");
}
ccnqcodeflowaccesszero::ccnqcodeflowaccesszero() {
    SetName("cnqcodeflowaccesszero");
    SetFunctionCode("ZR_CNQ");
    SetModuleId("00000182");
}
ccnqbkflowaccess::ccnqbkflowaccess() {
    SetName("cnqbkflowaccess");
    SetFunctionCode("ZR_CNQ");
    SetModuleId("00000183");
}
ccnqbkflowheartbeat::ccnqbkflowheartbeat() {
    SetName("cnqbkflowheartbeat");
    SetFunctionCode("ZR_CNQ");
    SetModuleId("00000183");
}
ccnqbkflowaccesszero::ccnqbkflowaccesszero() {
    SetName("cnqbkflowaccesszero");
    SetFunctionCode("ZR_CNQ");
    SetModuleId("00000183");
}

// ---- Accessors ------------------------------------------------------------------------------------
// Function-local statics: built once on first use from any thread, destroyed at exit in reverse
// order of construction.

ccstflowaccess& GetCstFlowAccess() {
    // The caller gets a reference and never owns the object. A static whose destructor uses it
    // must call this accessor in its own constructor, so that this object is built earlier and
    // destroyed later. A thread still running at exit must not touch it after that.
    static ccstflowaccess object;
    return object;
}
ccscflowaccess& GetCscFlowAccess() {
    static ccscflowaccess object;
    return object;
}
cchmcflowaccess& GetChmcFlowAccess() {
    // Keep this as a reference when passing it as a capiflow: the virtual BuildBody is then still
    // the one above, while a copy into a base object would lose it.
    static cchmcflowaccess object;
    return object;
}
ccmcflowaccess& GetCmcFlowAccess() {
    static ccmcflowaccess object;
    return object;
}
ccpsflowaccess& GetCpsFlowAccess() {
    static ccpsflowaccess object;
    return object;
}
ccfcflowaccess& GetCfcFlowAccess() {
    static ccfcflowaccess object;
    return object;
}
ccecflowaccess& GetCecFlowAccess() {
    static ccecflowaccess object;
    return object;
}
czxgsectorflowaccess& GetZxgSectorFlowAccess() {
    static czxgsectorflowaccess object;
    return object;
}
cporderflowaccess& GetPorderFlowAccess() {
    static cporderflowaccess object;
    return object;
}
cpqueryflowaccess& GetPqueryFlowAccess() {
    static cpqueryflowaccess object;
    return object;
}
cpcreateflowaccess& GetPcreateFlowAccess() {
    static cpcreateflowaccess object;
    return object;
}
cpdeleteflowaccess& GetPdeleteFlowAccess() {
    static cpdeleteflowaccess object;
    return object;
}
cpctransferflowaccess& GetPctransferFlowAccess() {
    static cpctransferflowaccess object;
    return object;
}
cpreportflowaccess& GetPreportFlowAccess() {
    static cpreportflowaccess object;
    return object;
}
cedbflowaccess& GetEdbFlowAccess() {
    static cedbflowaccess object;
    return object;
}
cedbqueryflowaccess& GetEdbQueryFlowAccess() {
    static cedbqueryflowaccess object;
    return object;
}
ccsqsnapshotflowaccess& GetCsqSnapshotFlowAccess() {
    static ccsqsnapshotflowaccess object;
    return object;
}
cchqflowaccess& GetChqFlowAccess() {
    static cchqflowaccess object;
    return object;
}
cchqsnapshotflowaccess& GetChqSnapshotFlowAccess() {
    static cchqsnapshotflowaccess object;
    return object;
}
ccfnflowaccess& GetCfnFlowAccess() {
    static ccfnflowaccess object;
    return object;
}
ctypescheck& GetTypesCheck() {
    static ctypescheck object;
    return object;
}
ccsqflowaccess& GetCsqFlowAccess() {
    static ccsqflowaccess object;
    return object;
}
ccsqflowheartbeat& GetCsqFlowHeartbeat() {
    // A separate instance from the access and zero objects of the same lease, so state set on one
    // does not appear in the others.
    static ccsqflowheartbeat object;
    return object;
}
ccsqflowaccesszero& GetCsqFlowAccessZero() {
    static ccsqflowaccesszero object;
    return object;
}
ccnqcodeflowaccess& GetCnqCodeFlowAccess() {
    static ccnqcodeflowaccess object;
    return object;
}
ccnqcodeflowheartbeat& GetCnqCodeFlowHeartbeat() {
    static ccnqcodeflowheartbeat object;
    return object;
}
ccnqcodeflowaccesszero& GetCnqCodeFlowAccessZero() {
    static ccnqcodeflowaccesszero object;
    return object;
}
ccnqbkflowaccess& GetCnqBkFlowAccess() {
    static ccnqbkflowaccess object;
    return object;
}
ccnqbkflowheartbeat& GetCnqBkFlowHeartbeat() {
    static ccnqbkflowheartbeat object;
    return object;
}
ccnqbkflowaccesszero& GetCnqBkFlowAccessZero() {
    static ccnqbkflowaccesszero object;
    return object;
}
ccsqtypecode& GetCsqTypeCode() {
    // This class and ccheckconfignew come in through the include in session/flow_objects.h, and no
    // constructor above sets their names or codes.
    static ccsqtypecode object;
    return object;
}
ccheckconfignew& GetCheckConfigNew() {
    static ccheckconfignew object;
    return object;
}

}  // namespace tavrin
