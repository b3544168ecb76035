/*
 * Keeps the server nets grouped by type, with one current net per group, together with the
 * configuration tables that other code queries by security type. A reload saves the current nets,
 * reads them back as the remembered ones, reads and parses a document, builds groups from both,
 * applies them, and saves again. Between reloads, reported request and link failures move a group
 * to its next net. Groups, tables, paths and switches are guarded by lock_; parsedLock_ and
 * signLock_ guard the remembered parse results and the file sum, so parsing and hashing do not
 * hold up the queries.
 */
#include "session/server_list_mgr.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

#include "core/http_client.h"
#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "core/md5.h"
#include "core/settings.h"
#include "core/text_helpers.h"
#include "interface/TavrinAPI.h"
#include "session/server_files.h"

namespace tavrin {
namespace {

// Uses find because operator[] would insert a missing key and cannot be called on a const map. A
// missing key gives the value-initialised result, 0 for an int. The caller holds the lock that
// guards the map.
template <typename Map>
typename Map::mapped_type FindOrZero(const Map& map, int key) {
    auto it = map.find(key);
    return it == map.end() ? typename Map::mapped_type() : it->second;
}

// Applies to requests counted in the group itself; links take their limit from their row in the
// table below.
constexpr int kFailuresBeforeSwitch = 3;

// Which failures of a link count towards moving its server type on, and after how many in a row.
struct LinkFailureRow {
    LinkFamily family;
    int firstCode, lastCode;  // the counted range
    int alsoCounted;          // one more code counted (0: none)
    // The run length is kept by the caller and passed to CountLinkFailure, so each link can have
    // its own.
    int threshold;
};
// One row per family: CountLinkFailure stops at the first row that matches, so a second row for a
// family would have no effect. A family without a row does not cause a switch.
constexpr LinkFailureRow kLinkFailureRows[] = {
    {LinkFamily::Quotes, TK_ERR_NETWORK, TK_ERR_QUOTE_RECONNECT_FAIL, 0, 3},
    {LinkFamily::FundQuotes, TK_ERR_NETWORK, TK_ERR_NET_RECV_TIMEOUT, TK_ERR_CHQ_RECONNECT_FAIL, 3},
    {LinkFamily::Intraday, TK_ERR_NETWORK, TK_ERR_QUOTE_RECONNECT_FAIL, 0, 3},
    {LinkFamily::News, TK_ERR_NET, TK_ERR_NET_RECV_TIMEOUT, 0, 3},
    {LinkFamily::KeepAlive, TK_ERR_NETWORK, TK_ERR_NET_RECV_TIMEOUT, 0, 3},
};

// Depends on the numeric order of the error codes, both ends included; a new code placed between
// them counts as a network failure too.
bool IsNetworkFailure(int code) { return code >= TK_ERR_NETWORK && code <= TK_ERR_QUOTE_RECONNECT_FAIL; }

// Moves a group of more than one net to its next net and logs it, the line starting with `reason`.
void MoveToNextNet(servernetgroup& group, int type, const char* reason) {
    const size_t current = group.CurrentIndex();
    // Wraps at the end of the list: three nets go 0, 1, 2 and then 0 again. Backup nets get no
    // special treatment here, so rotation reaches them in list order.
    const size_t next = current + 1 < group.Nets.size() ? current + 1 : 0;
    group.CurrentNet = static_cast<int>(next);
    LogInfo(
        "%sServerType:%d has %d nets, next request will switchover from net %d to "
        "net %d.\n",
        reason, type, static_cast<int>(group.Nets.size()), group.Nets[current].Net, group.Nets[next].Net);
}

// Tests for any entry of that name, a directory included; any failure of stat reads as absent.
bool FileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

}  // namespace

CServerListMgr& GetServerListMgr() {
    // Never destructed: objects torn down at exit may still ask it for the data folder.
    // DestroyServerListMgr only saves the current nets.
    return LastingInstance<CServerListMgr>(DestroyServerListMgr);
}

// Before a server list has been applied there are no groups, and the write returns without
// touching the disk.
void DestroyServerListMgr() { GetServerListMgr().WriteServerSelect(); }

// The folder and the check address are set here so that both are usable before any document is
// read. The address stays until a document brings a non-empty CheckUrl.
CServerListMgr::CServerListMgr() {
    SetServerListPath(kDefaultDataFolder);
    checkUrl_ = "http://" + GetSetting(Setting::UpdateHost) + kUpdateSitePath;
}

CServerListMgr::~CServerListMgr() { WriteServerSelect(); }

// ---- Data folder and paths ----------------------------------------------------------------------

void CServerListMgr::SetServerListPath(const char* folder) {
    CriticalSectionGuard guard(lock_);
    // Null keeps the folder in force, whereas an empty string goes back to the default folder.
    if (folder == nullptr) return;
    std::string dir(folder);
    for (char& c : dir) {
        // With one kind of separator the test for a final slash below needs a single comparison:
        // "C:\data" becomes "C:/data" and then "C:/data/".
        if (c == '\\') c = '/';
    }
    if (dir.empty()) {
        dir = kDefaultDataFolder;
    } else if (dir.back() != '/') {
        dir += '/';
    }
    // File names are appended to the folder without a separator here and in the select-file
    // methods, which is why it has to end in a slash. The two file paths are derived again with
    // it, under the same hold of the lock.
    serverListDir_ = dir;
    serverListFile_ = dir + kServerListFileName;
    configFile_ = dir + kConfigFileName;
}

std::string CServerListMgr::GetServerListPath() const {
    CriticalSectionGuard guard(lock_);
    return serverListDir_;
}

std::string CServerListMgr::GetServerListFilePath() const {
    CriticalSectionGuard guard(lock_);
    return serverListFile_;
}

std::string CServerListMgr::GetConfigFilePath() const {
    CriticalSectionGuard guard(lock_);
    return configFile_;
}

std::string CServerListMgr::GetCheckUrl() const {
    CriticalSectionGuard guard(lock_);
    return checkUrl_;
}

// Gives the MD5 sum of the configuration file as it is on disk, not of the document in force. The
// sum is remembered with the bytes it was made from, and "xxx" stands for a file that cannot be
// hashed.
std::string CServerListMgr::GetConfigFileSign() const {
    const std::string path = GetConfigFilePath();
    FileSnapshots::Bytes bytes = ReadKeptFile(path);
    // Md5Hex is given its length as an int, so larger files, like those the snapshots cannot
    // deliver, are hashed from the path instead.
    if (!bytes || bytes->size() > static_cast<size_t>(INT_MAX)) {
        const std::string sign = Md5FileHex(path);
        return sign.empty() ? std::string("xxx") : sign;
    }
    std::lock_guard<std::mutex> guard(signLock_);
    // The same snapshot is the same bytes: nothing to compare.
    if (signHex_.empty() || (bytes != signedBytes_ && *bytes != *signedBytes_)) {
        signHex_ = Md5Hex(bytes->data(), static_cast<int>(bytes->size()));
        signedBytes_ = std::move(bytes);
    }
    return signHex_;
}

// ---- Server list --------------------------------------------------------------------------------

std::string CServerListMgr::GetServerTypeName(int type) { return ServerTypeName(type); }

int CServerListMgr::GetNetCount(int type) const {
    CriticalSectionGuard guard(lock_);
    auto it = serverGroups_.find(type);
    return it == serverGroups_.end() ? 0 : static_cast<int>(it->second.Nets.size());
}

// Returns a copy, so later switches and reloads do not show in it; a choice made from it goes back
// through SelectNets, which looks the nets up again.
std::map<int, servernetgroup> CServerListMgr::GetServerGroups() const {
    CriticalSectionGuard guard(lock_);
    return serverGroups_;
}

// Leaves `group` untouched when the type is unknown.
bool CServerListMgr::GetServerGroup(int type, servernetgroup& group) const {
    CriticalSectionGuard guard(lock_);
    auto it = serverGroups_.find(type);
    if (it == serverGroups_.end()) return false;
    group = it->second;
    return true;
}

// These are the nets from the last read of the select file. Switches made since then show in the
// groups, not here.
std::map<int, int> CServerListMgr::GetServerSelect() const {
    CriticalSectionGuard guard(lock_);
    return serverSelect_;
}

int CServerListMgr::GetServerListVersion() const {
    CriticalSectionGuard guard(lock_);
    return serverListVersion_;
}

// ---- Rotation -----------------------------------------------------------------------------------

void CServerListMgr::SwitchToNet(int type, int net) {
    CriticalSectionGuard guard(lock_);
    auto found = serverGroups_.find(type);
    if (found == serverGroups_.end()) return;
    servernetgroup& group = found->second;
    // The run of failures ends even if the wanted net turns out not to be in the group; the
    // current net then stays.
    group.FailureCount = 0;
    for (size_t i = 0; i < group.Nets.size(); ++i) {
        // If several nets of the group carry the number, the first in list order is taken.
        if (group.Nets[i].Net != net) continue;
        group.CurrentNet = static_cast<int>(i);
        LogInfo("ServerType:%d switch to net:%d.\n", type, net);
        return;
    }
}

void CServerListMgr::SwitchToNextNet(int type) {
    CriticalSectionGuard guard(lock_);
    auto found = serverGroups_.find(type);
    if (found == serverGroups_.end()) return;
    // Cleared for a group with a single net as well, although such a group has nowhere to move.
    found->second.FailureCount = 0;
    if (found->second.Nets.size() > 1) MoveToNextNet(found->second, type, "");
}

// Counts failures in a row per server type. Two network failures, a success and another failure
// leave the count at 1; with a failure of another kind in place of the success, the last one is
// the third and switches the net.
void CServerListMgr::CountRequestFailure(int type, int code) {
    const bool success = code == TK_SUCCESS;
    if (!success && !IsNetworkFailure(code)) return;

    CriticalSectionGuard guard(lock_);
    auto found = serverGroups_.find(type);
    // A group with one net is not counted at all, so it cannot reach the limit.
    if (found == serverGroups_.end() || found->second.Nets.size() <= 1) return;
    servernetgroup& group = found->second;
    if (success) {
        group.FailureCount = 0;
        return;
    }
    if (++group.FailureCount < kFailuresBeforeSwitch) return;
    // The next net starts with a full allowance of failures; otherwise its first failure would
    // move the group on at once.
    group.FailureCount = 0;
    MoveToNextNet(group, type, "Continue fail 3 times, ");
}

// The run in `inARow` belongs to the caller, who has to zero it when the link succeeds: a code
// that is not counted, success included, leaves it unchanged here. No lock is taken, since
// SwitchToNextNet takes it.
void CServerListMgr::CountLinkFailure(LinkFamily family, int type, int code, int& inARow) {
    for (const LinkFailureRow& row : kLinkFailureRows) {
        if (row.family != family) continue;
        // Since 0 in alsoCounted means no extra code, a code of 0 has to be kept from matching it,
        // or success would count as a failure in most rows.
        const bool counted = (code >= row.firstCode && code <= row.lastCode) || (code != 0 && code == row.alsoCounted);
        // The increment runs only for a counted code. With a threshold of 3, the first two leave
        // here with 1 and 2, and the third goes on to the switch.
        if (!counted || ++inARow < row.threshold) return;
        inARow = 0;
        SwitchToNextNet(type);
        return;
    }
}

void CServerListMgr::SelectNets(const std::map<int, int>& netByType) {
    // The list may have been replaced since the choice was made: look type and net up afresh.
    CriticalSectionGuard guard(lock_);
    // A type or net number that is no longer in the list is passed over silently and that group
    // keeps its current net. Unlike SwitchToNet, this leaves the failure count alone.
    for (const auto& [type, net] : netByType) {
        auto group = serverGroups_.find(type);
        if (group == serverGroups_.end()) continue;
        auto& nets = group->second.Nets;
        for (size_t i = 0; i < nets.size(); ++i) {
            if (nets[i].Net == net) {
                group->second.CurrentNet = static_cast<int>(i);
                break;
            }
        }
    }
}

// ---- Address selection --------------------------------------------------------------------------

void CServerListMgr::SetUseInnerNet(bool useInnerNet) {
    CriticalSectionGuard guard(lock_);
    useInnerNet_ = useInnerNet;
}

bool CServerListMgr::GetUseInnerNet() const {
    CriticalSectionGuard guard(lock_);
    return useInnerNet_;
}

void CServerListMgr::SetUseHttp(int useHttp) {
    CriticalSectionGuard guard(lock_);
    useHttp_ = useHttp;
}

int CServerListMgr::GetUseHttp() const {
    CriticalSectionGuard guard(lock_);
    return useHttp_;
}

void CServerListMgr::SetUseProxy(int proxyId) {
    CriticalSectionGuard guard(lock_);
    useProxy_ = proxyId;
}

int CServerListMgr::GetUseProxy() const {
    CriticalSectionGuard guard(lock_);
    return useProxy_;
}

// Copies the entry out, because a reload may replace the whole proxy list once the lock is
// released. `proxy` is untouched when the id is unknown.
bool CServerListMgr::FindProxy(int proxyId, proxyinfo& proxy) const {
    CriticalSectionGuard guard(lock_);
    auto it = tables_.proxyList.find(proxyId);
    if (it == tables_.proxyList.end()) return false;
    proxy = it->second;
    return true;
}

std::map<int, proxyinfo> CServerListMgr::GetProxyList() const {
    CriticalSectionGuard guard(lock_);
    return tables_.proxyList;
}

// ---- Configuration values -----------------------------------------------------------------------

int CServerListMgr::GetCheckSecond() const { return Locked(tables_.checkSecond); }
int CServerListMgr::GetCsqHeartSecond() const { return Locked(tables_.csqHeartSecond); }
int CServerListMgr::GetSnapshotFrequence() const { return Locked(tables_.snapshotFrequence); }
int CServerListMgr::GetCsqLoginFrequence() const { return Locked(tables_.csqLoginFrequence); }
int CServerListMgr::GetBlockcodeLimit() const { return Locked(tables_.blockcodeLimit); }
int CServerListMgr::GetBlockcodeIndicatorLimit() const { return Locked(tables_.blockcodeIndicatorLimit); }
int CServerListMgr::GetChqSubsribeMaxCount() const { return Locked(tables_.chqSubsribeMaxCount); }
bool CServerListMgr::IsConfigLoaded() const { return Locked(configLoaded_); }
std::set<int> CServerListMgr::GetTradeStatusSupportTypes() const { return Locked(tables_.tradeStatusSupportType); }
std::set<int> CServerListMgr::GetChqSupportTypes() const { return Locked(tables_.chqSupportType); }
std::set<int> CServerListMgr::GetGangGuTypes() const { return Locked(tables_.gangGuType); }
std::set<int> CServerListMgr::GetHuShenTypes() const { return Locked(tables_.huShenType); }
std::set<int> CServerListMgr::GetZhongJinSuoTypes() const { return Locked(tables_.zhongJinSuoType); }
// Differs from the three getters before it: those follow the latest document even where its set is
// empty, while these sets keep their last non-empty content.
CodeTypeSets CServerListMgr::GetCodeTypeSets() const { return Locked(tables_.codeTypeSets); }

void CServerListMgr::GetJjgzSupportTypes(std::set<int>& types) const {
    CriticalSectionGuard guard(lock_);
    types = tables_.jjgzSupportType;
}

bool CServerListMgr::IsSupportType(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return tables_.isSupport.count(securityType) != 0;
}

bool CServerListMgr::IsCstPanhouType(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return tables_.cstpanhou.count(securityType) != 0;
}

bool CServerListMgr::IsSecurityIdConvertType(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return tables_.securityIdConvetType.count(securityType) != 0;
}

bool CServerListMgr::IsTradeStatusSupportType(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return tables_.tradeStatusSupportType.count(securityType) != 0;
}

bool CServerListMgr::IsChqSupportType(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return tables_.chqSupportType.count(securityType) != 0;
}

// A type mapped to 0 and a type without an entry look the same to the caller; this holds for the
// other lookups through FindOrZero too.
int CServerListMgr::FindStockIndexByType(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return FindOrZero(tables_.stockIndexByType, securityType);
}

int CServerListMgr::FindMarketIndexByType(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return FindOrZero(tables_.marketIndexByType, securityType);
}

// Searches the mapped values, not the types. The value 1 is left out of this set when the document
// is parsed, so it is not found even if a type maps to it.
bool CServerListMgr::HasMarketIndex(int value) const {
    CriticalSectionGuard guard(lock_);
    return tables_.marketIndexValues.count(value) != 0;
}

int CServerListMgr::FindSpecialType(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return FindOrZero(tables_.specialType, securityType);
}

int CServerListMgr::FindRightOptype(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return FindOrZero(tables_.rightOptype, securityType);
}

// Both outputs are written on a miss as well, as 0, so the caller does not keep values from an
// earlier call.
bool CServerListMgr::FindVestraInterfaceType(int securityType, int& value, int& maxCount) const {
    CriticalSectionGuard guard(lock_);
    auto it = tables_.vestraInterfaceType.find(securityType);
    value = it == tables_.vestraInterfaceType.end() ? 0 : it->second.first;
    maxCount = it == tables_.vestraInterfaceType.end() ? 0 : it->second.second;
    return it != tables_.vestraInterfaceType.end();
}

// The result is needed to tell a prefix with index 0 from an unknown one, which also gives 0.
bool CServerListMgr::FindCsqPrefixIndex(const std::string& prefix, int& index) const {
    CriticalSectionGuard guard(lock_);
    auto it = tables_.csqPrefixIndex.find(prefix);
    index = it == tables_.csqPrefixIndex.end() ? 0 : it->second;
    return it != tables_.csqPrefixIndex.end();
}

// ---- Files and the update site ------------------------------------------------------------------

int CServerListMgr::ReloadServerList() {
    if (IsConfigLoaded()) return 0;  // the configuration file is the only source from then on
    // Save the nets that failover moved since the last write; the new document starts from them.
    std::string held = WriteSelectFile(std::string());
    // Has to come before the parse, which chooses each group's current net from what is read here.
    // The result is ignored: a bad select file costs only the remembered nets, not the reload.
    ReadSelectFile(held);
    DocumentText text;
    int code = LoadServerListFile(text);
    // Leaving here, or after a failed parse, keeps the groups and tables of the previous document
    // in use.
    if (code != 0) return code;
    code = ParseConfigJson(text);
    if (code != 0) return code;
    // Records the nets that the new document really gave, which differ from the remembered ones
    // where a net has disappeared. `held` lets the write be skipped if nothing changed.
    WriteSelectFile(held);
    return 0;
}

// Takes the same steps as ReloadServerList but may be repeated after a configuration has been
// loaded. Once its file has been read, ReloadServerList does nothing more, even if the text was
// then refused.
int CServerListMgr::ReloadConfig() {
    std::string held = WriteSelectFile(std::string());
    ReadSelectFile(held);
    DocumentText text;
    int code = LoadConfigFile(text);
    if (code != 0) return code;
    code = ParseConfigJson(text);
    if (code != 0) return code;
    LogDebug("Config.e load success.\n");
    WriteSelectFile(held);
    return 0;
}

// True means that a newer server list has been downloaded to the data folder, not that it is in
// use: the caller still has to reload it, and the version compared here changes only then.
bool CServerListMgr::CheckServerListVersion() {
    const std::string folderUrl = GetCheckUrl();
    std::string text;
    // An error page can arrive as a successful answer, so the text is searched for the
    // page-not-found words as well.
    if (HttpGet(GetHttpClient(), (folderUrl + "version.txt").c_str(), text) != 0 || text.empty() ||
        text.find(kPageNotFoundGbk) != std::string::npos) {
        return false;
    }
    int version = 0;
    if (!ParseVersionText(text, version)) {
        LogError("version is not a digit :%s\n", text.c_str());
        return false;
    }
    // The number is copied so that the lock is not held during the download.
    int inUse = 0;
    {
        CriticalSectionGuard guard(lock_);
        inUse = serverListVersion_;
    }
    // With version 12 in use, 11 or 12 on the site ends here and 13 goes on to the download.
    if (inUse >= version) return false;
    LogInfo("ServerList has a new version [%s], now is [%d], updating ServerList...\n", text.c_str(), inUse);
    const std::string folder = GetServerListPath();
    if (folder.empty()) return false;
    const std::string path = folder + kServerListFileName;
    return HttpDownload(GetHttpClient(), (folderUrl + "ServerList.json.e.txt").c_str(), path.c_str()) == 0;
}

int CServerListMgr::LoadServerListFile(DocumentText& text) {
    return ReadDocumentFile(GetServerListFilePath(), DocumentKind::ServerList, text);
}

int CServerListMgr::LoadConfigFile(DocumentText& text) {
    const int code = ReadDocumentFile(GetConfigFilePath(), DocumentKind::Config, text);
    if (code == 0) {
        CriticalSectionGuard guard(lock_);
        configLoaded_ = true;  // set before the text is parsed, and whatever the parse gives
    }
    return code;
}

// Wraps the text in a new pointer, so a repeat is recognised by comparing contents rather than
// pointers.
int CServerListMgr::ParseConfigJson(const std::string& text) {
    return ParseConfigJson(std::make_shared<const std::string>(text));
}

// Works in three steps, each reusing its last result: text to document, document and remembered
// nets to groups, then applying both. Repeated reloads therefore get the same pointers, which
// ApplyDocument uses to see that nothing changed.
int CServerListMgr::ParseConfigJson(const DocumentText& text) {
    if (!text) return kConfigFileError;
    std::shared_ptr<const ConfigDocument> parsed;
    {
        // The same text pointer is the same text: nothing to compare.
        std::lock_guard<std::mutex> guard(parsedLock_);
        if (parsedDocument_ && (parsedText_ == text || *parsedText_ == *text)) {
            // Takes over the newer pointer so that the next call with it matches without comparing
            // the contents.
            parsedText_ = text;
            parsed = parsedDocument_;
        }
    }
    if (!parsed) {
        // Parsed without a lock: two threads may parse the same text at once, and each goes on
        // with its own result while the later one is remembered. A refused text leaves the
        // remembered document in place.
        auto document = std::make_shared<ConfigDocument>();
        const int code = ParseConfigDocument(*text, *document);
        if (code != 0) return code;
        parsed = document;
        std::lock_guard<std::mutex> guard(parsedLock_);
        parsedText_ = text;
        parsedDocument_ = parsed;
    }
    // The groups of the same document and the same remembered nets are built once.
    const std::map<int, int> select = GetServerSelect();
    std::shared_ptr<const ServerGroups> groups;
    {
        std::lock_guard<std::mutex> guard(parsedLock_);
        // Both parts of the key matter: an unchanged document with other remembered nets needs
        // other current nets, and so another build.
        if (groupsDocument_ == parsed && groupsSelect_ == select) groups = groupsBuilt_;
    }
    if (!groups) {
        groups = std::make_shared<const ServerGroups>(BuildServerGroups(parsed->Servers, select));
        std::lock_guard<std::mutex> guard(parsedLock_);
        groupsDocument_ = parsed;
        groupsSelect_ = select;
        groupsBuilt_ = groups;
    }
    ApplyDocument(parsed, groups);
    return 0;
}

void CServerListMgr::ApplyDocument(const std::shared_ptr<const ConfigDocument>& applied,
                                   const std::shared_ptr<const ServerGroups>& groups) {
    CriticalSectionGuard guard(lock_);
    // The same pointer means serverGroups_ was copied from these groups. Both maps are ordered by
    // type, so with equal sizes they can be walked side by side without lookups.
    if (groups == appliedGroups_ && serverGroups_.size() == groups->size()) {
        // The same groups as the last copy: only current nets and failure counts may have moved.
        auto built = groups->begin();
        for (auto& [type, group] : serverGroups_) {
            group.CurrentNet = built->second.CurrentNet;
            // Failure counts go back to their built values too, so a reload starts each group
            // afresh even when the list is the same.
            group.FailureCount = built->second.FailureCount;
            ++built;
        }
    } else {
        serverGroups_ = *groups;
        appliedGroups_ = groups;
    }
    // Only a document applies its tables: the same one applied again leaves them as they are.
    if (applied == appliedDocument_) return;
    // Holding the pointer keeps the document alive, so a later one cannot get the same address and
    // be mistaken for it.
    appliedDocument_ = applied;
    const ConfigDocument& document = *applied;
    // A configuration document leaves the version alone, because configLoaded_ is set before its
    // text is parsed.
    if (!configLoaded_) serverListVersion_ = document.ServerListVersion;
    if (!document.CheckUrl.empty()) {
        checkUrl_ = document.CheckUrl;
        // CheckServerListVersion appends file names directly to this address.
        if (checkUrl_.back() != '/') checkUrl_ += '/';
    }
    // Zero, which is also what an absent key gives, and negative values keep the period in force;
    // a positive one below the least period is raised to it.
    if (document.CheckSecond > 0) tables_.checkSecond = std::max(document.CheckSecond, kLeastPeriodSecond);
    if (document.CsqHeartSecond > 0) tables_.csqHeartSecond = std::max(document.CsqHeartSecond, kLeastPeriodSecond);
    if (document.SnapshotFrequence > 0) tables_.snapshotFrequence = document.SnapshotFrequence;
    if (document.CsqLoginFrequence > 0) tables_.csqLoginFrequence = document.CsqLoginFrequence;
    // Taken without a test, unlike the periods above: a document that lacks the key puts the limit
    // back to its default of 6, whatever an earlier document set.
    tables_.blockcodeLimit = document.BlockcodeLimit;
    tables_.blockcodeIndicatorLimit = document.BlockcodeIndicatorLimit;
    // An empty list keeps the proxies of an earlier document, whereas the sets and maps below are
    // replaced even by empty ones.
    if (!document.ProxyList.empty()) tables_.proxyList = document.ProxyList;
    tables_.jjgzSupportType = document.JJGZSupportType;
    tables_.tradeStatusSupportType = document.TradeStatusSupportType;
    tables_.isSupport = document.isSupport;
    tables_.cstpanhou = document.cstpanhou;
    tables_.securityIdConvetType = document.SecurityIdConvetType;
    tables_.chqSupportType = document.ChqSupportType;
    tables_.gangGuType = document.GangGuType;
    tables_.huShenType = document.HuShenType;
    tables_.zhongJinSuoType = document.ZhongJinSuoType;
    tables_.stockIndexByType = document.GetStockIndexByType;
    tables_.marketIndexByType = document.GetMarketIndexByType;
    tables_.marketIndexValues = document.MarketIndexValues;
    tables_.specialType = document.getSpecialType;
    tables_.rightOptype = document.isRightOptype;
    tables_.vestraInterfaceType = document.getvestrainterfacetype;
    tables_.csqPrefixIndex = document.csqprefixindex;
    tables_.chqSubsribeMaxCount = document.ChqSubsribeMaxCount;
    // The code-information cache's sets: an empty one leaves the set in force as it was.
    if (!tables_.gangGuType.empty()) tables_.codeTypeSets.gangGu = tables_.gangGuType;
    if (!tables_.huShenType.empty()) tables_.codeTypeSets.huShen = tables_.huShenType;
    if (!tables_.zhongJinSuoType.empty()) tables_.codeTypeSets.zhongJinSuo = tables_.zhongJinSuoType;
}

// Passes an empty text, which makes ReadSelectFile go to the disk.
int CServerListMgr::ReadServerSelect() {
    std::string unknown;
    return ReadSelectFile(unknown);
}

// On entry `held` is the text the file is known to contain, or empty if that is not known; after a
// read it is the text that was used. Returns 0 when there is no file, else the parser's code.
int CServerListMgr::ReadSelectFile(std::string& held) {
    {
        CriticalSectionGuard guard(lock_);
        // Cleared first, so that each early return below leaves nothing remembered from an earlier
        // read.
        serverSelect_.clear();
    }
    const std::string folder = GetServerListPath();
    if (folder.empty()) return 0;
    const std::string path = folder + kServerSelectFileName;
    const std::string misspelt = folder + kServerSelectMisspeltName;
    if (FileExists(misspelt)) {
        held.clear();  // whatever happens next, the file may hold other bytes now
        if (std::rename(misspelt.c_str(), path.c_str()) != 0) {
            LogError("rename failed! errCode=%u\n", static_cast<unsigned>(errno));
            // Where rename does not replace an existing file, this drops the misspelt one, and the
            // correctly named file is read instead.
            std::remove(misspelt.c_str());
        }
    }
    std::string bytes = held;
    if (bytes.empty() && !ReadMeasuredFile(path, bytes)) return 0;  // none yet, or unreadable: nothing remembered
    held = bytes;
    {
        // Mostly the text this manager has just written: what it reads as is known already.
        CriticalSectionGuard guard(lock_);
        if (bytes == selectText_) {
            serverSelect_ = selectRead_;
            return 0;
        }
    }
    std::map<int, int> remembered;
    const int code = ParseServerSelect(bytes, remembered);
    CriticalSectionGuard guard(lock_);
    // Only a text that parsed is remembered, so a bad one is parsed again next time and gives its
    // error code again.
    if (code == 0) {
        selectText_ = std::move(bytes);
        selectRead_ = remembered;
    }
    serverSelect_ = std::move(remembered);
    return code;
}

void CServerListMgr::WriteServerSelect() { WriteSelectFile(std::string()); }

// Returns the text the file is now known to hold, or an empty string when that is unknown; a
// reload hands the result to ReadSelectFile to spare it the disk. An empty `held` forces the
// write.
std::string CServerListMgr::WriteSelectFile(const std::string& held) {
    // Held throughout, so that two writers never interleave in the file.
    CriticalSectionGuard guard(lock_);
    // An empty list must not overwrite the saved nets, and since the file is not touched, what the
    // caller knew about it still holds.
    if (serverGroups_.empty()) return held;
    std::string text = FormatServerSelect(serverGroups_);
    if (serverListDir_.empty()) return std::string();
    // Every reload writes the file twice, mostly with the nets it already names (left untouched).
    if (!held.empty() && text == held) return text;
    const std::string path = serverListDir_ + kServerSelectFileName;
    if (!WriteOwnerOnlyFile(path, text)) {
        LogError("Failed to write %s\n", path.c_str());
        // After a failed write the file's content is uncertain, and the empty result makes the
        // next step read the disk.
        return std::string();
    }
    return text;
}

}  // namespace tavrin
