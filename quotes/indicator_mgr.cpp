/*
 * Holds the two field catalogues, csq and chq, as fixed tables and answers lookups on them by name
 * and by id. Build copies a table into rows and two maps; parsing turns a caller's field list into
 * names and ids through the name map, while type lookups go from id to row index to row. The csq
 * catalogue also derives sets of order book ids by level and decides whether the fields of one
 * call belong to the same push group. Lookups only read, so they depend on a Build having run and
 * return nothing after Clear.
 */
#include "quotes/indicator_mgr.h"

#include <cctype>

#include "quotes/quote_frames.h"

namespace tavrin {
namespace {

struct Row {
    // Negative ids are fields with no wire id of their own, such as CHANGE at -1: the snapshot
    // request sends only ids above 0 and puts source fields in their place.
    int16_t id;
    int32_t valueType;
    // The group that delivers the field. SelectPushType compares it, since the fields of one call
    // have to share a group.
    int32_t pushType;
    const char* code;
    const char* label;
};

// The csq catalogue in its fixed row order; AVERAGEPRICE is listed twice on purpose, and 8060 and
// 7001 serve two names each (the id map keeps the first row).
const Row kCsqRows[] = {
    {8044, 5, 16064, "PRECLOSE", "前收盘价"},
    {8042, 5, 16064, "OPEN", ""},
    {8028, 5, 16064, "HIGH", ""},
    {8040, 5, 16064, "LOW", ""},
    {8002, 5, 16064, "NOW", "最新价"},
    {8060, 5, 16064, "BLOCKAVEPRICE", ""},
    {8024, 6, 16064, "AMOUNT", ""},
    {8006, 4, 16064, "VOLUME", "成交量"},
    {8023, 5, 16064, "TURN", ""},
    {8046, 5, 16064, "AMPLITUDE", ""},
    {8007, 3, 16064, "ROUNDLOT", ""},
    {8047, 5, 16064, "VOLUMERATIO", ""},
    {8048, 5, 16064, "COMMISSIONRATIO", ""},
    {8049, 5, 16064, "COMMISSIONDIFF", ""},
    {8081, 6, 16064, "CIRCULATIONMV", ""},
    {8070, 6, 16064, "MV", ""},
    {8264, 5, 16064, "CLEAR", ""},
    {8265, 5, 16064, "PRECLEAR", ""},
    {8008, 5, 16064, "BUYPRICE1", "买一价"},
    {8011, 5, 16064, "BUYPRICE2", ""},
    {8012, 5, 16064, "BUYPRICE3", ""},
    {8013, 5, 16064, "BUYPRICE4", ""},
    {8014, 5, 16064, "BUYPRICE5", ""},
    {8015, 5, 16064, "BUYPRICE6", ""},
    {8016, 5, 16064, "BUYPRICE7", ""},
    {8017, 5, 16064, "BUYPRICE8", ""},
    {8018, 5, 16064, "BUYPRICE9", ""},
    {8019, 5, 16064, "BUYPRICE10", ""},
    {8063, 3, 16064, "BUYVOLUME1", ""},
    {8071, 3, 16064, "BUYVOLUME2", ""},
    {8072, 3, 16064, "BUYVOLUME3", ""},
    {8073, 3, 16064, "BUYVOLUME4", ""},
    {8074, 3, 16064, "BUYVOLUME5", ""},
    {8075, 3, 16064, "BUYVOLUME6", ""},
    {8076, 3, 16064, "BUYVOLUME7", ""},
    {8077, 3, 16064, "BUYVOLUME8", ""},
    {8078, 3, 16064, "BUYVOLUME9", ""},
    {8079, 3, 16064, "BUYVOLUME10", ""},
    {8020, 5, 16064, "SELLPRICE1", ""},
    {8031, 5, 16064, "SELLPRICE2", ""},
    {8032, 5, 16064, "SELLPRICE3", ""},
    {8033, 5, 16064, "SELLPRICE4", ""},
    {8034, 5, 16064, "SELLPRICE5", ""},
    {8035, 5, 16064, "SELLPRICE6", ""},
    {8036, 5, 16064, "SELLPRICE7", ""},
    {8037, 5, 16064, "SELLPRICE8", ""},
    {8038, 5, 16064, "SELLPRICE9", ""},
    {8039, 5, 16064, "SELLPRICE10", ""},
    {8064, 3, 16064, "SELLVOLUME1", ""},
    {8091, 3, 16064, "SELLVOLUME2", ""},
    {8092, 3, 16064, "SELLVOLUME3", ""},
    {8093, 3, 16064, "SELLVOLUME4", ""},
    {8094, 3, 16064, "SELLVOLUME5", ""},
    {8095, 3, 16064, "SELLVOLUME6", ""},
    {8096, 3, 16064, "SELLVOLUME7", ""},
    {8097, 3, 16064, "SELLVOLUME8", ""},
    {8098, 3, 16064, "SELLVOLUME9", ""},
    {8099, 3, 16064, "SELLVOLUME10", "卖十量"},
    {7073, 5, 16064, "BONDYTMNOW", ""},
    {7074, 5, 16064, "BONDYTMBP", ""},
    {7075, 5, 16064, "BONDYTMNOWW", ""},
    {7076, 5, 16064, "BONDYTMBPW", ""},
    {7058, 5, 16064, "BONDYTMOPEN", ""},
    {7059, 5, 16064, "BONDYTMHIGH", ""},
    {7080, 5, 16064, "BONDYTMLOW", ""},
    {7081, 7, 16064, "BONDTYPE", ""},
    {7082, 7, 16064, "INTTYPE", ""},
    {8001, 7, 16064, "NAME", ""},
    {8103, 3, 16064, "TIME", "交易时间"},
    {9308, 5, 16064, "EPSTTM", ""},
    {8065, 5, 16064, "SPREAD", ""},
    {7509, 5, 16064, "DELTA", ""},
    {7510, 5, 16064, "GAMMA", ""},
    {7511, 5, 16064, "VEGA", ""},
    {7512, 5, 16064, "THETA", ""},
    {7513, 5, 16064, "RHO", ""},
    {7514, 5, 16064, "VOLA20", ""},
    {7515, 5, 16064, "VOLA60", ""},
    {7516, 5, 16064, "VOLA120", ""},
    {7517, 5, 16064, "VOLA250", ""},
    {8273, 5, 16064, "HIGHLIMIT", ""},
    {8274, 5, 16064, "LOWLIMIT", ""},
    {8275, 4, 16064, "CAPITALFLOW", ""},
    {8061, 3, 16064, "OUTVOLUME", ""},
    {8112, 5, 16064, "SPEED", ""},
    {8263, 3, 16064, "OPENINTEREST", ""},
    {8051, 5, 16064, "IOPV", ""},
    {7503, 5, 16064, "IMPLIEDVOLATILITY", ""},
    {8060, 5, 16064, "AVERAGEPRICE", ""},
    {7001, 3, 16064, "DATE", ""},
    {8206, 4, 16064, "CLOSEDVOLUME", ""},
    {8324, 6, 16064, "CLOSEDAMOUNT", ""},
    {8203, 3, 16064, "CLOSEDTIME", ""},
    {7010, 5, 16064, "BESTBIDPRICE", ""},
    {7011, 4, 16064, "BESTBIDAMOUNT", ""},
    {7012, 5, 16064, "BESTASKPRICE", ""},
    {7013, 4, 16064, "BESTASKAMOUNT", ""},
    {7014, 7, 16064, "BID", ""},
    {7015, 7, 16064, "ASK", ""},
    {8276, 3, 16064, "MSTIME", ""},
    {7071, 5, 16064, "BONDVALUE", ""},
    {7055, 5, 16064, "BONDARBITRAGESPACE", ""},
    {7054, 5, 16064, "BONDCONVERSIONPREMIUM", ""},
    {7056, 5, 16064, "BONDPREMIUMRATE", ""},
    {7057, 5, 16064, "BONDPBPPREMIUMRATE", ""},
    {7026, 5, 16064, "BONDAI", ""},
    {7005, 5, 16064, "BONDNEWRATE", ""},
    {7006, 5, 16064, "BONDBONDPERIOD", ""},
    {7043, 5, 16064, "BONDTOMRTYYEAR", ""},
    {7001, 3, 16064, "BONDDATE", ""},
    {7022, 5, 16064, "BONDDURATION", ""},
    {7023, 5, 16064, "BONDMDURATION", ""},
    {7024, 5, 16064, "BONDCONVEXITY", ""},
    {7025, 5, 16064, "BONDBASISVALUE", ""},
    {8060, 5, 16064, "AVERAGEPRICE", ""},
    {7072, 5, 16064, "AVGCHANGE", ""},
    {7085, 5, 16064, "YTC_YTP", ""},
    {7050, 5, 16064, "BONDSTOCKPRICE", ""},
    {7069, 5, 16064, "BONDSWAPPRICE", ""},
    {7053, 5, 16064, "BONDSWAPVALUE", ""},
    {7070, 5, 16064, "BONDSWAPRATE", ""},
    {8133, 4, 16064, "PURCHASES", ""},
    {8134, 4, 16064, "FLOW", ""},
    {8137, 4, 16064, "QUOTA", ""},
    {-1, 5, 16064, "CHANGE", "涨跌"},
    {-2, 5, 16064, "PCTCHANGE", "涨跌幅"},
    {-3, 3, 16064, "INVOLUME", ""},
    {-100, 3, 16064, "TRADESTATUS", "交易状态"},
    {9008, 4, 16091, "SUPINFLOW", "超大单流入"},
    {9009, 4, 16091, "SUPOUTFLOW", ""},
    {9006, 4, 16091, "BIGINFLOW", ""},
    {9007, 4, 16091, "BIGOUTFLOW", ""},
    {9004, 4, 16091, "MIDINFLOW", ""},
    {9005, 4, 16091, "MIDOUTFLOW", ""},
    {9002, 4, 16091, "SMINFLOW", ""},
    {9003, 4, 16091, "SMOUTFLOW", ""},
    {9101, 5, 16094, "DDX", "当日DDX"},
    {9102, 5, 16094, "DDY", ""},
    {9103, 5, 16094, "DDZ", ""},
    {9104, 5, 16094, "DDX5", ""},
    {9105, 5, 16094, "DDY5", ""},
    {9106, 5, 16094, "DDX10", ""},
    {9107, 5, 16094, "DDY10", ""},
    {9108, 3, 16094, "DDXREDDAYS", ""},
    {9109, 3, 16094, "DDXREDDAYS5", ""},
    {9110, 3, 16094, "DDXREDDAYS10", ""},
    {9111, 5, 16094, "BUYRATIO3", ""},
    {9112, 5, 16094, "SELLRATIO3", ""},
    {9113, 5, 16094, "BUYRATIO2", ""},
    {9114, 5, 16094, "SELLRATIO2", ""},
};

// Kept apart from the csq table because the same name can mean another id: TIME is 8551 here and
// 8103 there, IOPV 8550 against 8051. Both catalogues therefore need their own maps.
const Row kChqRows[] = {
    {8551, 3, 16064, "TIME", "时间"},
    {8535, 4, 16064, "PDNUM", "申购笔数"},
    {8537, 6, 16064, "PAMT", ""},
    {8536, 4, 16064, "PLOTNUM", ""},
    {8541, 5, 16064, "AVRPRICE", ""},
    {8542, 6, 16064, "PPERAMT", ""},
    {8543, 5, 16064, "PPERVOL", ""},
    {8544, 5, 16064, "PAMTRATIO", ""},
    {8545, 5, 16064, "PVOLRATIO", ""},
    {8538, 4, 16064, "RDNUM", "赎回笔数"},
    {8540, 6, 16064, "RAMT", ""},
    {8539, 4, 16064, "RLOTNUM", ""},
    {8550, 5, 16064, "IOPV", "净值估值"},
    {8546, 6, 16064, "RPERAMT", ""},
    {8547, 5, 16064, "RPERVOL", ""},
    {8548, 5, 16064, "RAMTRATIO", ""},
    {8549, 5, 16064, "RVOLRATIO", ""},
};

// Taking the array by reference lets N come from the table itself, so a row added to a table needs
// no count changed elsewhere. Rebuilding from scratch makes a second Build harmless.
template <size_t N>
void Fill(const Row (&table)[N], std::vector<indicatorinfo>& rows, std::map<int16_t, size_t>& byId,
          std::map<std::string, int16_t>& byName) {
    rows.clear();
    byId.clear();
    byName.clear();
    rows.reserve(N);
    for (const Row& row : table) {
        indicatorinfo info;
        info.fieldId = row.id;
        info.valueType = row.valueType;
        info.pushType = row.pushType;
        info.code = row.code;
        info.label = row.label;
        // Must run before the push_back: rows.size() is then the index this row is about to get.
        // emplace leaves an existing key alone, so 8060 stays with BLOCKAVEPRICE when the
        // AVERAGEPRICE rows follow.
        byId.emplace(row.id, rows.size());
        // Both names of a shared id get an entry, so BLOCKAVEPRICE and AVERAGEPRICE each resolve
        // to 8060. The second AVERAGEPRICE row changes neither map but still takes a place in
        // rows.
        byName.emplace(info.code, row.id);
        // The move empties info, so it has to come after the name map has read info.code.
        rows.push_back(std::move(info));
    }
}

// Splits the normalized list at commas, then resolves each name, keeping the caller's order so
// that names[i] belongs to ids[i]. Repeats are kept: "BLOCKAVEPRICE,AVERAGEPRICE" yields 8060
// twice, which the snapshot call then rejects as a repeated indicator. A list without names
// returns true with both vectors empty.
bool Parse(const std::string& text, const std::map<std::string, int16_t>& byName, std::vector<std::string>& names,
           std::vector<int16_t>& ids) {
    names.clear();
    ids.clear();
    const std::string list = NormalizeFieldList(text);
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        // Empty items are skipped, so "NOW,,OPEN," gives just NOW and OPEN.
        if (end > start) names.emplace_back(list, start, end - start);
        // When no comma was left, end is the list's size and this steps past it, which ends the
        // loop.
        start = end + 1;
    }
    for (const std::string& name : names) {
        auto found = byName.find(name);
        // On an unknown name, names is already complete while ids holds only those resolved before
        // it; the two match only after a true return.
        if (found == byName.end()) return false;
        ids.push_back(found->second);
    }
    return true;
}

// The pointer refers into rows, so it lasts only until the next Build or Clear. For an id listed
// more than once it is the first row: 7001 gives DATE, not BONDDATE.
const indicatorinfo* FindRow(const std::vector<indicatorinfo>& rows, const std::map<int16_t, size_t>& byId,
                             int16_t id) {
    auto found = byId.find(id);
    return found == byId.end() ? nullptr : &rows[found->second];
}

}  // namespace

