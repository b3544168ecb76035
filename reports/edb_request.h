#pragma once
// Economic-database values (edb): series of (date, value) per indicator id on server type 6,
// optionally with the date each value was published, merged into one result record whose dates
// are the union of every id's dates, newest first.
//
//   cedb             the values ("$-edb"/"$-bond" call texts); authorises "ZR_EDB" before it
//                    sends and counts the ids that got values after it decodes
//   cedbpublishdate  the publish dates ("$-EDBDATE"); not metered
//   cedbperiod       the update frequency of each id, for "FIXDATE=1" (dates moved to the end of
//                    their period); run from inside the values request's build
//
// Every object lives on the stack of one EdbCall on the caller's thread.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "interface/quant_business.h"

namespace tavrin {

// One empty slot per id of a comma-separated id list, for the answer to fill; a repeated id keeps
// its first slot.
template <typename Slot>
void AddEmptySlots(const std::string& ids, std::map<std::string, std::unique_ptr<Slot>>& slots) {
    std::vector<std::string> pieces;
    SplitString(ids, ",", pieces);
    for (const std::string& piece : pieces) slots.emplace(piece, nullptr);
}

// Kinds of indicator id.
enum EdbIdKindValue : int {
    kEdbNoId = 0,
    kEdbId = 1,   // "ZRI", "ZRM", "ZRG" or "ZRW" and 8 digits
    kBondId = 2,  // "E" and 7 digits
};

// The kind of one id (already upper case).
int EdbIdKind(const std::string& id);

// The checks edb and edbquery share: upper case, split at "," with empty pieces dropped, at most
// 100 ids, all of one kind. `upperText` is the whole text upper-cased. 0, 10003001 or 10003003
// (logged).
int CheckEdbIds(const char* ids, std::string& upperText, std::vector<std::string>& pieces, int& kind);

using EdbSeries = std::map<std::string, double>;  // date text to value

class cedb : public cquantbusiness {
public:
    explicit cedb(int idKind = kEdbId);

    // Position 1 the upper-case id text, 5 the options.
    int BuildRequest(void** result, std::string& request, const char* ids, const char* arg2, const char* arg3,
                     const char* arg4, const char* options, const void* arg6, int arg7) override;
    int CheckFlow() override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;

    // Every requested id; null until the answer held a block for it.
    const std::map<std::string, std::unique_ptr<EdbSeries>>& ValuesById() const { return values_; }
    const std::map<std::string, std::string>& FrequenciesById() const { return frequencies_; }

protected:
    // Reads the options and enters the ids: the shared first steps of both builders.
    int ReadRequestOptions(const char* ids, const char* options, std::string& resolved, std::string& start,
                           std::string& end, bool& latest);
    // The value blocks: one per id, two columns, the second a double. `moveDates` applies the
    // period ends of "FIXDATE=1".
    int ReadSeriesBlocks(const char* answer, int64_t answerLength, bool moveDates);
    // The number of ids that got at least one value.
    int CountedIds() const;

    std::map<std::string, std::unique_ptr<EdbSeries>> values_;
    std::map<std::string, std::string> frequencies_;
    bool periodEnds_ = false;
    int idKind_ = kEdbId;
};

class cedbpublishdate : public cedb {
public:
    cedbpublishdate();
    int BuildRequest(void** result, std::string& request, const char* ids, const char* arg2, const char* arg3,
                     const char* arg4, const char* options, const void* arg6, int arg7) override;
    // The publish dates are not metered.
    int CheckFlow() override { return cquantbusiness::CheckFlow(); }
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;
};

class cedbperiod : public cquantbusiness {
public:
    cedbperiod();
    int BuildRequest(void** result, std::string& request, const char* ids, const char* arg2, const char* arg3,
                     const char* arg4, const char* options, const void* arg6, int arg7) override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;

    std::map<std::string, std::string>& FrequenciesById() { return frequencies_; }

private:
    std::map<std::string, std::string> frequencies_;
};

// "yyyy/mm/dd" moved to the end of its period by the frequency code (3 ten days, 4 half month,
// 5 month, 6 quarter, 7 half year, 8 year); other codes, and texts that are no such date, stay.
std::string MoveToPeriodEnd(const std::string& date, int frequency);

// The body of edb. `*out` holds the record with 0, null otherwise.
int EdbCall(const char* ids, const char* options, _tagTKDATA** out);

}  // namespace tavrin
