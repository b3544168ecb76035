#pragma once
// The real-time indicator catalogues: field names as callers write them, the servers' 16-bit field
// ids, the wire type of each field's values and the message type (group) that carries it.
// CIndicatorMgr serves csq (150 rows), CChqIndicatorMgr serves chq (17 rows). Both are built once
// and then only read, by any thread, without a lock.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavrin {

struct indicatorinfo {
    int16_t fieldId = 0;  // negative: computed by the client
    int32_t valueType = 1;  // wire cell type: 3 int32, 4 int64, 5 float, 6 double, 7 text
    int32_t pushType = 0;   // 16064, 16091 or 16094
    std::string code;
    std::string label;  // display label, UTF-8
};

// Ids of the fields that the client computes.
constexpr int16_t kChangeId = -1;
constexpr int16_t kPctChangeId = -2;
constexpr int16_t kInVolumeId = -3;
constexpr int16_t kTradeStatusId = -100;
constexpr int16_t kTimeFieldId = 8103;

class CIndicatorMgr {
public:
    CIndicatorMgr() { Build(); }
    void Build();
    // "now , Volume,,pctchange" -> names NOW, VOLUME, PCTCHANGE and their ids; false at the first
    // name the catalogue lacks. Repeated names are kept.
    bool ParseIndicatorList(const std::string& text, std::vector<std::string>& names,
                            std::vector<int16_t>& ids) const;
    bool GetValueType(int16_t id, int32_t& type) const;
    const indicatorinfo* Find(int16_t id) const;
    bool HasFullDepthField(const std::vector<int16_t>& ids) const { return AnyIn(fullDepth_, ids); }
    bool HasDeepDepthField(const std::vector<int16_t>& ids) const { return AnyIn(deepDepth_, ids); }
    bool HasMidDepthField(const std::vector<int16_t>& ids) const { return AnyIn(midDepth_, ids); }
    // The group of the request into `type` (preset by the caller). True is an error: fields of two
    // groups, or TIME with DDX fields. TIME alone leaves `type` as it was and is no error.
    bool SelectPushType(const std::vector<int16_t>& ids, int32_t& type) const;
    const std::vector<indicatorinfo>& Rows() const { return rows_; }
    void Clear();

private:
    static bool AnyIn(const std::set<int16_t>& set, const std::vector<int16_t>& ids);

    std::vector<indicatorinfo> rows_;
    std::map<int16_t, size_t> byId_;  // first row of an id
    std::map<std::string, int16_t> byName_;
    std::set<int16_t> fullDepth_, deepDepth_, midDepth_;
};

class CChqIndicatorMgr {
public:
    CChqIndicatorMgr() { Build(); }
    void Build();
    bool ParseIndicatorList(const std::string& text, std::vector<std::string>& names,
                            std::vector<int16_t>& ids) const;
    bool GetValueType(int16_t id, int32_t& type) const;
    const indicatorinfo* Find(int16_t id) const;
    void Clear();

private:
    std::vector<indicatorinfo> rows_;
    std::map<int16_t, size_t> byId_;
    std::map<std::string, int16_t> byName_;
};

// The process-wide catalogues, built on first use (the bootstrap builds them at load).
const CIndicatorMgr& GetIndicatorMgr();
const CChqIndicatorMgr& GetChqIndicatorMgr();

// Upper case with every blank removed: the form in which field lists are parsed.
std::string NormalizeFieldList(const std::string& text);

}  // namespace tavrin