// Drops blanks and tabs anywhere, even inside a name, so " buy price1" becomes "BUYPRICE1". Other
// characters, line breaks included, stay and would make the name lookup fail.
std::string NormalizeFieldList(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which bytes of non-ASCII text can be where char is signed.
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
}

// Fill has to come first, as the depth sets are read from the name map it makes.
void CIndicatorMgr::Build() {
    Fill(kCsqRows, rows_, byId_, byName_);
    fullDepth_.clear();
    deepDepth_.clear();
    midDepth_.clear();
    for (const char* series : {"BUYPRICE", "SELLPRICE", "BUYVOLUME", "SELLVOLUME"}) {
        for (int level = 1; level <= 10; ++level) {
            // Ids are looked up by name because they don't run evenly: BUYPRICE1 is 8008 but
            // BUYPRICE2 is 8011. at() throws when a name is missing, so all forty price and volume
            // names must stay in the csq table.
            const int16_t id = byName_.at(std::string(series) + std::to_string(level));
            fullDepth_.insert(id);
            // Levels 6 to 10 go here and 2 to 5 in the middle set, giving 20 and 16 ids; level 1
            // is in the full set alone.
            if (level >= 6) deepDepth_.insert(id);
            if (level >= 2 && level <= 5) midDepth_.insert(id);
        }
    }
}

