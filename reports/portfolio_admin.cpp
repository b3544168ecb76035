/*
 * Turns the arguments of three portfolio operations (creating one, moving cash, deleting one) into
 * request texts and judges the one-line answers. In each class BuildRequest validates first and
 * assigns the request last, so a refused call leaves the caller's string untouched. CheckFlow and
 * ParseAnswer are thin: both hand the operation's own meter to the helpers shared with the order
 * import, which ask for the use beforehand and count it after a success. The cash transfer is the
 * only one that resolves portfolio codes itself; the delete works from an id, style and level it
 * is handed.
 */
#include "reports/portfolio_admin.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "core/dates.h"
#include "core/log_writer.h"
#include "core/sendable_number.h"
#include "core/text_helpers.h"
#include "interface/option_text.h"
#include "platform/clock.h"
#include "reports/portfolio_order.h"
#include "reports/portfolio_query.h"
#include "requests/request_text.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

// A transfer dated another day than today is booked at the morning open.
constexpr const char* kOtherDayTransferTime = "093000";

// The name given here is also what ParseAnswer passes on, through Name(), to label a refused
// answer in the log.
void SetOperationRequest(cquantbusiness& request, const char* name) {
    request.SetName(name);
    request.SetServerType(kServerDARA);
}

// Written out as ASCII ranges instead of isalnum, which depends on the locale and is undefined for
// negative char values such as the bytes of a Chinese character.
bool IsAsciiLetterOrDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Six digits after the point and a leading minus for money going out: -500 becomes "-500.000000".
std::string AmountText(double amount) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", amount);
    return text;
}

// The portfolio of a transfer: looked up, and refused when it is a POP portfolio.
int TransferPortfolio(const std::string& code, const char* options, GroupInfo& info) {
    // A failed lookup returns its own code before info is looked at, since Level means something
    // only once the lookup has filled it.
    if (int failure = LookupStrippedPortfolio(code, options, info)) return failure;
    return info.Level == kPopGroupLevel ? TK_ERR_POP_GROUP : TK_SUCCESS;
}

}  // namespace

// ---- Create ---------------------------------------------------------------------------------

cpcreate::cpcreate() { SetOperationRequest(*this, "pcreate"); }

// Checks run from cheap to specific: presence, fund range, code length, code characters. Options,
// session and clock are read only after these have passed.
int cpcreate::BuildRequest(void**, std::string& request, const char* code, const char* name,
                           const char* remark, const char*, const char* options, const void* fundArgument,
                           int) {
    if (code == nullptr || *code == '\0' || name == nullptr || *name == '\0') return TK_ERR_IN_PARAM_NULL;
    // The fund arrives as a pointer to an int64_t; no pointer means a fund of 0, which is
    // accepted.
    const int64_t fund = fundArgument == nullptr ? 0 : *static_cast<const int64_t*>(fundArgument);
    // The unsigned cast lets one comparison cover both ends of the range: -1 turns into
    // 18446744073709551615 and is refused as too large.
    if (static_cast<uint64_t>(fund) > kMaxInitialFund) {
        LogError("initialFound limit range is 0~99999999999, now is %lld\n", static_cast<long long>(fund));
        return TK_ERR_PARAMETER;
    }
    const size_t length = std::strlen(code);
    if (length > kMaxCreateCodeLength) {
        LogError("combincode's largest length is 10, now is %d.\n", static_cast<int>(length));
        return TK_ERR_PARAMETER;
    }
    // This also refuses a code that still carries its suffix: "ABC.PF" is short enough with 6
    // characters but stops at the dot.
    for (const char* p = code; *p != '\0'; ++p) {
        if (!IsAsciiLetterOrDigit(*p)) {
            LogError("combincode can be only in english and number.\n");
            return TK_ERR_PARAMETER;
        }
    }

    std::string normalized = NormalizeOptions(options);
    // These are the values the fields start with before the options are consulted; the company is
    // the one that starts empty.
    std::string combinStyle = "1", combinType = "1", company, currency = "1", criteria = "3";
    OptionGetOrAdd(combinStyle, normalized, "COMBINSTYLE=", false);
    OptionGetOrAdd(combinType, normalized, "COMBINTYPE=", false);
    OptionGetOrAdd(company, normalized, "CREATECOMPANY=", false);
    OptionGetOrAdd(currency, normalized, "BASCCURRENCY=", false);
    OptionGetOrAdd(criteria, normalized, "CRITERIA=", false);

    CLoginInfoMgr& session = GetLoginInfoMgr();
    const std::string userId = session.GetUniqueId();
    std::string creator = session.GetUserName();
    // Without a user name in the session the id is sent in both createuserName and
    // createuserAccount.
    if (creator.empty()) creator = userId;
    const LocalTime now = GetLocalTime();
    char stamp[32];
    // Fourteen digits, zero-padded: 5 March 2024, 09:07:02 gives 20240305090702.
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);

    // The name, company and remark are free text and go through EncodeOperationText. The code
    // needs no encoding, as the loop above has limited it to ASCII letters and digits.
    request = RequestText(RequestKind::Gop)
                  .Name("PortfolioAddOperation")
                  .Line("combinStyle", combinStyle)
                  .Pair("combinCode", code)
                  .Pair("combinName", EncodeOperationText(name))
                  .Pair("initialFound", Int64ToString(fund))
                  .Pair("createuserName", creator)
                  .Pair("combinType", combinType)
                  .Pair("createuserAccount", userId)
                  .Pair("combinCreateDate", stamp)
                  .Pair("createCompany", EncodeOperationText(company.c_str()))
                  .Pair("bascCurrency", currency)
                  .Pair("remark", EncodeOperationText(remark))
                  .Pair("criteria", criteria)
                  .Pair("tradeType", "2")
                  .Pair("accountLinkTradeID", "")
                  .Pair("strategyId", "")
                  .Pair("clientSrc", "1")
                  .Text();
    return TK_SUCCESS;
}

