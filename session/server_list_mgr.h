#pragma once
// CServerListMgr: the one owner of the server list (nets per server type, current net, failure
// counts), the client configuration that comes with it, the configured proxies and the data
// folder in which every file of the library lives. Every connection asks it for addresses and
// reports to it; it hands out copies, never references. Rotation lives here and nowhere else:
// explicit switches, the failover on the third network failure in a row, and the nets a latency
// test found fastest.
//
// Any thread may call any operation. The lock is recursive: locked operations re-enter the
// accessors. Lock order: the manager lock is taken before the log writer's, never inside another
// lock of the library.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/file_snapshots.h"
#include "platform/critical_section.h"
#include "session/server_files.h"
#include "session/server_types.h"

namespace tavrin {

struct ConfigDocument;

// The sets of security types the code-information cache answers from. A document without a set
// (or with an empty one) leaves the one in force.
struct CodeTypeSets {
    std::set<int> gangGu{71, 72, 73, 74, 79};
    std::set<int> huShen{1, 2, 222, 216, 3, 4, 236};
    std::set<int> zhongJinSuo{12, 51, 57};
};

// The tables and values that the configuration documents set, in one record the manager holds
// and updates, under its lock, as each document is applied.
struct ConfigTables {
    int checkSecond = 300;
    int csqHeartSecond = 40;
    int snapshotFrequence = 3000;
    int csqLoginFrequence = 1000;
    int blockcodeLimit = 6;
    int blockcodeIndicatorLimit = 15;
    std::set<int> jjgzSupportType;
    std::set<int> tradeStatusSupportType;
    std::set<int> isSupport;
    std::set<int> cstpanhou;
    std::set<int> securityIdConvetType;
    std::map<int, int> stockIndexByType;
    std::map<int, int> marketIndexByType;
    std::set<int> marketIndexValues;
    std::map<int, int> specialType;
    std::map<int, int> rightOptype;
    std::map<int, std::pair<int, int>> vestraInterfaceType;  // type -> (value, maxcnt)
    std::set<int> chqSupportType;
    int chqSubsribeMaxCount = 10;
    std::set<int> gangGuType;
    std::set<int> huShenType;
    std::set<int> zhongJinSuoType;
    CodeTypeSets codeTypeSets;
    std::map<std::string, int> csqPrefixIndex;
    std::map<int, proxyinfo> proxyList;
};

// The families of long-lived connections, each with its own row of failure counting.
enum class LinkFamily { Quotes, FundQuotes, Intraday, News, KeepAlive };

class CServerListMgr {
public:
    static constexpr const char* kDefaultDataFolder = "./";
    static constexpr const char* kServerListFileName = "ServerList.json.e";
    static constexpr const char* kConfigFileName = "config.e";
    static constexpr const char* kUpdateSitePath = "/Vestra/TavrinAPI/ServerList/";

    CServerListMgr();
    // Saves the current nets to "ServerSelect.txt" first.
    ~CServerListMgr();
    CServerListMgr(const CServerListMgr&) = delete;
    CServerListMgr& operator=(const CServerListMgr&) = delete;

    // ---- Data folder and paths ----------------------------------------------------------------

    // Sets the data folder ("\" becomes "/", a "/" is appended, an empty text is "./") and the two
    // document paths inside it. Null changes nothing. The folder is neither created nor checked.
    void SetServerListPath(const char* folder);
    std::string GetServerListPath() const;      // always ends in "/"
    std::string GetServerListFilePath() const;  // folder + "ServerList.json.e"
    std::string GetConfigFilePath() const;      // folder + "config.e"
    std::string GetCheckUrl() const;            // update-site folder URL, ends in "/"
    // Lower-case hex MD5 of the configuration file in use, "xxx" when it cannot be read.
    std::string GetConfigFileSign() const;

    // ---- Server list ---------------------------------------------------------------------------