bool CIndicatorMgr::ParseIndicatorList(const std::string& text, std::vector<std::string>& names,
                                       std::vector<int16_t>& ids) const {
    return Parse(text, byName_, names, ids);
}

namespace {

// The wire type of a catalogue row into `type` (1 when the id is unknown); false when unknown.
bool ValueTypeOf(const indicatorinfo* row, int32_t& type) {
    type = row ? row->valueType : 1;
    return row != nullptr;
}

}  // namespace

bool CIndicatorMgr::GetValueType(int16_t id, int32_t& type) const { return ValueTypeOf(Find(id), type); }

const indicatorinfo* CIndicatorMgr::Find(int16_t id) const { return FindRow(rows_, byId_, id); }

// Returns true when the fields can't be served together, false when they can. NOW with DDX, for
// instance, compares 16064 with 16094 and returns true. The first field other than the time field
// sets `type`, and the later ones are held against it.
bool CIndicatorMgr::SelectPushType(const std::vector<int16_t>& ids, int32_t& type) const {
    bool hadTime = false;
    std::vector<int16_t> rest;
    for (int16_t id : ids) {
        if (id == kTimeFieldId) {
            hadTime = true;
        } else {
            rest.push_back(id);
        }
    }
    // `type` is left as the caller set it; the snapshot call passes in 0 and reads an unchanged 0
    // as the quote group.
    if (rest.empty()) return false;
    for (size_t i = 0; i < rest.size(); ++i) {
        const indicatorinfo* row = Find(rest[i]);
        if (i == 0) {
            if (row) type = row->pushType;
            continue;
        }
        // An id without a row is passed over here, neither matching nor conflicting.
        if (row && row->pushType != type) return true;
    }
    // The time field was kept out of the comparison because two groups accept it, quotes and
    // capital flow. With a field of another group, such as DDX, it counts as a mix.
    return hadTime && type != kQuoteFields && type != kQuoteCapitalFlow;
}

