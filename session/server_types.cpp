/*
 * Keeps one table of server type numbers and names, from which both the name lookup and the list
 * of all types are drawn, and defines how nets are compared and a group's current net is resolved.
 */
#include "session/server_types.h"

#include <utility>

namespace tavrin {
namespace {

// Rows must stay in ascending number order: AllServerTypes copies them as they stand, without
// sorting.
constexpr std::pair<int, const char*> kServerTypeNames[] = {
    {kServerDLFW, "DLFW"},     {kServerXTFW, "XTFW"},   {kServerZBFW, "ZBFW"},     {kServerDARA, "DARA"},
    {kServerXGFW, "XGFW"},     {kServerHGZB, "HGZB"},   {kServerZURE, "ZURE"},     {kServerRNTJ, "RNTJ"},
    {kServerQHTJ, "QHTJ"},     {kServerLSFZ, "LSFZ"},   {kServerSHFZ, "SHFZ"},     {kServerZHZB, "ZHZB"},
    {kServerQXFW, "QXFW"},     {kServerSHHQ, "SHHQ"},   {kServerSHHQWP, "SHHQWP"}, {kServerLBXY, "LBXY"},
    {kServerVEDI, "VEDI"},     {kServerJJGZMB, "JJGZMB"}, {kServerXDLFW, "XDLFW"}, {kServerBBFW, "BBFW"},
    {kServerJJTJ, "JJTJ"},     {kServerZXGFW, "ZXGFW"}, {kServerHLSFZ, "HLSFZ"},   {kServerHQXFW, "HQXFW"},
    {kServerCSDIN, "CSDIN"},
};

}  // namespace

const char* ServerTypeName(int type) {
    for (const auto& row : kServerTypeNames) {
        if (row.first == type) return row.second;
    }
    return "None";
}

const std::vector<int>& AllServerTypes() {
    // Built from the table on the first call, once even when several threads arrive together;
    // later calls return the same vector.
    static const std::vector<int> types = [] {
        std::vector<int> all;
        for (const auto& row : kServerTypeNames) all.push_back(row.first);
        return all;
    }();
    return types;
}

bool servernetinfo::operator==(const servernetinfo& other) const {
    return Type == other.Type && Name == other.Name && Host == other.Host && Port == other.Port &&
           URL == other.URL && InnerHost == other.InnerHost && InnerPort == other.InnerPort &&
           InnerURL == other.InnerURL && HttpURL1 == other.HttpURL1 && HttpURL2 == other.HttpURL2 &&
           HttpURL3 == other.HttpURL3;
}

size_t servernetgroup::CurrentIndex() const {
    // With three nets, CurrentNet 2 gives 2, while 3 or -1 gives 0. Empty Nets also gives 0, which
    // then indexes nothing.
    return CurrentNet >= 0 && static_cast<size_t>(CurrentNet) < Nets.size() ? static_cast<size_t>(CurrentNet) : 0;
}

}  // namespace tavrin
