#pragma once
// The read-only portfolio requests on server type 4, all "$-grp" texts:
//
//   cpquery        the user's own portfolios ("GROUP_TITLEGROUPACCOUNT") as a result record whose
//                  codes are the portfolio codes with ".PF"; metered ("PQUERY")
//   cpqueryfollow  the portfolios the user follows ("GROUP_GroupFollowInfo"); the same record
//   cpquery2       one portfolio's information ("GROUP_GetGroupInfo"), kept in a GroupInfo
//   cpquery3       several portfolios' information (codes joined by "|"), kept as a list of
//                  GroupInfo and a summary text of "PortfolioId-Level" keys
//
// Every portfolio operation and report looks its portfolio up with cpquery2 first
// (LookupPortfolio); csd and css on portfolio codes look theirs up with cpquery3.
// Each object lives on its caller's stack for one run, on the caller's thread.
#include <string>
#include <vector>

#include "interface/answer_table.h"
#include "interface/quant_business.h"
#include "session/flow_access.h"

namespace tavrin {

// The information of one portfolio, texts in the ANSI code page.
struct GroupInfo {
    int CombinStyle = 0;
    std::string GroupId;
    std::string CombinCode;  // the code without ".PF"
    std::string AccountId;
    int Level = 0;  // 1: addressed by its AccountId; 2: a POP portfolio
    std::string PortfolioId;

    // AccountId for level 1, else GroupId; an empty choice falls back to the other text.
    void DerivePortfolioId();
};

constexpr int kPopGroupLevel = 2;

class cpquery : public cquantbusiness {
public:
    cpquery();
    int BuildRequest(void** result, std::string& request, const char* arg1, const char* arg2,
                     const char* arg3, const char* arg4, const char* options, const void* arg6,
                     int arg7) override;
    // Authorises one use of "PQUERY"; the decoder counts it once the record is built.
    int CheckFlow() override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;

protected:
    // A GROUPID column of integers: own lists send it empty, followed lists as the id's text.
    virtual bool KeepsFollowedIds() const { return false; }
};

class cpqueryfollow : public cpquery {
public:
    cpqueryfollow();
    int BuildRequest(void** result, std::string& request, const char* arg1, const char* arg2,
                     const char* arg3, const char* arg4, const char* options, const void* arg6,
                     int arg7) override;

protected:
    bool KeepsFollowedIds() const override { return true; }
};

class cpquery2 : public cquantbusiness {
public:
    cpquery2();
    // Position 1: the portfolio code without ".PF".
    int BuildRequest(void** result, std::string& request, const char* code, const char* arg2,
                     const char* arg3, const char* arg4, const char* options, const void* arg6,
                     int arg7) override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;

    const GroupInfo& Info() const { return info_; }

private:
    GroupInfo info_;
};

class cpquery3 : public cquantbusiness {
public:
    cpquery3();
    // Position 1: the portfolio codes without ".PF", joined by "|".
    int BuildRequest(void** result, std::string& request, const char* codes, const char* arg2,
                     const char* arg3, const char* arg4, const char* options, const void* arg6,
                     int arg7) override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;

    const std::vector<GroupInfo>& Infos() const { return infos_; }
    // "PortfolioId-Level" of every portfolio, joined by ",".
    const std::string& Summary() const { return summary_; }

private:
    std::vector<GroupInfo> infos_;
    std::string summary_;
};

// The record of a table answer: the given codes (one per row), the table's columns as
// indicators, today's date, the cells converted; then one use counted on `meter`. 10000009 for no
// cell, 10000003, a conversion's code or the count's code; on 0 the record is in `*result`.
int CountedTableRecord(const AnswerTable& table, const std::vector<std::string>& codes, cflowaccess& meter,
                       void** result);

// The one-portfolio lookup of the portfolio calls: the caller's code without ".PF"
// (StripPortfolioSuffix), then a cpquery2 with the caller's options. 0 with `info` filled, or the
// failing step's code.
int LookupPortfolio(const char* portfolioCode, const char* options, GroupInfo& info);
// The same lookup of a code that is already without ".PF".
int LookupStrippedPortfolio(const std::string& code, const char* options, GroupInfo& info);

}  // namespace tavrin
