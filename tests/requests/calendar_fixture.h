#pragma once
// The calendar requests against the simulator in-process: one simulator per suite, the
// process-wide server-list manager pointed at it, a logged-in session store, the log lines
// captured, and helpers to script an answer and read the request texts the service received.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "interface/TavrinAPI.h"
#include "sim/sim_service.h"
#include "tests/requests/request_sim_fixture.h"

namespace calendar_test {

constexpr int kCalendarServerType = 3;
constexpr const char* kTradeDatesName = "Const_TradeDate";
constexpr const char* kTradeDatesNumName = "100000000022053";
constexpr const char* kGetDateName = "100000000016831";
constexpr const char* kStartDateName = "100000000000871";
constexpr const char* kGroupStartDateName = "100000000021487";

using request_sim_test::LinesWith;

// "%d/%d/%d" of a yyyymmdd date, the form the service writes its trading dates in.
inline std::string SlashDate(int date) {
    char text[16];
    std::snprintf(text, sizeof text, "%d/%d/%d", date / 10000, date / 100 % 100, date % 100);
    return text;
}

class CalendarSimTest : public request_sim_test::RequestSimTest<CalendarSimTest> {
public:
    static constexpr const char* kFolderPrefix = "tavrin-calendar-";

protected:
    // The next request of that name is answered with `body` instead of the calendar's answer.
    static void ScriptAnswer(const std::string& name, const std::string& body) {
        tavrin_sim::FaultRule rule;
        rule.serverType = kCalendarServerType;
        rule.name = name;
        rule.fault.kind = tavrin_sim::FaultKind::Answer;
        rule.fault.text = body;
        sim_->Faults().Add(rule);
    }

    static size_t BusinessRequests() { return sim_->Log().Count("business"); }

    static std::vector<std::string> RecordDates(const _tagTKDATA* record) {
        std::vector<std::string> dates;
        for (int i = 0; i < record->dateArray.size; ++i)
            dates.emplace_back(record->dateArray.entries[i].pChar);
        return dates;
    }

    static std::vector<std::string> SlashDates(const std::vector<int>& days) {
        std::vector<std::string> texts;
        for (int day : days) texts.push_back(SlashDate(day));
        return texts;
    }
};

}  // namespace calendar_test
