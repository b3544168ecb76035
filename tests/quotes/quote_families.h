#pragma once
// The real-time quote families as the quote tests drive them: a subscription of one code, its
// cancel and the registry of its live subscriptions.
#include <cstdlib>
#include <string>

#include "interface/TavrinAPI.h"
#include "quotes/chq_mgr.h"
#include "quotes/csq_mgr.h"

namespace quote_families {

struct Family {
    const char* name;
    int (*subscribe)(TKCallback callback, void* user, int* err);
    int (*cancel)(int serialId);
    tavrin::QuoteRegistry& (*registry)();
};

inline const Family kFamilies[] = {
    {"csq", [](TKCallback callback, void* user, int* err) { return csq("600000.SH", "NOW,VOLUME", "", callback, user, err); },
     csqcancel, []() -> tavrin::QuoteRegistry& { return tavrin::GetCsqMgr().Registry(); }},
    {"chq", [](TKCallback callback, void* user, int* err) { return chq("510300.SH", "PDNUM,PAMT", "", callback, user, err); },
     chqcancel, []() -> tavrin::QuoteRegistry& { return tavrin::GetChqMgr().Registry(); }},
};

inline const Family& FamilyNamed(const std::string& name) {
    for (const Family& family : kFamilies) {
        if (name == family.name) return family;
    }
    std::abort();
}

}  // namespace quote_families