// One shared id is enough; an empty list gives false.
bool CIndicatorMgr::AnyIn(const std::set<int16_t>& set, const std::vector<int16_t>& ids) {
    for (int16_t id : ids) {
        if (set.count(id)) return true;
    }
    return false;
}

void CIndicatorMgr::Clear() {
    rows_.clear();
    byId_.clear();
    byName_.clear();
    fullDepth_.clear();
    deepDepth_.clear();
    midDepth_.clear();
}

void CChqIndicatorMgr::Build() { Fill(kChqRows, rows_, byId_, byName_); }

bool CChqIndicatorMgr::ParseIndicatorList(const std::string& text, std::vector<std::string>& names,
                                          std::vector<int16_t>& ids) const {
    return Parse(text, byName_, names, ids);
}

bool CChqIndicatorMgr::GetValueType(int16_t id, int32_t& type) const { return ValueTypeOf(Find(id), type); }

const indicatorinfo* CChqIndicatorMgr::Find(int16_t id) const { return FindRow(rows_, byId_, id); }

void CChqIndicatorMgr::Clear() {
    rows_.clear();
    byId_.clear();
    byName_.clear();
}

// The local static is constructed on the first call, and the language makes concurrent first
// callers wait for it. Being const, the shared object can't be rebuilt or cleared through this
// reference, so row pointers from its Find stay valid while it lives.
const CIndicatorMgr& GetIndicatorMgr() {
    static const CIndicatorMgr catalogue;
    return catalogue;
}

const CChqIndicatorMgr& GetChqIndicatorMgr() {
    static const CChqIndicatorMgr catalogue;
    return catalogue;
}

}  // namespace tavrin