    // Name for log lines, "None" for an unknown number. Needs no lock.
    static std::string GetServerTypeName(int type);
    // Number of nets of the type; 0 when the list has no group for it.
    int GetNetCount(int type) const;
    // A copy of the whole list, ascending by type.
    std::map<int, servernetgroup> GetServerGroups() const;
    // The nets remembered from "ServerSelect.txt": type -> net number.
    std::map<int, int> GetServerSelect() const;
    int GetServerListVersion() const;

    // A copy of one type's group; false when the list has none for it.
    bool GetServerGroup(int type, servernetgroup& group) const;
    // The manager lock, for a reader that needs several reads to come from one document. Never
    // connect while holding it.
    CriticalSection& Lock() const { return lock_; }

    // ---- Rotation ------------------------------------------------------------------------------

    // Makes the net with that Net number current; clears the type's failure count.
    void SwitchToNet(int type, int net);
    // Makes the next net current, cyclically; clears the type's failure count.
    void SwitchToNextNet(int type);
    // The one entry point of failover, for every connection of a type to report a result: 0
    // clears the type's failure count, a network failure (10002000..10002009) counts one and the
    // third in a row moves the type to its next net; other codes count nothing.
    void CountRequestFailure(int type, int code);
    // The failure counting of the long-lived connections (links): each family counts its own
    // codes in `inARow` (the link's own count) and, at its threshold, resets it and moves `type` to
    // its next net. Codes the family does not count leave the count as it is. Link thread.
    void CountLinkFailure(LinkFamily family, int type, int code, int& inARow);
    // Makes the given nets current (type -> Net number), as a latency test chose them; types and
    // nets no longer in the list are skipped. Failure counts stay as they are.
    void SelectNets(const std::map<int, int>& netByType);

    // ---- Address selection ---------------------------------------------------------------------

    void SetUseInnerNet(bool useInnerNet);
    bool GetUseInnerNet() const;
    void SetUseHttp(int useHttp);  // 1, 2 or 3 selects HttpURL1..3; anything else none
    int GetUseHttp() const;
    void SetUseProxy(int proxyId);  // ProxyID in use, 0 for none
    int GetUseProxy() const;
    // The configured proxy with that ProxyID; false when there is none.
    bool FindProxy(int proxyId, proxyinfo& proxy) const;
    std::map<int, proxyinfo> GetProxyList() const;

    // ---- Configuration values ------------------------------------------------------------------

    int GetCheckSecond() const;        // update-check period, s
    int GetCsqHeartSecond() const;     // lease heartbeat period, s
    int GetSnapshotFrequence() const;
    int GetCsqLoginFrequence() const;  // least interval between quote-server logins, ms
    int GetBlockcodeLimit() const;
    int GetBlockcodeIndicatorLimit() const;
    int GetChqSubsribeMaxCount() const;
    bool IsConfigLoaded() const;  // a configuration file has been read; never cleared

    // Sets of security types.
    void GetJjgzSupportTypes(std::set<int>& types) const;  // empties `types` first
    std::set<int> GetTradeStatusSupportTypes() const;
    std::set<int> GetChqSupportTypes() const;
    std::set<int> GetGangGuTypes() const;
    std::set<int> GetHuShenTypes() const;
    std::set<int> GetZhongJinSuoTypes() const;
    CodeTypeSets GetCodeTypeSets() const;
    bool IsSupportType(int securityType) const;          // "isSupport"
    bool IsCstPanhouType(int securityType) const;        // "cstpanhou"
    bool IsSecurityIdConvertType(int securityType) const;  // "SecurityIdConvetType"
    bool IsTradeStatusSupportType(int securityType) const;
    bool IsChqSupportType(int securityType) const;

    // Tables keyed by security type; 0 (or false) for a type without a row.
    int FindStockIndexByType(int securityType) const;
    int FindMarketIndexByType(int securityType) const;
    bool HasMarketIndex(int value) const;  // among the "GetMarketIndexByType" values other than 1
    int FindSpecialType(int securityType) const;
    int FindRightOptype(int securityType) const;
    // "getvestrainterfacetype": interface value and maximum count of a security type.
    bool FindVestraInterfaceType(int securityType, int& value, int& maxCount) const;
    // "csqprefixindex": index of a code prefix (market suffix).
    bool FindCsqPrefixIndex(const std::string& prefix, int& index) const;

