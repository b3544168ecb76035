#pragma once
// Codes of a category (the export cec): a table of one row per requested code with its row
// number, the code, a true-or-false mark and the full code the service gives for it.
//
//   ccec    "RETURNTYPE=0": the report "Code_Type" for the codes; a code is marked when it stands
//           in the first of the answer's three text columns, and is then its own full code
//   ccec2   "RETURNTYPE=1": the function 100000000031553 with "$SecuType=" and ",SecuMarket="
//           (the options "SECUTYPE=" and "SECUMARKET=", 1 each by default); the answer pairs codes
//           with full codes in two text columns, and a code paired with a full code other than
//           itself is marked
//
// The table is built in BuildRequest with the marks empty; the answer fills them. Server type 3;
// the use is authorised with the account service ("ZR_CEC") before sending and counted after
// the answer.
//
// One object of each class serves the whole process, one caller at a time: CecCall holds the
// object's lock for the whole call.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "interface/TavrinAPI.h"
#include "interface/quant_business.h"

namespace tavrin {

class ccec : public cquantbusiness {
public:
    ccec();

    // Position 1 the codes.
    int BuildRequest(void** result, std::string& request, const char* codes, const char* arg2, const char* arg3,
                     const char* arg4, const char* options, const void* arg6, int arg7) override;
    int CheckFlow() override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;

    // Held by CecCall for a whole call.
    std::mutex& CallLock() { return callLock_; }

protected:
    // The codes upper-cased, without blanks, split at ","; 10003001 (logged) for no text,
    // 10000009 when no code is left.
    static int SplitCodes(const char* codes, std::vector<std::string>& list);
    // Reads the answer tables of `textColumns` text columns into the record's marks: `onTable`
    // takes each table's rows, then `onRow` gives each record code its full code (empty: not
    // marked). Then the use is counted.
    template <typename OnTable, typename OnRow>
    int ReadTables(void** result, const char* answer, int64_t answerLength, size_t textColumns, OnTable onTable,
                   OnRow onRow);

private:
    std::mutex callLock_;
};

class ccec2 : public ccec {
public:
    ccec2();

    // Position 1 the codes, 5 the options ("SECUTYPE=", "SECUMARKET=").
    int BuildRequest(void** result, std::string& request, const char* codes, const char* arg2, const char* arg3,
                     const char* arg4, const char* options, const void* arg6, int arg7) override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;
};

// The work of cec after the login check: the codes checked, "RETURNTYPE=" read, the object of
// that type run. `*out` holds the table with 0, null otherwise.
int CecCall(const char* codes, const char* options, _tagTKCtrData** out);

}  // namespace tavrin
