/*
 * Answers whether the logged-in user may use a permission type or a CFFEX type code, and takes the
 * csq limits from the account service's reply. The answers come from session data under lock_,
 * where each permission or subject carries an outOfWindow flag. RecheckCffexAccess renews that
 * flag for the CFFEX subjects, and CheckCffexTypeAccess then reads it without looking at the date
 * itself. ParseSpecialPermission fills the csq fields that CsqRequestLimit, CsqStockCountLimit and
 * HasCsqTypeCode hand out, so it has to run before they reflect the reply.
 */
#include "session/user_rights.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/dates.h"
#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "session/json_reader.h"

namespace tavrin {
namespace {

constexpr int kSpecialPermissionOk = 200;
constexpr const char* kCsqParentCode = "103";

// Both ends belong to the window: with 5 to 9, dates 5 and 9 are inside and 10 is outside.
bool OutsideWindow(int date, const subjectpermission& subject) {
    return date < subject.startDate || date > subject.endDate;
}

}  // namespace

// The first entry of the type that is within its window decides. An entry out of its window is
// only remembered, because a later one may still grant the right. The flags read here are not the
// ones RecheckCffexAccess renews.
int CLoginInfoMgr::CheckPermission(int permissionType) {
    CriticalSectionGuard guard(lock_);
    int answer = kRightAbsent;
    for (const permissioninfo& permission : session_.permissions) {
        if (permission.PermissionType != permissionType) continue;
        if (!permission.outOfWindow) return kRightGranted;
        answer = kRightOutOfWindow;
    }
    return answer;
}

int CLoginInfoMgr::CheckCffexTypeAccess(int typeCode) {
    CriticalSectionGuard guard(lock_);
    const auto subjects = session_.cffexSubjects.find(typeCode);
    if (subjects == session_.cffexSubjects.end()) {
        LogError(
            "CFFEX typecode:%d has no access. If you have renewed your "
            "subscription, please log in again.\n",
            typeCode);
        return kRightAbsent;
    }
    for (const subjectpermission& subject : subjects->second) {
        // One subject in its window is enough for the type code. A type code whose subject list is
        // empty falls through to kRightOutOfWindow.
        if (!subject.outOfWindow) return kRightGranted;
    }
    const auto dateText = session_.cffexDateTexts.find(typeCode);
    if (dateText != session_.cffexDateTexts.end()) {
        LogError(
            "CFFEX typecode:%d access is not within the validity period [%s]. If "
            "you have renewed your subscription, please log in again.\n",
            typeCode, dateText->second.c_str());
    }
    return kRightOutOfWindow;
}

// Appends the type codes without a subject in its window to lapsed and returns the size of that
// vector. The vector is not cleared first, so pass an empty one to get the count of this run.
int CLoginInfoMgr::RecheckCffexAccess(std::vector<int>& lapsed) {
    // The login's server time moved on by the monotonic clock, so a change of the local clock
    // since the login does not move the date; the 64-bit count does not wrap.
    uint64_t tickAtLogin = 0;
    {
        // This guard ends with the block, so lock_ is not held by this function during the time
        // calls below; it is taken again for the update.
        CriticalSectionGuard guard(lock_);
        tickAtLogin = session_.tickAtLogin;
    }
    const int64_t serverTime = ServerTimeAtLogin();
    const uint64_t tickNow = services_.tickMs();
    // Each tick is cut to whole seconds before the subtraction: from 1999 ms to 2000 ms counts as
    // 1 second, from 2000 ms to 2999 ms as 0.
    const int64_t elapsedSeconds = static_cast<int64_t>(tickNow / 1000) - static_cast<int64_t>(tickAtLogin / 1000);
    int date = 0;
    int timeOfDay = 0;
    SplitTime64(serverTime + elapsedSeconds, date, timeOfDay);
    LogDebug("checkdatetime %08d:%06d\n", date, timeOfDay);

    CriticalSectionGuard guard(lock_);
    for (auto& [typeCode, subjects] : session_.cffexSubjects) {
        bool granted = false;
        // The loop has no early exit on a grant, since CheckCffexTypeAccess later relies on every
        // subject's flag being fresh.
        for (subjectpermission& subject : subjects) {
            subject.outOfWindow = OutsideWindow(date, subject);
            granted = granted || !subject.outOfWindow;
        }
        if (granted) continue;
        lapsed.push_back(typeCode);
        const auto dateText = session_.cffexDateTexts.find(typeCode);
        if (dateText != session_.cffexDateTexts.end()) {
            LogDebug(
                "CFFEX typecode:%d access is not within the validity period [%s]. "
                "If you have renewed your subscription, please log in again.\n",
                typeCode, dateText->second.c_str());
        }
    }
    return static_cast<int>(lapsed.size());
}

// Stores limits only for a reply with code 200 and parentCode "103". Another parentCode still
// returns TK_SUCCESS and leaves the csq fields as they were.
int CLoginInfoMgr::ParseSpecialPermission(const std::string& reply) {
    CriticalSectionGuard guard(lock_);
    if (reply.empty()) {
        LogError("http post ret string is empty.\n");
        return TK_ERR_HTTP;
    }
    JsonTree tree;
    if (!tree.Read(reply)) {
        LogError("ret is not json, parse fail. ret:%s\n", reply.c_str());
        return TK_ERR_PARSE_DATA;
    }

    JsonFieldReader reader;
    auto wrongKind = [&] {
        // What was stored before the bad member stays.
        std::string ansi;
        Utf8ToAnsi(reply.c_str(), ansi);
        LogError("json parse fail. ret:%s\n", ansi.c_str());
        return TK_ERR_PARSE_DATA;
    };

    const JsonNode& root = tree.Root();
    int code = 0;
    if (reader.RequireObject(root)) {
        code = reader.Int(root, "code", 0);
        // The text is not used; the read only lets the check below catch a msg of the wrong kind.
        reader.Text(root, "msg");
    }
    if (reader.failed()) return wrongKind();
    if (code != kSpecialPermissionOk) {
        std::string ansi;
        Utf8ToAnsi(reply.c_str(), ansi);
        LogError("code:%d, ret:%s\n", code, ansi.c_str());
        return TK_ERR_HTTP;
    }

    const JsonNode* data = reader.Object(root, "data");
    if (reader.failed()) return wrongKind();
    if (data == nullptr) {
        LogError("data is empty.\n");
        return TK_ERR_PARSE_DATA;
    }
    const std::string parentCode = reader.Text(*data, "parentCode");
    const std::string limitNum = reader.Text(*data, "limitNum", "0");
    if (reader.failed()) return wrongKind();

    if (parentCode == kCsqParentCode) {
        session_.csqRequestLimitText = limitNum;
        // An empty text is stored as text but leaves the number at its former value. atoi turns a
        // text without leading digits into 0.
        if (!limitNum.empty()) session_.csqRequestLimit = std::atoi(limitNum.c_str());
        const JsonNode* list = reader.Array(*data, "list");
        if (reader.failed()) return wrongKind();
        if (list != nullptr) {
            for (const JsonNode& element : *list) {
                if (!reader.RequireObject(element)) return wrongKind();
                reader.Text(element, "subjectId");
                reader.Text(element, "subjectName");
                const std::string additional = reader.Text(element, "additional");
                const std::string limit = reader.Text(element, "limit", "0");
                reader.Text(element, "parentCode");
                if (reader.failed()) return wrongKind();

                std::vector<std::string> typeCodes;
                SplitString(additional, ",", typeCodes);
                // Codes are only added to the set, so those from earlier elements or replies stay.
                // An additional of "1,2,3" adds 1, 2 and 3.
                for (const std::string& typeCode : typeCodes) session_.csqTypeCodes.insert(std::atoi(typeCode.c_str()));
                session_.csqStockCountLimitText = limit;
                // Each element overwrites the one before: limits of "300" and then "100" leave
                // 100.
                if (!limit.empty()) session_.csqStockCountLimit = std::atoi(limit.c_str());
            }
        }
    }
    LogDebug("Your csq request limit is %d, csq stock count limit is %d\n", session_.csqRequestLimit,
             session_.csqStockCountLimit);
    return TK_SUCCESS;
}

// The lock keeps this read apart from a parse that is writing the limit. The caller gets a copy,
// which a later reply can outdate.
int CLoginInfoMgr::CsqRequestLimit() {
    CriticalSectionGuard guard(lock_);
    return session_.csqRequestLimit;
}

int CLoginInfoMgr::CsqStockCountLimit() {
    CriticalSectionGuard guard(lock_);
    return session_.csqStockCountLimit;
}

// Tests against the codes gathered from the additional lists, so a code is unknown until a reply
// has named it.
bool CLoginInfoMgr::HasCsqTypeCode(int typeCode) {
    CriticalSectionGuard guard(lock_);
    return session_.csqTypeCodes.count(typeCode) != 0;
}

int CLoginInfoMgr::NewsRequestLimit() {
    CriticalSectionGuard guard(lock_);
    return session_.newsRequestLimit;
}

int CLoginInfoMgr::NewsStockCodeLimit() {
    CriticalSectionGuard guard(lock_);
    return session_.newsStockCodeLimit;
}

int CLoginInfoMgr::NewsBlockLimit() {
    CriticalSectionGuard guard(lock_);
    return session_.newsBlockLimit;
}

}  // namespace tavrin