    // ---- Files and the update site -------------------------------------------------------------

    // Reads the server-list document of the data folder and applies it. Does nothing and gives 0
    // once a configuration file has been read. 0 or 10000014.
    int ReloadServerList();
    // Reads the configuration document of the data folder and applies it. 0 or 10000014.
    int ReloadConfig();
    // True when the update site has a newer server list and it was downloaded into the data folder.
    bool CheckServerListVersion();
    // Read a document's text: the plain file when present, else the enciphered one. 0 or 10000014.
    int LoadServerListFile(DocumentText& text);
    int LoadConfigFile(DocumentText& text);
    // Validates a document and, only when all of it is valid, applies it as a whole. 0 or 10000014.
    int ParseConfigJson(const std::string& text);
    int ParseConfigJson(const DocumentText& text);
    // Fills the remembered nets from "ServerSelect.txt": 0, 1 (not JSON) or 2 (no entries).
    int ReadServerSelect();
    // Writes "ServerSelect.txt" from the current nets (nothing while the list is empty).
    void WriteServerSelect();

private:
    static constexpr int kLeastPeriodSecond = 10;  // floor of "CheckSecond" and "CsqHeartSecond"

    using ServerGroups = std::map<int, servernetgroup>;

    // Swaps a validated document in, all under the lock, so readers never see half of one.
    void ApplyDocument(const std::shared_ptr<const ConfigDocument>& document,
                       const std::shared_ptr<const ServerGroups>& groups);

    // A reload writes "ServerSelect.txt", reads it back and writes it again from the new groups.
    // `held` is the text the file was found holding or was given a moment before in the same
    // reload (empty: not known), so that it is neither read back nor compared again; each returns
    // or leaves in `held` what the file holds afterwards.
    std::string WriteSelectFile(const std::string& held);
    int ReadSelectFile(std::string& held);

    template <typename T>
    T Locked(const T& member) const {
        CriticalSectionGuard guard(lock_);
        return member;
    }

    mutable CriticalSection lock_;

    ConfigTables tables_;

    std::map<int, servernetgroup> serverGroups_;
    // The document the tables were last filled from, and the built groups serverGroups_ was last
    // copied from: since then only the groups' current nets and failure counts move.
    std::shared_ptr<const ConfigDocument> appliedDocument_;
    std::shared_ptr<const ServerGroups> appliedGroups_;
    int serverListVersion_ = 0;
    std::string serverListDir_;
    std::string serverListFile_;
    std::string configFile_;
    std::string checkUrl_;
    bool configLoaded_ = false;
    std::map<int, int> serverSelect_;
    // The last "ServerSelect.txt" text read without a fault, and what it read as.
    std::string selectText_;
    std::map<int, int> selectRead_;
    // The last document text that proved valid and what it reads as: every start reloads the
    // same configuration, which then needs no second parse.
    std::mutex parsedLock_;
    DocumentText parsedText_;
    std::shared_ptr<const ConfigDocument> parsedDocument_;
    // The groups last built, from which document and remembered nets (under parsedLock_).
    std::shared_ptr<const ConfigDocument> groupsDocument_;
    std::map<int, int> groupsSelect_;
    std::shared_ptr<const ServerGroups> groupsBuilt_;
    // The configuration file's bytes when it was last signed, and their sign: start and the
    // update check sign the same file again and again.
    mutable std::mutex signLock_;
    mutable FileSnapshots::Bytes signedBytes_;
    mutable std::string signHex_;
    bool useInnerNet_ = false;
    int useProxy_ = 0;
    int useHttp_ = -1;
};

// The process's manager, built on first use; DestroyServerListMgr is registered for process exit.
CServerListMgr& GetServerListMgr();

// At process exit: saves "ServerSelect.txt". The manager itself stays in static storage, so that
// objects torn down later may still ask it.
void DestroyServerListMgr();

}  // namespace tavrin
