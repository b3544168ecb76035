#include "session/server_list_mgr.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/http_client.h"
#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "core/md5.h"
#include "core/settings.h"
#include "interface/TavrinAPI.h"
#include "session/server_files.h"

namespace tavrin {
namespace {

template <typename Map>
typename Map::mapped_type FindOrZero(const Map& map, int key) {
    auto it = map.find(key);
    return it == map.end() ? typename Map::mapped_type() : it->second;
}

constexpr int kFailuresBeforeSwitch = 3;

bool IsNetworkFailure(int code) { return code >= TK_ERR_NETWORK && code <= TK_ERR_QUOTE_RECONNECT_FAIL; }

// Moves a group of more than one net to its next net and logs it, the line starting with `reason`.
void MoveToNextNet(servernetgroup& group, int type, const char* reason) {
    const size_t current = group.CurrentIndex();
    const size_t next = current + 1 < group.Nets.size() ? current + 1 : 0;
    group.CurrentNet = static_cast<int>(next);
    LogInfo(
        "%sServerType:%d has %d nets, next request will switchover from net %d to "
        "net %d.\n",
        reason, type, static_cast<int>(group.Nets.size()), group.Nets[current].Net, group.Nets[next].Net);
}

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

void DestroyServerListMgr() { GetServerListMgr().WriteServerSelect(); }

CServerListMgr::CServerListMgr() {
    SetServerListPath(kDefaultDataFolder);
    checkUrl_ = "http://" + GetSetting(Setting::UpdateHost) + kUpdateSitePath;
}

CServerListMgr::~CServerListMgr() { WriteServerSelect(); }

// ---- Data folder and paths ----------------------------------------------------------------------

void CServerListMgr::SetServerListPath(const char* folder) {
    CriticalSectionGuard guard(lock_);
    if (folder == nullptr) return;
    std::string dir(folder);
    for (char& c : dir) {
        if (c == '\\') c = '/';
    }
    if (dir.empty()) {
        dir = kDefaultDataFolder;
    } else if (dir.back() != '/') {
        dir += '/';
    }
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

std::string CServerListMgr::GetConfigFileSign() const {
    const std::string sign = Md5FileHex(GetConfigFilePath());
    return sign.empty() ? std::string("xxx") : sign;
}

// ---- Server list --------------------------------------------------------------------------------

std::string CServerListMgr::GetServerTypeName(int type) { return ServerTypeName(type); }

int CServerListMgr::GetNetCount(int type) const {
    CriticalSectionGuard guard(lock_);
    auto it = serverGroups_.find(type);
    return it == serverGroups_.end() ? 0 : static_cast<int>(it->second.Nets.size());
}

std::map<int, servernetgroup> CServerListMgr::GetServerGroups() const {
    CriticalSectionGuard guard(lock_);
    return serverGroups_;
}

bool CServerListMgr::GetServerGroup(int type, servernetgroup& group) const {
    CriticalSectionGuard guard(lock_);
    auto it = serverGroups_.find(type);
    if (it == serverGroups_.end()) return false;
    group = it->second;
    return true;
}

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
    group.FailureCount = 0;
    for (size_t i = 0; i < group.Nets.size(); ++i) {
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
    found->second.FailureCount = 0;
    if (found->second.Nets.size() > 1) MoveToNextNet(found->second, type, "");
}

void CServerListMgr::CountRequestFailure(int type, int code) {
    const bool success = code == TK_SUCCESS;
    if (!success && !IsNetworkFailure(code)) return;

    CriticalSectionGuard guard(lock_);
    auto found = serverGroups_.find(type);
    if (found == serverGroups_.end() || found->second.Nets.size() <= 1) return;
    servernetgroup& group = found->second;
    if (success) {
        group.FailureCount = 0;
        return;
    }
    if (++group.FailureCount < kFailuresBeforeSwitch) return;
    group.FailureCount = 0;
    MoveToNextNet(group, type, "Continue fail 3 times, ");
}

void CServerListMgr::SelectNets(const std::map<int, int>& netByType) {
    // The list may have been replaced since the choice was made: look type and net up afresh.
    CriticalSectionGuard guard(lock_);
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

bool CServerListMgr::FindProxy(int proxyId, proxyinfo& proxy) const {
    CriticalSectionGuard guard(lock_);
    auto it = proxyList_.find(proxyId);
    if (it == proxyList_.end()) return false;
    proxy = it->second;
    return true;
}

std::map<int, proxyinfo> CServerListMgr::GetProxyList() const {
    CriticalSectionGuard guard(lock_);
    return proxyList_;
}

// ---- Configuration values -----------------------------------------------------------------------

int CServerListMgr::GetCheckSecond() const { return Locked(checkSecond_); }
int CServerListMgr::GetCsqHeartSecond() const { return Locked(csqHeartSecond_); }
int CServerListMgr::GetSnapshotFrequence() const { return Locked(snapshotFrequence_); }
int CServerListMgr::GetCsqLoginFrequence() const { return Locked(csqLoginFrequence_); }
int CServerListMgr::GetBlockcodeLimit() const { return Locked(blockcodeLimit_); }
int CServerListMgr::GetBlockcodeIndicatorLimit() const { return Locked(blockcodeIndicatorLimit_); }
int CServerListMgr::GetChqSubsribeMaxCount() const { return Locked(chqSubsribeMaxCount_); }
bool CServerListMgr::IsConfigLoaded() const { return Locked(configLoaded_); }
std::set<int> CServerListMgr::GetTradeStatusSupportTypes() const { return Locked(tradeStatusSupportType_); }
std::set<int> CServerListMgr::GetChqSupportTypes() const { return Locked(chqSupportType_); }
std::set<int> CServerListMgr::GetGangGuTypes() const { return Locked(gangGuType_); }
std::set<int> CServerListMgr::GetHuShenTypes() const { return Locked(huShenType_); }
std::set<int> CServerListMgr::GetZhongJinSuoTypes() const { return Locked(zhongJinSuoType_); }
CodeTypeSets CServerListMgr::GetCodeTypeSets() const { return Locked(codeTypeSets_); }

void CServerListMgr::GetJjgzSupportTypes(std::set<int>& types) const {
    CriticalSectionGuard guard(lock_);
    types = jjgzSupportType_;
}

bool CServerListMgr::IsSupportType(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return isSupport_.count(securityType) != 0;
}

bool CServerListMgr::IsCstPanhouType(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return cstpanhou_.count(securityType) != 0;
}

bool CServerListMgr::IsSecurityIdConvertType(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return securityIdConvetType_.count(securityType) != 0;
}

bool CServerListMgr::IsTradeStatusSupportType(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return tradeStatusSupportType_.count(securityType) != 0;
}

bool CServerListMgr::IsChqSupportType(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return chqSupportType_.count(securityType) != 0;
}

int CServerListMgr::FindStockIndexByType(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return FindOrZero(stockIndexByType_, securityType);
}

int CServerListMgr::FindMarketIndexByType(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return FindOrZero(marketIndexByType_, securityType);
}

bool CServerListMgr::HasMarketIndex(int value) const {
    CriticalSectionGuard guard(lock_);
    return marketIndexValues_.count(value) != 0;
}

int CServerListMgr::FindSpecialType(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return FindOrZero(specialType_, securityType);
}

int CServerListMgr::FindRightOptype(int securityType) const {
    CriticalSectionGuard guard(lock_);
    return FindOrZero(rightOptype_, securityType);
}

bool CServerListMgr::FindVestraInterfaceType(int securityType, int& value, int& maxCount) const {
    CriticalSectionGuard guard(lock_);
    auto it = vestraInterfaceType_.find(securityType);
    value = it == vestraInterfaceType_.end() ? 0 : it->second.first;
    maxCount = it == vestraInterfaceType_.end() ? 0 : it->second.second;
    return it != vestraInterfaceType_.end();
}

bool CServerListMgr::FindCsqPrefixIndex(const std::string& prefix, int& index) const {
    CriticalSectionGuard guard(lock_);
    auto it = csqPrefixIndex_.find(prefix);
    index = it == csqPrefixIndex_.end() ? 0 : it->second;
    return it != csqPrefixIndex_.end();
}

// ---- Files and the update site ------------------------------------------------------------------

int CServerListMgr::ReloadServerList() {
    if (IsConfigLoaded()) return 0;  // the configuration file is the only source from then on
    // Save the nets that failover moved since the last write; the new document starts from them.
    WriteServerSelect();
    ReadServerSelect();
    std::string text;
    int code = LoadServerListFile(text);
    if (code != 0) return code;
    code = ParseConfigJson(text);
    if (code != 0) return code;
    WriteServerSelect();
    return 0;
}

int CServerListMgr::ReloadConfig() {
    WriteServerSelect();
    ReadServerSelect();
    std::string text;
    int code = LoadConfigFile(text);
    if (code != 0) return code;
    code = ParseConfigJson(text);
    if (code != 0) return code;
    LogDebug("Config.e load success.\n");
    WriteServerSelect();
    return 0;
}

bool CServerListMgr::CheckServerListVersion() {
    const std::string folderUrl = GetCheckUrl();
    std::string text;
    if (HttpGet(GetHttpClient(), (folderUrl + "version.txt").c_str(), text) != 0 || text.empty() ||
        text.find(kPageNotFoundGbk) != std::string::npos) {
        return false;
    }
    int version = 0;
    if (!ParseVersionText(text, version)) {
        LogError("version is not a digit :%s\n", text.c_str());
        return false;
    }
    int inUse = 0;
    {
        CriticalSectionGuard guard(lock_);
        inUse = serverListVersion_;
    }
    if (inUse >= version) return false;
    LogInfo("ServerList has a new version [%s], now is [%d], updating ServerList...\n", text.c_str(), inUse);
    const std::string folder = GetServerListPath();
    if (folder.empty()) return false;
    const std::string path = folder + kServerListFileName;
    return HttpDownload(GetHttpClient(), (folderUrl + "ServerList.json.e.txt").c_str(), path.c_str()) == 0;
}

int CServerListMgr::LoadServerListFile(std::string& text) {
    return ReadDocumentFile(GetServerListFilePath(), DocumentKind::ServerList, text);
}

int CServerListMgr::LoadConfigFile(std::string& text) {
    const int code = ReadDocumentFile(GetConfigFilePath(), DocumentKind::Config, text);
    if (code == 0) {
        CriticalSectionGuard guard(lock_);
        configLoaded_ = true;  // set before the text is parsed, and whatever the parse gives
    }
    return code;
}

int CServerListMgr::ParseConfigJson(const std::string& text) {
    ConfigDocument document;
    const int code = ParseConfigDocument(text, document);
    if (code != 0) return code;
    ApplyDocument(document, BuildServerGroups(document.Servers, GetServerSelect()));
    return 0;
}

void CServerListMgr::ApplyDocument(ConfigDocument& document, std::map<int, servernetgroup> groups) {
    CriticalSectionGuard guard(lock_);
    if (!configLoaded_) serverListVersion_ = document.ServerListVersion;
    if (!document.CheckUrl.empty()) {
        checkUrl_ = document.CheckUrl;
        if (checkUrl_.back() != '/') checkUrl_ += '/';
    }
    if (document.CheckSecond > 0) checkSecond_ = std::max(document.CheckSecond, kLeastPeriodSecond);
    if (document.CsqHeartSecond > 0) csqHeartSecond_ = std::max(document.CsqHeartSecond, kLeastPeriodSecond);
    if (document.SnapshotFrequence > 0) snapshotFrequence_ = document.SnapshotFrequence;
    if (document.CsqLoginFrequence > 0) csqLoginFrequence_ = document.CsqLoginFrequence;
    blockcodeLimit_ = document.BlockcodeLimit;
    blockcodeIndicatorLimit_ = document.BlockcodeIndicatorLimit;
    if (!document.ProxyList.empty()) proxyList_ = std::move(document.ProxyList);
    serverGroups_ = std::move(groups);
    jjgzSupportType_ = std::move(document.JJGZSupportType);
    tradeStatusSupportType_ = std::move(document.TradeStatusSupportType);
    isSupport_ = std::move(document.isSupport);
    cstpanhou_ = std::move(document.cstpanhou);
    securityIdConvetType_ = std::move(document.SecurityIdConvetType);
    chqSupportType_ = std::move(document.ChqSupportType);
    gangGuType_ = std::move(document.GangGuType);
    huShenType_ = std::move(document.HuShenType);
    zhongJinSuoType_ = std::move(document.ZhongJinSuoType);
    stockIndexByType_ = std::move(document.GetStockIndexByType);
    marketIndexByType_ = std::move(document.GetMarketIndexByType);
    marketIndexValues_ = std::move(document.MarketIndexValues);
    specialType_ = std::move(document.getSpecialType);
    rightOptype_ = std::move(document.isRightOptype);
    vestraInterfaceType_ = std::move(document.getvestrainterfacetype);
    csqPrefixIndex_ = std::move(document.csqprefixindex);
    chqSubsribeMaxCount_ = document.ChqSubsribeMaxCount;
    // The code-information cache's sets: an empty one leaves the set in force as it was.
    if (!gangGuType_.empty()) codeTypeSets_.gangGu = gangGuType_;
    if (!huShenType_.empty()) codeTypeSets_.huShen = huShenType_;
    if (!zhongJinSuoType_.empty()) codeTypeSets_.zhongJinSuo = zhongJinSuoType_;
}

int CServerListMgr::ReadServerSelect() {
    {
        CriticalSectionGuard guard(lock_);
        serverSelect_.clear();
    }
    const std::string folder = GetServerListPath();
    if (folder.empty()) return 0;
    const std::string path = folder + kServerSelectFileName;
    const std::string misspelt = folder + kServerSelectMisspeltName;
    if (FileExists(misspelt) && std::rename(misspelt.c_str(), path.c_str()) != 0) {
        LogError("rename failed! errCode=%u\n", static_cast<unsigned>(errno));
        std::remove(misspelt.c_str());
    }
    std::string bytes;
    if (!ReadMeasuredFile(path, bytes)) return 0;  // none yet, or unreadable: nothing remembered
    std::map<int, int> remembered;
    const int code = ParseServerSelect(bytes, remembered);
    CriticalSectionGuard guard(lock_);
    serverSelect_ = std::move(remembered);
    return code;
}

void CServerListMgr::WriteServerSelect() {
    // Held throughout, so that two writers never interleave in the file.
    CriticalSectionGuard guard(lock_);
    if (serverGroups_.empty()) return;
    const std::string text = FormatServerSelect(serverGroups_);
    if (serverListDir_.empty()) return;
    const std::string path = serverListDir_ + kServerSelectFileName;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "w+"), &std::fclose);
    if (!file) return;
    std::fwrite(text.data(), 1, text.size(), file.get());
}

}  // namespace tavrin
