#pragma once
// The simulator's economic database (server type 6): a few indicators with deterministic series.
//   "$-edb"  "$indicate(userid=..|name=IDS[|startDate=..][|enddate=..])"   the values: one block
//            per known id (its name the id), columns DATADATE (text "2020/1/15 0:00:00") and
//            VALUE (double)
//   "$-edb"  "$latestindicate(userid=..|name=IDS)"                        the last value of each
//   "$-bond" "$indicate(...)", "$-BOND" "$LATESTINDICATE(...)"               the same for bond ids
//   "$-EDBDATE" "$indicate(...)" / "$LATESTINDICATE(...)"                 publish dates: VALUE
//            holds yyyymmdd
//   "$-edb"  "$$indicatedetaile(name=IDS|columns=STR_MACROID,STR_UPDATEFREQUENCY)"  frequencies
//   "$-edb"  "$indicatedetaile(userid=..|name=IDS|columns=COLS)"          details, text columns
//            in the order asked; "$-BOND" "$BONDINDICATEDETAILE(...)" for bond ids
// The user id must be the numeric unique id of a session the login server issued.
#include <string>
#include <vector>

#include "sim/business_server.h"
#include "sim/issued_sessions.h"

namespace tavrin_sim {

struct EdbObservation {
    int date = 0;  // yyyymmdd
    double value = 0;
    int publishDate = 0;  // yyyymmdd
};

struct EdbIndicator {
    std::string id;
    std::string name;  // UTF-8
    std::string unit;
    std::string source;
    std::string region;
    int frequency = 0;  // 1 day, 3 ten days, 5 month, 6 quarter, 8 year
    bool bond = false;
    std::vector<EdbObservation> observations;  // ascending by date

    // The service's text of one detail column ("STR_MACROID", ...); throws for another name.
    std::string Detail(const std::string& column) const;
};

// The database, built once from the market's calendar.
const std::vector<EdbIndicator>& EdbIndicators(const Market& market);
const EdbIndicator* FindEdbIndicator(const Market& market, const std::string& id);

void RegisterEdbHandlers(HandlerRegistry& registry, IssuedSessions sessions);

}  // namespace tavrin_sim
