/*
 * Adapts a ctr request to the report it asks for. CreateReport looks the normalised name up in the
 * registry and returns a fresh cctr object, whose AdjustRequest changes the options, name, extra
 * field or code list in ReportRequestParts before cctr::BuildRequest turns them into text. An
 * error from AdjustRequest ends the build, so no half-rewritten request goes out. Kinds that
 * differ only in their columns are plain cctr objects with its empty AdjustRequest. The registry
 * holds nothing but function pointers; what belongs to one call lives in the request object and
 * its parts.
 */
#include "reports/report_kinds.h"

#include <cstdlib>
#include <functional>

#include "core/dates.h"
#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "core/text_helpers.h"
#include "interface/code_info_mgr.h"
#include "interface/option_text.h"
#include "platform/codepage.h"

namespace tavrin {
namespace {

// ---- Word tables (GBK) ---------------------------------------------------------------------

struct PeriodWord {
    // Month and day as they stand in a ten-character date from its sixth character on:
    // "2023-06-30" is matched by "06-30".
    const char* monthDay;
    const char* word;
};
// Only the four quarter ends have a word. A date such as 2023-05-31 finds none, and
// InstitutionReport then refuses the request with TK_ERR_DATE_FORMAT.
const PeriodWord kPeriodWords[] = {
    {"03-31", "\xD2\xBB\xBC\xBE\xB1\xA8"},  // first quarter report
    {"06-30", "\xB0\xEB\xC4\xEA\xB1\xA8"},  // half-year report
    {"09-30", "\xC8\xFD\xBC\xBE\xB1\xA8"},  // third quarter report
    {"12-31", "\xC4\xEA\xB1\xA8"},          // annual report
};

// The position is the meaning: number n reads entry n - 1, so a new word belongs at the end, and
// an insertion would shift the numbers after it. OrganisationWordGbk takes its upper limit from
// the size of this array.
const char* const kOrganisationWords[] = {
    "\xBB\xF9\xBD\xF0",                                                  // 1 fund
    "\xBB\xF9\xBD\xF0\xB9\xDC\xC0\xED\xB9\xAB\xCB\xBE",                  // 2 fund manager
    "\xBB\xF9\xBD\xF0\xD7\xCA\xB2\xFA\xB9\xDC\xC0\xED\xBC\xC6\xBB\xAE",  // 3 fund asset plan
    "QFII",                                                              // 4
    "\xC8\xAF\xC9\xCC",                                                  // 5 broker
    "\xC8\xAF\xC9\xCC\xBC\xAF\xBA\xCF\xC0\xED\xB2\xC6",                  // 6 broker collective plan
    "\xD2\xF8\xD0\xD0",                                                  // 7 bank
    "\xB1\xA3\xCF\xD5\xB9\xAB\xCB\xBE",                                  // 8 insurer
    "\xB1\xA3\xCF\xD5\xB2\xFA\xC6\xB7",                                  // 9 insurance product
    "\xC9\xE7\xB1\xA3\xBB\xF9\xBD\xF0",                                  // 10 social security fund
    "\xB2\xC6\xCE\xF1\xB9\xAB\xCB\xBE",                                  // 11 finance company
    "\xD0\xC5\xCD\xD0\xB9\xAB\xCB\xBE",                                  // 12 trust company
    "\xD0\xC5\xCD\xD0\xBC\xC6\xBB\xAE",                                  // 13 trust plan
    "\xC6\xF3\xD2\xB5\xC4\xEA\xBD\xF0",                                  // 14 enterprise annuity
    "\xB7\xC7\xC9\xCF\xCA\xD0\xBD\xF0\xC8\xDA\xB9\xAB\xCB\xBE",          // 15 unlisted financial company
    "\xC6\xE4\xCB\xFB",                                                  // 16 other
    "\xBB\xF9\xB1\xBE\xD1\xF8\xC0\xCF\xBB\xF9\xBD\xF0",                  // 17 basic pension fund
    "\xB9\xFA\xBC\xD2\xB6\xD3",                                          // 18 national team
};

// HolderWordGbk picks these by fixed index, so a change of order has to be made in both places.
const char* const kHolderWords[] = {
    "\xB9\xAB\xCB\xBE",  // 1 company
    "\xB8\xDF\xB9\xDC",  // 2 executive
    "\xB8\xF6\xC8\xCB",  // 3 individual
};

// Sent for a number that has no word: an unknown organisation or holder kind does not fail the
// request but reaches the service as "-".
constexpr const char* kNoWord = "-";

// ---- Option helpers ------------------------------------------------------------------------

// Splits the options at ",", lets `rule` keep (true), rewrite or drop (false) each field, and
// joins the rest: empty fields are gone afterwards.
template <typename Rule>
int RewriteFields(std::string& options, Rule rule) {
    std::vector<std::string> fields;
    SplitString(options, ",", fields);
    std::string joined;
    for (std::string& field : fields) {
        int code = 0;
        // A false from the rule has two meanings: with the code still 0 the field is dropped, with
        // any other code the whole rewrite stops. `options` is assigned only after the loop, so it
        // keeps its former text on an error.
        if (!rule(field, code)) {
            if (code != 0) return code;
            continue;
        }
        if (!joined.empty()) joined.push_back(',');
        // A rewritten field may hold commas of its own, such as "N=5,10". It is joined as one
        // piece, and the rule does not see its parts again.
        joined += field;
    }
    options = std::move(joined);
    return TK_SUCCESS;
}

// The comparison minds the case. A field shorter than the key simply does not match, as compare
// takes no more characters than there are.
bool BeginsWith(const std::string& field, const std::string& key) {
    return field.compare(0, key.size(), key) == 0;
}

// Sets the key to `value` wherever a field begins with it, else appends it.
void ForceOption(std::string& options, const char* key, const std::string& value) {
    std::string text = value;
    OptionGetOrAdd(text, options, key, true);
}

// The tables and the public word functions stay in GBK; the conversion happens only here, when a
// word enters the options.
std::string Word(const char* gbk) { return GbkToAnsi(gbk); }

// ---- Families ------------------------------------------------------------------------------

// The thirteen financial statements: one report date, sorted statistics, and the list state of
// a first code of type 216 (listed and delisted) or of any other (listed).
class FinancialStatementReport : public cctr {
public:
    static constexpr int kDelistedListType = 216;
    FinancialStatementReport() : cctr({"KCFJSJLR", "KCFJCXSYJLR", "AGENCYASSETS"}) {}

protected:
    int AdjustRequest(ReportRequestParts& parts) override {
        const std::string codes = GetOption(parts.options, "SECUCODE=", "");
        const std::string reportDate = GetOption(parts.options, "REPORTDATE=", "");
        // The report date is the one option the caller must give. It is checked before anything is
        // forced, so a refusal leaves the options as they were.
        if (reportDate.empty()) return TK_ERR_PARAMETER;
        // Both ends of the range get the same day, whatever range the caller gave:
        // REPORTDATE=2023-12-31 leads to STARTDATE=2023-12-31 and ENDDATE=2023-12-31.
        ForceOption(parts.options, "STARTDATE=", reportDate);
        ForceOption(parts.options, "ENDDATE=", reportDate);
        ForceOption(parts.options, "DATETYPE=", "0");
        ForceOption(parts.options, "STATISTICS=", "1");
        ForceOption(parts.options, "SORT=", "1");
        std::string listState = "1";
        if (!codes.empty()) {
            // A failed lookup is no failure: the list state stays "1".
            std::vector<CodeInfo> infos;
            // The first code decides for the whole list: if it is of type 216, "0,1" is sent even
            // when the codes after it are of other types.
            if (GetCodeInfoMgr().GetCodeInfos(codes.c_str(), infos, false) == TK_SUCCESS && !infos.empty() &&
                infos.front().securityType == kDelistedListType) {
                listState = "0,1";
            }
        }
        ForceOption(parts.options, "LISTSTATE=", listState);
        return TK_SUCCESS;
    }
};

// Institutional holdings and statistics: the report date becomes year, period word and date; the
// holder kinds also turn an organisation number into its word.
class InstitutionReport : public cctr {
public:
    explicit InstitutionReport(bool organisationWords) : organisationWords_(organisationWords) {}

protected:
    int AdjustRequest(ReportRequestParts& parts) override {
        if (GetOption(parts.options, "REPORTDATE=", "").empty()) return TK_ERR_PARAMETER;
        // Traced for one field: "REPORTDATE=2023-06-30" becomes "Year=2023,ReportType=" with the
        // half-year word, followed by ",REPORTDATE=2023-06-30".
        return RewriteFields(parts.options, [this](std::string& field, int& code) {
            // 11 is the length of "REPORTDATE=", and 8 below that of "ORGTYPE=". The size tests
            // leave a key without a value as it is.
            if (BeginsWith(field, "REPORTDATE=") && field.size() > 11) {
                const std::string date = field.substr(11);
                // The cuts below rely on the ten characters of YYYY-MM-DD: substr(5) takes month
                // and day, and would throw on a text shorter than five characters; substr(0, 4)
                // takes the year.
                if (date.size() != 10) {
                    code = TK_ERR_INTERNAL;
                    return false;
                }
                const char* period = ReportPeriodWordGbk(date.substr(5));
                if (*period == '\0') {
                    code = TK_ERR_DATE_FORMAT;
                    return false;
                }
                field = "Year=" + date.substr(0, 4) + ",ReportType=" + Word(period) + ",REPORTDATE=" + date;
            } else if (organisationWords_ && BeginsWith(field, "ORGTYPE=") && field.size() > 8) {
                // atoi gives 0 for a text that does not start with a number; 0 lies outside the
                // table and is sent as "-". "ORGTYPE=7" becomes "OrgType=" with the bank word.
                field = "OrgType=" + Word(OrganisationWordGbk(std::atoi(field.c_str() + 8)));
            }
            return true;
        });
    }

private:
    // False for the statistics kind, whose ORGTYPE then stays a number.
    bool organisationWords_;
};

// Additional issues: without a list flag the service is told "IsList=-".
class AdditionalIssueReport : public cctr {
public:
    using cctr::cctr;

protected:
    int AdjustRequest(ReportRequestParts& parts) override {
        // BuildRequest puts extraField directly behind the report name, ahead of the options, so
        // the text has to bring its own leading comma.
        if (GetOption(parts.options, "ISLIST=", "").empty()) parts.extraField = ",IsList=-";
        return TK_SUCCESS;
    }
};

// Share issues: a security type of 0, 1 or 2, where 0 is sent as "-".
class ShareIssueReport : public cctr {
public:
    // The base is built from the parameter, since detail_ gets its value only after the base is
    // complete.
    explicit ShareIssueReport(bool detail)
        : cctr(detail ? std::vector<std::string>{"LEVEL", "TRANSMETHOD"} : std::vector<std::string>{}),
          detail_(detail) {}

protected:
    int AdjustRequest(ReportRequestParts& parts) override {
        // The detail kind names this key with an empty value when the caller gives none; the
        // statistics kind adds nothing.
        if (detail_ && GetOption(parts.options, "OBJECTCOMPCODE=", "").empty())
            parts.extraField = ",OBJECTCOMPCODE=";
        const std::string type = GetOption(parts.options, "SECURITYTYPE=", "");
        // A missing type reads as an empty text and is refused too, which makes the option
        // mandatory. The replacement below therefore runs only for a value that is exactly "0",
        // not for one that merely starts with it.
        if (type != "0" && type != "1" && type != "2") return TK_ERR_PARAMETER;
        if (type == "0") StringReplaceAll(parts.options, "SECURITYTYPE=0", "SECURITYTYPE=-");
        return TK_SUCCESS;
    }

private:
    bool detail_;
};

// Holder trades: the holder kind as its word.
class HolderTradeReport : public cctr {
protected:
    int AdjustRequest(ReportRequestParts& parts) override {
        return RewriteFields(parts.options, [](std::string& field, int&) {
            // 9 is the length of "HOLDTYPE=". "HOLDTYPE=2" becomes "HoldType=" with the executive
            // word, a value outside "1" to "3" becomes "HoldType=-", and a key without a value
            // stays.
            if (BeginsWith(field, "HOLDTYPE=") && field.size() > 9) {
                field = "HoldType=" + Word(HolderWordGbk(field.substr(9)));
            }
            return true;
        });
    }
};

// Kinds whose table hands out an id column as encoded digit text; the option of the same name
// takes such a text back and sends its digits.
class EncodedIdReport : public cctr {
public:
    // One column name serves both directions: the base gets it as the column to encode in the
    // answer, and key_ is the same name with "=" for the option to decode in the request.
    explicit EncodedIdReport(const char* idColumn) : cctr({}, idColumn), key_(std::string(idColumn) + "=") {}

protected:
    int AdjustRequest(ReportRequestParts& parts) override {
        return RewriteFields(parts.options, [this](std::string& field, int&) {
            if (BeginsWith(field, key_) && field.size() > key_.size()) {
                // The view points into `field` itself. The new text is complete before it is
                // assigned, so the decoder does not read characters that are being replaced.
                field = key_ + DecodeDigitText(std::string_view(field).substr(key_.size()));
            }
            return true;
        });
    }

private:
    std::string key_;
};

// Block trade details of one trade date, which replaces any start and end date.
class BlockTradeDetailReport : public cctr {
public:
    BlockTradeDetailReport() : cctr({"BUYERCODE", "SALESCODE", "DEC_TOTALSHARE", "DEC_URSHARE"}) {}

protected:
    int AdjustRequest(ReportRequestParts& parts) override {
        std::string date = GetOption(parts.options, "TRADEDATE=", "");
        if (date.empty()) {
            LogError("BLOCKTRADEDETAILINFO must introduct TRADEDATE=\n");
            return TK_ERR_PARAMETER;
        }
        if (!NormalizeDate(date)) return TK_ERR_DATE_FORMAT;
        // The date has been copied out by now, so the fields of all three date keys can go,
        // repeated ones included. The rule sets no code, hence the unused return value.
        RewriteFields(parts.options, [](std::string& field, int&) {
            return !BeginsWith(field, "TRADEDATE=") && !BeginsWith(field, "STARTDATE=") &&
                   !BeginsWith(field, "ENDDATE=");
        });
        // If the options held nothing but dates they are empty now, and a comma would open the
        // text. A trade date of 2024-01-15 ends up as
        // "STARTDATE=2024-01-15,ENDDATE=2024-01-15,TRADEDATE=2024-01-15".
        if (!parts.options.empty()) parts.options.push_back(',');
        parts.options += "STARTDATE=" + date + ",ENDDATE=" + date + ",TRADEDATE=" + date;
        return TK_SUCCESS;
    }
};

// Block trade win probabilities: holding days "5|10" are sent as "N=5,10".
class BlockTradeWinReport : public cctr {
public:
    BlockTradeWinReport() : cctr({"MSECUCODE", "SECURITYSHORTNAME", "SECURITYTYPE", "TDATE"}) {}

protected:
    int AdjustRequest(ReportRequestParts& parts) override {
        // Being static, the key can be used in the lambda without a capture.
        static const std::string kKey = "HOLDDAYS=";
        return RewriteFields(parts.options, [](std::string& field, int&) {
            // The key is accepted anywhere in the field, and characters in front of it are lost,
            // since the new text starts from the value. A key without days is left alone.
            const size_t at = field.find(kKey);
            if (at == std::string::npos || at + kKey.size() == field.size()) return true;
            std::string days = field.substr(at + kKey.size());
            StringReplaceAll(days, "|", ",");
            field = "N=" + days;
            return true;
        });
    }
};

// Big bond trades: bond type 0 (the default) is a report of its own name.
class BondBigTradeReport : public cctr {
protected:
    int AdjustRequest(ReportRequestParts& parts) override {
        const bool allBonds = GetOption(parts.options, "BONDTYPE=", "0") == "0";
        // BuildRequest writes parts.name to both the "subfname" and the "datacodes" line, so both
        // carry the changed name. The registry lookup is already done by then, under the name the
        // caller gave.
        if (allBonds) parts.name = "BondBigTradeDetailInfo2";
        return RewriteFields(parts.options, [allBonds](std::string& field, int&) {
            // BONDTYPE is dropped only together with the change of name; with BONDTYPE=1 both the
            // name and the field stay.
            return !(allBonds && field.find("BONDTYPE=") != std::string::npos);
        });
    }
};

// Security match: the name looked for keeps the case the caller typed (blanks removed).
class SecurityMatchReport : public cctr {
protected:
    int AdjustRequest(ReportRequestParts& parts) override {
        std::string name;
        // The name is read from the caller's own text rather than from parts.options, because that
        // is where the typed case survives. Null or empty options leave it empty.
        if (parts.callerOptions != nullptr && *parts.callerOptions != '\0') {
            std::string compact;
            for (const char* c = parts.callerOptions; *c != '\0'; ++c) {
                if (*c != ' ') compact.push_back(*c);
            }
            name = GetOptionKeepCase(compact.c_str(), "SECUNAME=", "");
        }
        return RewriteFields(parts.options, [&name](std::string& field, int&) {
            // The whole field is replaced. Without a SECUNAME field nothing is added, and the name
            // just read goes unused.
            if (field.find("SECUNAME=") != std::string::npos) field = "SECUNAME=" + name;
            return true;
        });
    }
};

// Financial report correlation statistics: "SECUCODE=0" stands for every constituent of sector
// 001004 on the day of the call, sent on the code line (the option itself is dropped).
class CorrelationStatisticsReport : public cctr {
public:
    static constexpr const char* kAllCompaniesSector = "001004";
    CorrelationStatisticsReport() : cctr({"ORGCODE", "HBLXBM"}) {}

protected:
    int AdjustRequest(ReportRequestParts& parts) override {
        // Only the exact value "0" is expanded; real codes, or none, go the plain way of the base.
        if (GetOption(parts.options, "SECUCODE=", "") != "0") return TK_SUCCESS;
        // The forms with a comma go first so that no empty field remains: "A=1,SECUCODE=0,B=2"
        // becomes "A=1,B=2" and "A=1,SECUCODE=0" becomes "A=1". The last line handles the option
        // standing alone; run first, it would leave "A=1,,B=2".
        StringReplaceAll(parts.options, "SECUCODE=0,", "");
        StringReplaceAll(parts.options, ",SECUCODE=0", "");
        StringReplaceAll(parts.options, "SECUCODE=0", "");
        _tagTKDATA* members = nullptr;
        // A failure of the sector query becomes the code of the whole report, and no request is
        // built.
        if (int code = sector(kAllCompaniesSector, GetLocalDateString().c_str(), nullptr, &members))
            return code;
        // Makes BuildRequest take parts.codes instead of the SECUCODE option, which has just been
        // removed.
        parts.replaceCodes = true;
        parts.codes.clear();
        for (int i = 0; i < members->codeArray.size; ++i) {
            const char* code = members->codeArray.entries[i].pChar;
            if (i > 0) parts.codes.push_back(',');
            if (code != nullptr) parts.codes += code;
        }
        // parts.codes holds copies of the texts, so the record can go now; nothing reached through
        // `members` may be used after this.
        releasedata(members);
        return TK_SUCCESS;
    }
};

// ---- Registry ------------------------------------------------------------------------------

template <typename Report>
std::unique_ptr<cctr> Make() {
    // Serves reports with a default constructor. One that needs arguments has a function of its
    // own below, because ReportFactory is a plain function pointer and cannot carry them.
    return std::make_unique<Report>();
}

std::unique_ptr<cctr> MakeInstitutionHolders() { return std::make_unique<InstitutionReport>(true); }
std::unique_ptr<cctr> MakeInstitutionStatistics() { return std::make_unique<InstitutionReport>(false); }
std::unique_ptr<cctr> MakeAdditionalIssue() {
    return std::make_unique<AdditionalIssueReport>(
        std::vector<std::string>{"ATTACHNAME2", "APPROVENOTICEDATE2", "FINANCEPLANCODE", "FINANCECODE"});
}
std::unique_ptr<cctr> MakeAdditionPlan() {
    return std::make_unique<AdditionalIssueReport>(
        std::vector<std::string>{"FINANCEPLANCODE", "ATTACHNAME2", "DATE", "APPROVENOTICEDATE2"});
}
std::unique_ptr<cctr> MakeIssueDetail() { return std::make_unique<ShareIssueReport>(true); }
std::unique_ptr<cctr> MakeIssueStatistics() { return std::make_unique<ShareIssueReport>(false); }
// The column must fit the kind: it names both the encoded answer column and the option that is
// decoded. An option under another name would go out still encoded.
std::unique_ptr<cctr> MakeStockInfo() { return std::make_unique<EncodedIdReport>("OLDID"); }
std::unique_ptr<cctr> MakeSalesStatistics() { return std::make_unique<EncodedIdReport>("SALESCODE"); }

// Kinds that send the plain frame and differ only in their special columns.
#define TAVRIN_SPECIAL_REPORT(function, ...) \
    std::unique_ptr<cctr> function() { return std::make_unique<cctr>(std::vector<std::string>{__VA_ARGS__}); }
// Each line defines one factory function with its list of columns. A kind that must also change
// its options needs a class instead, as a plain cctr leaves them alone.
TAVRIN_SPECIAL_REPORT(MakeHoldDecrease, "TYPE")
TAVRIN_SPECIAL_REPORT(MakeBrokenIssue, "FINANCEPLANCODE", "FINANCECODE")
TAVRIN_SPECIAL_REPORT(MakeMarginSector, "TDATE")
TAVRIN_SPECIAL_REPORT(MakeMergerListed, "CASH")
TAVRIN_SPECIAL_REPORT(MakeMergerListedCompany, "IFCHUANGXIN2")
TAVRIN_SPECIAL_REPORT(MakeSharePledge, "AMTFROZENRATIO2", "SUBLEVEL", "EXCHANGEMETHOD", "FROZENRATE")
TAVRIN_SPECIAL_REPORT(MakeEarlyWarning, "AMTFROZENRATIO2")
TAVRIN_SPECIAL_REPORT(MakeEtfBorrowing, "ZRSECINNERCODE")
TAVRIN_SPECIAL_REPORT(MakeBlockTradeActivity, "MSECUCODE", "SECURITYSHORTNAME")
TAVRIN_SPECIAL_REPORT(MakeBlockTradeStatistics, "DATE_NEWTDATE")
TAVRIN_SPECIAL_REPORT(MakeFinancialCorrelation, "ORGCODE", "HBLXBM")
#undef TAVRIN_SPECIAL_REPORT

void DestroyReportRegistry();

}  // namespace

// Names with the same factory share its whole behaviour, so a change to FinancialStatementReport
// reaches thirteen reports. Names must be upper case, because CtrCall upper-cases the caller's
// name and the lookup is exact. A kind left out here is not refused; it merely loses its rewriting
// and special columns.
const std::vector<ReportKind>& ReportKinds() {
    static const std::vector<ReportKind> kinds = {
        {"BALANCESTATEMENTSHSZ", Make<FinancialStatementReport>},
        {"INCOMESTATEMENTSHSZ", Make<FinancialStatementReport>},
        {"CASHFLOWSTATEMENTSHSZ", Make<FinancialStatementReport>},
        {"INCOMESTATEMENTQSHSZ", Make<FinancialStatementReport>},
        {"CASHFLOWSTATEMENTQSHSZ", Make<FinancialStatementReport>},
        {"BALANCESTATEMENTUS", Make<FinancialStatementReport>},
        {"INCOMESTATEMENTUS", Make<FinancialStatementReport>},
        {"CASHFLOWSTATEMENTUS", Make<FinancialStatementReport>},
        {"INCOMESTATEMENTQUS", Make<FinancialStatementReport>},
        {"CASHFLOWSTATEMENTQUS", Make<FinancialStatementReport>},
        {"BALANCESTATEMENTHK", Make<FinancialStatementReport>},
        {"INCOMESTATEMENTHK", Make<FinancialStatementReport>},
        {"CASHFLOWSTATEMENTHK", Make<FinancialStatementReport>},
        {"INSTHOLDERTYPEINFO", MakeInstitutionHolders},
        {"INSTHOLDERTYPEDETAILINFO", MakeInstitutionHolders},
        {"INSTHOLDERINFO", MakeInstitutionHolders},
        {"INSTHOLDERDETAILINFO", MakeInstitutionHolders},
        {"INSTSTATISTICSINFO", MakeInstitutionStatistics},
        {"ADDIMPLEMENTINFO", MakeAdditionalIssue},
        {"ADDITIONPLANINFO", MakeAdditionPlan},
        {"ISSUEALDETAILINFO", MakeIssueDetail},
        {"ISSUEALSTATICSINFO", MakeIssueStatistics},
        {"HOLDTRADEDETAILINFO", Make<HolderTradeReport>},
        {"HOLDDECREASEINFO", MakeHoldDecrease},
        {"BROKENISSUEINFO", MakeBrokenIssue},
        {"STOCKINFO", MakeStockInfo},
        {"STOCKTRADINGINFO", MakeStockInfo},
        {"SALESTATISTICINFO", MakeSalesStatistics},
        {"SEATSTRANSACTIONINFO", MakeSalesStatistics},
        {"RELATEDSTOCKINFO", MakeSalesStatistics},
        {"RELATEDSEATSINFO", MakeSalesStatistics},
        {"MARGINSECTORINFO", MakeMarginSector},
        {"MERGERLISTEDINFO", MakeMergerListed},
        {"MERGERLISTEDCOMINFO", MakeMergerListedCompany},
        {"SHAREPLEDGEINFO", MakeSharePledge},
        {"EARLYWARNSPINFO", MakeEarlyWarning},
        {"ETFBORASIDETAILINFO", MakeEtfBorrowing},
        {"BLOCKTRADEDETAILINFO", Make<BlockTradeDetailReport>},
        {"BLOCKTRADEWINPROBINFO", Make<BlockTradeWinReport>},
        {"BLOCKTRADEACTINFO", MakeBlockTradeActivity},
        {"BLOCKTRADESTATISTICINFO", MakeBlockTradeStatistics},
        {"FINREPCORRSTATISTICINFO", Make<CorrelationStatisticsReport>},
        {"FINREPCORRDETAILINFO", MakeFinancialCorrelation},
        {"BONDBIGTRADEDETAILINFO", Make<BondBigTradeReport>},
        {"SECUMATCH", Make<SecurityMatchReport>},
    };
    return kinds;
}

// A name registered twice keeps the later factory, without notice.
void ReportRegistry::Register(const std::string& name, ReportFactory factory) { kinds_[name] = factory; }

// Uses find rather than [], so that asking for an unknown name adds no entry and a lookup stays a
// pure read.
ReportFactory ReportRegistry::Find(const std::string& name) const {
    const auto found = kinds_.find(name);
    return found == kinds_.end() ? nullptr : found->second;
}

ReportRegistry& GetReportRegistry() {
    // The filling is part of initialising the static, which C++ runs once while other threads
    // wait, so no caller gets a half-filled registry.
    static ReportRegistry& registry = []() -> ReportRegistry& {
        ReportRegistry& created = LastingInstance<ReportRegistry>(DestroyReportRegistry);
        for (const ReportKind& kind : ReportKinds()) created.Register(kind.name, kind.factory);
        return created;
    }();
    return registry;
}

// An unknown name is no error here: the plain cctr sends it on as it is, and the service has to
// answer for it.
std::unique_ptr<cctr> CreateReport(const std::string& normalizedName) {
    const ReportFactory factory = GetReportRegistry().Find(normalizedName);
    return factory != nullptr ? factory() : std::make_unique<cctr>();
}

// Compares the whole text, so "3-31" finds nothing. Callers test for the empty text, not for null.
const char* ReportPeriodWordGbk(const std::string& monthDay) {
    for (const PeriodWord& period : kPeriodWords) {
        if (monthDay == period.monthDay) return period.word;
    }
    return "";
}

// Both ends are checked before the index is formed: 1 reads entry 0, 18 reads entry 17, while 0
// and 19 give "-".
const char* OrganisationWordGbk(int number) {
    constexpr int kCount = static_cast<int>(sizeof kOrganisationWords / sizeof kOrganisationWords[0]);
    return number >= 1 && number <= kCount ? kOrganisationWords[number - 1] : kNoWord;
}

// Compares text, not numbers: "01" gives "-" here, whereas an organisation number goes through
// atoi first and "07" counts as 7.
const char* HolderWordGbk(const std::string& value) {
    if (value == "1") return kHolderWords[0];
    if (value == "2") return kHolderWords[1];
    if (value == "3") return kHolderWords[2];
    return kNoWord;
}

namespace {

// Empties the map but does not delete the registry, to which GetReportRegistry keeps a reference.
// It is declared further up because that function has to name it.
void DestroyReportRegistry() { LastingInstance<ReportRegistry>().Clear(); }

}  // namespace
}  // namespace tavrin
