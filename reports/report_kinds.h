#pragma once
// The report kinds of ctr and the registry that maps the 45 report names to them.
//
// Most kinds send the plain frame of cctr; fourteen families rewrite their options on the way
// (report_kinds.cpp): financial statements force their date and sort keys, institutional
// holdings turn a report date into year and period and an organisation number into its word,
// share issues and holder trades turn numbers into words or "-", the stock and seat kinds turn
// encoded ids back into digits, block trades fix their trade date or holding days, a correlation
// statistic expands "SECUCODE=0" into the constituents of sector 001004, big bond trades send
// another report name, and the security match keeps the case of the name it looks for. Kinds
// differ further only in their special columns and in the id column they hand out encoded.
//
// The registry is filled once, when the library loads (GetReportRegistry), and only read after.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reports/report_request.h"

namespace tavrin {

// A new request object of one report kind, owned by the caller.
using ReportFactory = std::unique_ptr<cctr> (*)();

struct ReportKind {
    const char* name;  // upper case, as callers' names are looked up
    ReportFactory factory;
};

// The 45 kinds, in their order of registration.
const std::vector<ReportKind>& ReportKinds();

class ReportRegistry {
public:
    void Register(const std::string& name, ReportFactory factory);
    // Null for a name it does not hold; names are compared byte by byte.
    ReportFactory Find(const std::string& name) const;
    size_t Size() const { return kinds_.size(); }
    void Clear() { kinds_.clear(); }

private:
    std::map<std::string, ReportFactory> kinds_;
};

// The process-wide registry, filled with ReportKinds() when first used (at library load); emptied
// at process exit, after which ctr must not run.
ReportRegistry& GetReportRegistry();

// The request object of a normalised report name; a plain cctr for a name the registry lacks.
std::unique_ptr<cctr> CreateReport(const std::string& normalizedName);

// The GBK words the kinds send, for tests and the word tables: the report period of a month and
// day ("03-31" ...), empty for any other; the organisation kind of 1 to 18, "-" otherwise; the
// holder kind of "1" to "3", "-" otherwise.
const char* ReportPeriodWordGbk(const std::string& monthDay);
const char* OrganisationWordGbk(int number);
const char* HolderWordGbk(const std::string& value);

}  // namespace tavrin