int cpcreate::CheckFlow() { return AuthoriseUse(GetPcreateFlowAccess()); }

// The last argument is false, so a failed count does not turn a portfolio that was created into a
// failed call.
int cpcreate::ParseAnswer(void**, const char* answer, int64_t answerLength) {
    return ParseOperationAnswer(Name(), answer, answerLength, GetPcreateFlowAccess(), false);
}

// ---- Cash transfer --------------------------------------------------------------------------

cpctransfer::cpctransfer() { SetOperationRequest(*this, "pctransfer"); }

// The arguments are checked in full before the first lookup, so a malformed call is refused
// without one. The sign of the amount, not a separate field, carries the direction into the
// request.
int cpctransfer::BuildRequest(void**, std::string& request, const char* code, const char* direction,
                              const char* date, const char* remark, const char* options,
                              const void* amountArgument, int) {
    double amount = amountArgument == nullptr ? 0 : *static_cast<const double*>(amountArgument);
    // This has to come before the sign test: a comparison with NaN is false, so "amount < 0" alone
    // would let one through.
    if (int failure = CheckSendableNumber("opCash", amount)) return failure;
    if (amount < 0) {
        LogError("opCash should bigger than 0\n");
        return TK_ERR_PARAMETER;
    }
    if (direction == nullptr || *direction == '\0') {
        LogError("transferdirect is null.\n");
        return TK_ERR_IN_PARAM_NULL;
    }
    // The direction is matched without regard to case. From here on a negative amount means cash
    // leaving the first portfolio: "out" with 500 becomes -500.
    if (strcasecmp(direction, "out") == 0) {
        amount = -amount;
    } else if (strcasecmp(direction, "in") != 0) {
        LogError("transferdirect must be in or out.\n");
        return TK_ERR_PARAMETER;
    }
    if (date == nullptr || *date == '\0') {
        LogError("date is null.\n");
        return TK_ERR_IN_PARAM_NULL;
    }
    // Normalised in a copy, because the caller's text is const.
    std::string dateText = date;
    if (!NormalizeDate(dateText)) {
        LogError("datetime format error.\n");
        return TK_ERR_PARAMETER;
    }
    const int transferDate = ParseDateText(dateText);
    const std::string compactDate = FormatDateInt(transferDate, "%04d%02d%02d");
    // One clock reading serves both the test for today and the time text, so a call around
    // midnight cannot pair one day's date with the other day's time.
    const LocalTime now = GetLocalTime();
    const bool today = transferDate == GetTodayInt(now);
    char nowText[16];
    std::snprintf(nowText, sizeof nowText, "%02d%02d%02d", now.hour, now.minute, now.second);
    // Without a TIME option, a transfer dated today takes the current time.
    std::string time = today ? nowText : kOtherDayTransferTime;

    // Only the suffix is dealt with here; whether the portfolio exists is settled by the lookup
    // further down.
    std::string portfolioCode;
    if (int failure = StripPortfolioSuffix(code, portfolioCode)) {
        LogError("combinCode error.\n");
        return failure;
    }

    // These starting values stand when there are no options: type 1, with no second portfolio.
    std::string transferType = "1";
    std::string secondCode;
    const std::string normalized = NormalizeOptions(options);
    if (!normalized.empty()) {
        transferType = GetOption(normalized, "TRANSFERTYPE=", "1");
        // Read from the caller's text with its blanks removed, not from the normalised options,
        // and through the getter that keeps the case, because this value is a code to look up and
        // not a keyword.
        secondCode = GetOptionKeepCase(WithoutBlanks(options).c_str(), "COMBINCODE2=", "");
        // TIME counts only for a transfer dated today. For another day it is ignored without a
        // format check, and the morning open stays in place.
        std::string timeOption = today ? GetOption(normalized, "TIME=", "") : std::string();
        if (!timeOption.empty()) {
            if (!NormalizeTime(timeOption)) {
                LogError("time format error.\n");
                return TK_ERR_PARAMETER;
            }
            time = timeOption;
        }
    }
    // Any other type would send the two-portfolio text without a second portfolio, moving the
    // cash to an account nobody named.
    if (transferType != "1" && transferType != "2") {
        LogError("transfertype must be 1 or 2, now is %s.\n", transferType.c_str());
        return TK_ERR_PARAMETER;
    }
    const bool betweenPortfolios = transferType == "2";
    std::string secondPortfolio;
    // A COMBINCODE2 given with type 1 is ignored, not refused; with type 2 it is required and
    // loses its suffix like the first code.
    if (betweenPortfolios) {
        if (secondCode.empty()) {
            LogError("combincode2 can not be null when transfertype is 2.\n");
            return TK_ERR_PARAMETER;
        }
        if (int failure = StripPortfolioSuffix(secondCode.c_str(), secondPortfolio)) {
            LogError("combincode2 error.\n");
            return failure;
        }
    }

    // The request needs the account id and style that the lookups return, not the codes. The
    // second lookup is made for type 2 only, and a failure of either ends the call before a
    // request exists.
    GroupInfo first;
    if (int failure = TransferPortfolio(portfolioCode, options, first)) return failure;
    GroupInfo second;
    if (betweenPortfolios) {
        if (int failure = TransferPortfolio(secondPortfolio, options, second)) return failure;
    }

    const std::string userId = GetLoginInfoMgr().GetUniqueId();
    RequestText text(RequestKind::Gop);
    // The two sides carry opposite signs, so the cash leaving one portfolio enters the other:
    // "out" with 500 sends opCash1 "-500.000000" and opCash2 "500.000000". The style sent is that
    // of the first portfolio.
    if (betweenPortfolios) {
        text.Name("Group_ChageCashTrade2Trade")
            .Line("combinStyle", IntToString(first.CombinStyle))
            .Pair("accountId1", first.AccountId)
            .Pair("accountId2", second.AccountId)
            .Pair("date", compactDate)
            .Pair("time", time)
            .Pair("opCash1", AmountText(amount))
            .Pair("opCash2", AmountText(-amount));
    } else {
        text.Name("Group_ChageCashOut2TradeAccount")
            .Line("combinStyle", IntToString(first.CombinStyle))
            .Pair("accountId", first.AccountId)
            .Pair("date", compactDate)
            .Pair("time", time)
            .Pair("opCash", AmountText(amount));
    }
    // Both operations end in the same fields, so these are appended once, after the branch.
    request =
        text.Pair("opUser", userId).Pair("quoteTime", "").Pair("remark", EncodeOperationText(remark)).Text();
    return TK_SUCCESS;
}

