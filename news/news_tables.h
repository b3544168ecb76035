#pragma once
// The information server's answers as result records: the block menu (a tree of blocks whose
// leaves `cfnquery` lists and sector-news requests must name) and news items (eight text columns,
// for `cfn` answers and `cnq` pushes). Each table lives in its own arena, carries today's local
// date as its only date and holds type-13 texts in the ANSI code page.
#include <memory>
#include <string>
#include <vector>

#include "interface/TavrinAPI.h"

namespace Json {
class Value;
}

namespace tavrin {

class CBkInfoStaticFunc {
public:
    struct LeaveNode {
        std::string Id;
        std::string Name;  // UTF-8 as received
        std::vector<LeaveNode> Children;
    };

    // Reads the "NodeList" tree (comments allowed). 10000004 (logged) when the text is not JSON;
    // an empty root or no usable "NodeList" leaves the tree empty and gives 0.
    int Parse(const std::string& text);
    // Appends the ids of all leaves, depth first in JSON order. 0.
    int GetLeafIds(std::vector<std::string>& ids) const;
    // The SECCODE, SECNAME, PSECNAME table of the leaves. 10000009 without codes or indicators,
    // 10000003 when memory fails; `out` is set only on 0.
    int BuildMenuTable(const std::vector<std::string>& codes, const std::vector<std::string>& indicators,
                       _tagTKDATA** out) const;

    std::vector<LeaveNode> Nodes;
};

// One news item: datetime, eitime, code, content, title, infocode, medianame, url.
struct NewsRecord {
    std::string datetime, eitime, code, content, title, infocode, medianame, url;
};

// The eight columns of a news table and the three of the block menu.
const std::vector<std::string>& NewsColumns();
const std::vector<std::string>& MenuColumns();

// The news table: one code per record (in record order) and the eight values of each record,
// title and medianame converted from UTF-8. 10000009 without records, 10000003 when memory fails.
int BuildNewsTable(const std::vector<std::string>& codes, const std::vector<std::string>& columns,
                   const std::vector<NewsRecord>& records, _tagTKDATA** out);

// A query answer (`isQuery`: its "code" is checked) or a push as a news table: "count", then the
// news objects of "record" with their codes mapped back from code keys (sector news keeps its
// menu id) and their content codes named. `requestName` goes into the log lines. On 0 `out` owns
// the table (free it with releasedata).
int DecodeNewsDocument(int received, const std::string& text, bool isQuery, const char* requestName,
                       _tagTKDATA** out);

}  // namespace tavrin
