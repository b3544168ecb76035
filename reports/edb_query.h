#pragma once
// Economic-database indicator details (edbquery): id, name, unit, source, region, update
// frequency, first and last date and update time of each id, as texts. Callers name the details
// by the library's column names ("ID", "NAME", ...); the service knows them by its own
// ("STR_MACROID", ...). The process-wide cedbwraper holds both directions of that mapping; it is
// built at load and only read afterwards, so any thread may use it.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interface/TavrinAPI.h"
#include "interface/quant_business.h"

namespace tavrin {

class cedbwraper {
public:
    cedbwraper();
    virtual ~cedbwraper() = default;

    const std::map<std::string, std::string>& LibraryToService() const { return toService_; }
    const std::map<std::string, std::string>& ServiceToLibrary() const { return toLibrary_; }
    // The nine library names in their fixed order.
    const std::vector<std::string>& LibraryNames() const { return names_; }
    // The nine service names joined by ",".
    const std::string& AllServiceColumns() const { return allColumns_; }

private:
    std::map<std::string, std::string> toService_;
    std::map<std::string, std::string> toLibrary_;
    std::vector<std::string> names_;
    std::string allColumns_;
};

// The one wrapper, built on first use (the bootstrap makes the first use).
cedbwraper& GetEdbWraper();

using EdbDetailRow = std::vector<std::string>;

// The details request on server type 6; authorises "ZR_EDBQUERY" before it sends and counts the
// ids that got a row after it decodes. One object per call, on the caller's thread.
class cedbquery : public cquantbusiness {
public:
    explicit cedbquery(int idKind);

    // Position 1 the upper-case id text, 2 the service column text.
    int BuildRequest(void** result, std::string& request, const char* ids, const char* columns,
                     const char* arg3, const char* arg4, const char* options, const void* arg6,
                     int arg7) override;
    int CheckFlow() override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;

    // The service names of the answer's columns, in answer order.
    const std::vector<std::string>& AnswerColumns() const { return answerColumns_; }
    // Every requested id; null until the answer held a row for it.
    const std::map<std::string, std::unique_ptr<EdbDetailRow>>& RowsById() const { return rows_; }

private:
    std::vector<std::string> answerColumns_;
    std::map<std::string, std::unique_ptr<EdbDetailRow>> rows_;
    int idKind_;
};

// The body of edbquery. `*out` holds the record with 0, null otherwise.
int EdbQueryCall(const cedbwraper& wraper, const char* ids, const char* columnNames, const char* options,
                 _tagTKDATA** out);

}  // namespace tavrin