int cpctransfer::CheckFlow() { return AuthoriseUse(GetPctransferFlowAccess()); }

// As with creating, a transfer that went through stays a success even if counting it fails.
int cpctransfer::ParseAnswer(void**, const char* answer, int64_t answerLength) {
    return ParseOperationAnswer(Name(), answer, answerLength, GetPctransferFlowAccess(), false);
}

// ---- Delete ---------------------------------------------------------------------------------

cpdelete::cpdelete() { SetOperationRequest(*this, "pdelete"); }

// Makes no lookup: id, style and level go into the request as handed in, and only a missing id or
// style is refused. The options are not read.
int cpdelete::BuildRequest(void**, std::string& request, const char* portfolioId, const char* combinStyle,
                           const char*, const char*, const char*, const void*, int level) {
    if (portfolioId == nullptr || *portfolioId == '\0' || combinStyle == nullptr || *combinStyle == '\0')
        return TK_ERR_IN_PARAM_NULL;
    request = RequestText(RequestKind::Gop)
                  .Name("PortfolioDeleteOperation")
                  .Line("combinStyle", combinStyle)
                  .Pair("GROUPID", portfolioId)
                  .Pair("level", IntToString(level))
                  .Pair("userAccount", GetLoginInfoMgr().GetUniqueId())
                  .Text();
    return TK_SUCCESS;
}

// Asks for the use with the delete's own meter; the count itself follows in ParseAnswer.
int cpdelete::CheckFlow() { return AuthoriseUse(GetPdeleteFlowAccess()); }

// The count after a successful delete decides the call.
int cpdelete::ParseAnswer(void**, const char* answer, int64_t answerLength) {
    return ParseOperationAnswer(Name(), answer, answerLength, GetPdeleteFlowAccess(), true);
}

}  // namespace tavrin
