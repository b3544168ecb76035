#pragma once
// cctr: the request of a special report (the export ctr). Every report kind sends one "$-api"
// text of the function "zr_ctr" to server type 20:
//
//   $-api
//   $name=zr_ctr
//   $secucode=<SECUCODE value>
//   $subfname=<report name>[<extra field>],<options>,token=<token>,datacodes=<report name>
//
// The options are the caller's, upper-cased, blanks removed and date keys resolved; without a
// SECUCODE value they end in ",secucode=". A report kind changes this frame in one step of its
// own (AdjustRequest: require or rewrite options, add a field after the name, send another name or
// another code list), names the answer columns that never reach the caller (its special columns)
// and may name one id column that the caller receives as encoded digit text. The kinds and the
// registry that maps report names to them are in report_kinds.h.
//
//   int code = CtrCall(&table, "BALANCESTATEMENTSHSZ", "SECUCODE,TOTALASSETS", "REPORTDATE=2023-12-31");
//
// A request object lives for one call, on the caller's thread.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "interface/TavrinAPI.h"
#include "interface/quant_business.h"

namespace tavrin {

// What a kind's own step works on, between the option resolution and the writing of the text.
struct ReportRequestParts {
    const char* callerOptions = nullptr;  // the option text as the caller gave it
    std::string name;                     // blanks removed, case kept; sent twice
    std::string extraField;               // follows the name on the "$subfname=" line
    std::string options;                  // upper case, no blanks, dates resolved
    bool replaceCodes = false;            // true: `codes` is sent in place of the SECUCODE value
    std::string codes;
};

class cctr : public cquantbusiness {
public:
    static constexpr int kServerType = 20;

    // `specialColumns`: the answer columns this kind never hands out. `encodedColumn`: the answer
    // column handed out as encoded digit text, or null.
    explicit cctr(std::vector<std::string> specialColumns = {}, const char* encodedColumn = nullptr);

    // Position 1 the report name, 2 the indicators, 5 the options; 3, 4, 6 and 7 are not read.
    int BuildRequest(void** result, std::string& request, const char* reportName, const char* indicators,
                     const char* arg3, const char* arg4, const char* options, const void* arg6,
                     int arg7) final;
    // Fills the special-column set; special reports are neither authorised nor counted.
    int CheckFlow() final;
    // The service numbers its refusals of reports its own way; every error answer is logged.
    int MapErrorAnswer(uint8_t answerKind, const std::string& text, bool& logIt) const final;
    // The table of the answer (report_table.h) into the result slot.
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) final;

    // Adds the kind's special columns to the set; returns the set's size.
    int AddSpecialColumns();

    const std::vector<std::string>& Indicators() const { return indicators_; }
    const std::set<std::string>& SpecialColumns() const { return specialSet_; }

protected:
    // The kind's own step; the base changes nothing. A non-zero code ends the build.
    virtual int AdjustRequest(ReportRequestParts& parts);

private:
    std::vector<std::string> specialColumns_;
    const char* encodedColumn_;
    std::vector<std::string> indicators_;
    std::set<std::string> specialSet_;
};

// The indicator list of a report: upper case, blanks removed, "," and "|" both separating, empty
// and repeated names dropped, first appearance kept. Null or empty: no names.
std::vector<std::string> ReportIndicatorList(const char* indicators);

// The work of ctr: the name looked up in the registry (blanks removed, upper-cased; an unknown
// name runs as a plain report), the login checked, the request run. `*table` holds a table only
// together with 0. A null or empty name gives 10003001.
int CtrCall(_tagTKCtrData** table, const char* reportName, const char* indicators, const char* options);

}  // namespace tavrin
