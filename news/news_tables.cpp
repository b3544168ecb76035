/*
 * Turns JSON answers into result tables. News goes from text through DecodeNewsDocument into
 * NewsRecords, has its codes and content types translated, and is laid out by BuildNewsTable. The
 * menu is first parsed into a tree; GetLeafIds then supplies the codes for BuildMenuTable, which
 * walks the same tree for the cells. Both builders begin with StartTable, fill a flat value array
 * row by row, and hand the arena over to the caller's record only once every cell is written.
 */
#include "news/news_tables.h"

#include <json/json.h>

#include "core/log_writer.h"
#include "core/result_arena.h"
#include "core/text_helpers.h"
#include "interface/answer_decoder.h"
#include "interface/code_info_mgr.h"
#include "news/news_arguments.h"
#include "session/json_writer.h"
#include "session/server_files.h"

namespace tavrin {
namespace {

// Also the step from one row to the next in the flat value array, so it must agree with
// NewsColumns and with the cells BuildNewsTable writes.
constexpr int kNewsColumnCount = 8;
constexpr int kMenuColumnCount = 3;
constexpr int64_t kTableBaseBytes = 112;
constexpr int64_t kBytesPerName = 48;

// A missing member and one that is not a string both give an empty text, so a number sent in place
// of a text is dropped. The const lookup adds nothing to the object, but it needs an object:
// callers test isObject first.
std::string TextMember(const Json::Value& object, const char* key) {
    const Json::Value& value = object[key];
    return value.isString() ? value.asString() : std::string();
}

// A text cell: type 13 with its bytes and a terminating zero, also for an empty text.
int TextCell(clistchunkwraper& arena, const std::string& text, _tagTKVARIENT& cell) {
    cell.vtype = TKVT_TEXT;
    return CopyTextToEntry(arena, text, cell.buffer);
}

// A text that cannot be converted becomes an empty cell; it does not fail the table. Only a failed
// copy into the arena returns a code.
int AnsiCell(clistchunkwraper& arena, const std::string& utf8, _tagTKVARIENT& cell) {
    std::string ansi;
    if (!Utf8ToAnsi(utf8.c_str(), ansi)) ansi.clear();
    return TextCell(arena, ansi, cell);
}

// The header, names, one date and an empty value array of a codes x indicators table.
int StartTable(clistchunkwraper& arena, const std::vector<std::string>& codes,
               const std::vector<std::string>& indicators, _tagTKDATA*& record) {
    if (!arena.AllocDataHeader(&record)) return TK_ERR_OUT_OF_MEMORY;
    if (int code = CopyStringArray(arena, record->codeArray, codes)) return code;
    if (int code = CopyStringArray(arena, record->indicatorArray, indicators)) return code;
    if (int code = CopyStringArray(arena, record->dateArray, {GetLocalDateString()})) return code;
    // Both factors are widened before the multiplication, so the product is formed in 64 bits.
    const int64_t cells = static_cast<int64_t>(codes.size()) * static_cast<int64_t>(indicators.size());
    if (!arena.AllocValues(&record->valueArray, cells)) return TK_ERR_OUT_OF_MEMORY;
    record->valueCount = static_cast<int>(cells);
    return TK_SUCCESS;
}

// A leaf is a node without children, the same test and order as in FillLeafCells; that keeps each
// id beside its own row. For a block A holding B and C, followed by a top-level D, the ids are B,
// C, D.
void CollectLeafIds(const std::vector<CBkInfoStaticFunc::LeaveNode>& nodes, std::vector<std::string>& ids) {
    for (const auto& node : nodes) {
        if (node.Children.empty()) {
            ids.push_back(node.Id);
        } else {
            CollectLeafIds(node.Children, ids);
        }
    }
}

void ParseNodes(const Json::Value& list, std::vector<CBkInfoStaticFunc::LeaveNode>& nodes) {
    for (const Json::Value& element : list) {
        CBkInfoStaticFunc::LeaveNode node;
        if (element.isObject()) {
            node.Id = TextMember(element, "Id");
            node.Name = TextMember(element, "Name");
            const Json::Value& children = element["NodeList"];
            // An empty or unusable "NodeList" leaves Children empty, which makes this node a leaf.
            if (children.isArray() && !children.empty()) ParseNodes(children, node.Children);
        }
        // An element that is not an object is still added, as a leaf with empty id and name, so it
        // takes up a row.
        nodes.push_back(std::move(node));
    }
}

// `next` is a reference to the cursor, so a nested call moves it on for its caller too and rows
// follow each other without gaps. Blocks with children write no row; their name goes down as the
// parent name of their direct leaves.
int FillLeafCells(clistchunkwraper& arena, const std::vector<CBkInfoStaticFunc::LeaveNode>& nodes,
                  const std::string* parentName, _tagTKVARIENT*& next) {
    for (const auto& node : nodes) {
        if (!node.Children.empty()) {
            if (int code = FillLeafCells(arena, node.Children, &node.Name, next)) return code;
            continue;
        }
        if (int code = TextCell(arena, node.Id, next[0])) return code;
        if (int code = AnsiCell(arena, node.Name, next[1])) return code;
        if (parentName != nullptr) {
            if (int code = AnsiCell(arena, *parentName, next[2])) return code;
        }  // a top-level leaf has no parent: its PSECNAME stays empty (type 0)
        next += kMenuColumnCount;
    }
    return TK_SUCCESS;
}

// The news rule's last step: records to a table, codes mapped back.
int RecordsToTable(std::vector<NewsRecord>& records, _tagTKDATA** out) {
    std::vector<std::string> codes;
    codes.reserve(records.size());
    for (NewsRecord& record : records) {
        // This must come before the content codes are replaced by names below, since it compares
        // with the code "35". Sector news carries a menu id, which is no code key and stays as
        // received.
        if (record.content != kSectorNewsType && !record.code.empty()) {
            const int64_t key = std::strtoll(record.code.c_str(), nullptr, 10);
            record.code = GetCodeInfoMgr().CodeOfKey(key);
        }
        codes.push_back(record.code);
        std::string names;
        // The result is not needed: an empty content returns a code but leaves `names` empty,
        // which is the cell wanted.
        ContentTypeNames(names, record.content);
        record.content = names;
    }
    return BuildNewsTable(codes, NewsColumns(), records, out);
}

}  // namespace

// The order is tied to cell[0] to cell[7] in BuildNewsTable; a column moved here must move there
// too.
const std::vector<std::string>& NewsColumns() {
    static const std::vector<std::string> columns = {"DATETIME", "EITIME", "CODE",      "CONTENT",
                                                     "TITLE",    "INFOCODE", "MEDIANAME", "URL"};
    return columns;
}

const std::vector<std::string>& MenuColumns() {
    static const std::vector<std::string> columns = {"SECCODE", "SECNAME", "PSECNAME"};
    return columns;
}

// The old tree is cleared first, so after a failed parse the object holds no nodes rather than
// those of an earlier answer.
int CBkInfoStaticFunc::Parse(const std::string& text) {
    Nodes.clear();
    Json::Value root;
    if (!ReadJsonText(text, root)) {
        LogError("string is not json, parse fail, sData:%s\n", text.c_str());
        return TK_ERR_PARSE_DATA;
    }
    // The keyed lookup below is valid on an object, not on an array or a number, so other roots
    // must leave here.
    if (!root.isObject() || root.empty()) return TK_SUCCESS;
    const Json::Value& list = root["NodeList"];
    if (!list.isArray() || list.empty()) return TK_SUCCESS;
    ParseNodes(list, Nodes);
    return TK_SUCCESS;
}

int CBkInfoStaticFunc::GetLeafIds(std::vector<std::string>& ids) const {
    CollectLeafIds(Nodes, ids);
    return TK_SUCCESS;
}

// `codes` must hold one entry per leaf, in the order GetLeafIds gives: the value array is sized
// from `codes`, while the rows are written from the tree.
int CBkInfoStaticFunc::BuildMenuTable(const std::vector<std::string>& codes,
                                      const std::vector<std::string>& indicators, _tagTKDATA** out) const {
    const int64_t cells = static_cast<int64_t>(codes.size()) * static_cast<int64_t>(indicators.size());
    if (cells == 0 || indicators.size() != kMenuColumnCount) return TK_ERR_NO_DATA;
    // Two leaves make 6 cells: 64 * 6 + 48 * (2 + 3) + 112 = 736 bytes. The 3 stands for the
    // column names.
    auto arena = clistchunkwraper::Create(64 * cells + kBytesPerName * static_cast<int64_t>(codes.size() + 3) +
                                          kTableBaseBytes);
    if (!arena) return TK_ERR_OUT_OF_MEMORY;
    _tagTKDATA* record = nullptr;
    // Until the release below the arena belongs to this function, so an early return gives up the
    // unfinished table and leaves `out` untouched.
    if (int code = StartTable(*arena, codes, indicators, record)) return code;
    _tagTKVARIENT* next = record->valueArray;
    if (int code = FillLeafCells(*arena, Nodes, nullptr, next)) return code;
    *out = record;
    arena.release();  // releasedata frees it through the record
    return TK_SUCCESS;
}

int BuildNewsTable(const std::vector<std::string>& codes, const std::vector<std::string>& columns,
                   const std::vector<NewsRecord>& records, _tagTKDATA** out) {
    const int64_t cells = static_cast<int64_t>(codes.size()) * static_cast<int64_t>(columns.size());
    // One code and eight columns per record: anything else cannot be laid out.
    if (cells == 0 || columns.size() != kNewsColumnCount || codes.size() != records.size()) return TK_ERR_NO_DATA;
    // Text is reckoned at 38.4 bytes a cell. One record has 8 cells: 256 for the cells, 432 for
    // nine names, 112 fixed and 307.2 for text, cut to 1107 bytes.
    const float textBytes = 1.2f * 32.0f * static_cast<float>(cells);
    const int64_t size = static_cast<int64_t>(
        static_cast<float>(32 * cells + kBytesPerName * static_cast<int64_t>(codes.size() + columns.size()) +
                           kTableBaseBytes) +
        textBytes);
    auto arena = clistchunkwraper::Create(size);
    if (!arena) return TK_ERR_OUT_OF_MEMORY;
    _tagTKDATA* record = nullptr;
    if (int code = StartTable(*arena, codes, columns, record)) return code;
    _tagTKVARIENT* cell = record->valueArray;
    for (size_t i = 0; i < records.size(); ++i, cell += kNewsColumnCount) {
        const NewsRecord& item = records[i];
        // The first failure skips the remaining cells and is returned after the row. The code cell
        // is taken from `codes`, not from the record's own field.
        int code = TextCell(*arena, item.datetime, cell[0]);
        if (code == 0) code = TextCell(*arena, item.eitime, cell[1]);
        if (code == 0) code = TextCell(*arena, codes[i], cell[2]);
        if (code == 0) code = TextCell(*arena, item.content, cell[3]);
        if (code == 0) code = AnsiCell(*arena, item.title, cell[4]);
        if (code == 0) code = TextCell(*arena, item.infocode, cell[5]);
        if (code == 0) code = AnsiCell(*arena, item.medianame, cell[6]);
        if (code == 0) code = TextCell(*arena, item.url, cell[7]);
        if (code != 0) return code;
    }
    *out = record;
    arena.release();  // releasedata frees it through the record
    return TK_SUCCESS;
}

int DecodeNewsDocument(int received, const std::string& text, bool isQuery, const char* requestName,
                       _tagTKDATA** out) {
    // A failure from the request itself is passed on unchanged, and the text is not looked at.
    if (received != TK_SUCCESS) return received;
    Json::Value root;
    if (!ReadJsonText(text, root) || !root.isObject()) {
        LogError("%s string is not json, parse fail, sData:%s\n", requestName, text.c_str());
        return TK_ERR_PARSE_DATA;
    }
    // asInt throws on a text, so "code":"200" in quotes ends as a parse error, not as success.
    try {
        if (isQuery) {
            // An answer without "code" counts as 0 and is refused like any other value but 200.
            // Only 201 has a result code of its own.
            const int code = root.isMember("code") ? root["code"].asInt() : 0;
            if (code != 200) {
                LogError("%s fail, errcode:%d\n", requestName, code);
                return code == 201 ? TK_ERR_INFO_DATA_TOO_LARGE : TK_ERR_INFO_NO_DATA;
            }
        }
        // The count is tested for zero and not used again; the rows come from the objects in
        // "record". A count of 5 with three objects gives three rows.
        const int count = root.isMember("count") ? root["count"].asInt() : 0;
        if (count == 0) {
            LogError("%s fail, ncount:%d\n", requestName, 0);
            return TK_ERR_NO_DATA;
        }
    } catch (const Json::Exception&) {  // a member of the wrong kind
        LogError("query invacct json parse error!\n");
        return TK_ERR_PARSE_DATA;
    }
    std::vector<NewsRecord> records;
    const Json::Value& list = root["record"];
    if (list.isArray()) {
        for (const Json::Value& element : list) {
            // One bad element is logged and skipped, and the others still make a table.
            if (!element.isObject()) {
                LogError("%s json error %s\n", requestName, WriteCompactJson(element, NonAscii::Escaped).c_str());
                continue;
            }
            NewsRecord record;
            record.datetime = TextMember(element, "datetime");
            record.eitime = TextMember(element, "eitime");
            record.infocode = TextMember(element, "infoCode");
            record.medianame = TextMember(element, "medianame");
            record.content = TextMember(element, "content");
            // `content` has to be read before this line, as it decides which member holds the
            // code.
            record.code = TextMember(element, record.content == kSectorNewsType ? "menuId" : "secuVarietyCode");
            record.title = TextMember(element, "title");
            record.url = TextMember(element, "url");
            records.push_back(std::move(record));
        }
    }
    // Reached with nothing when "record" is missing, is no array or holds no object, even if the
    // count was not zero.
    if (records.empty()) return TK_ERR_NO_DATA;
    return RecordsToTable(records, out);
}

}  // namespace tavrin
