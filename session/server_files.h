#pragma once
// The files behind CServerListMgr: the server-list and configuration document (one JSON format,
// stored plain or as Base64 of AES-256-CFB cipher text), "ServerSelect.txt" and the update
// site's "version.txt". Everything here works on texts and files only, outside the manager lock;
// the manager applies the results under its lock. Runs on the caller's thread.
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/file_snapshots.h"
#include "interface/TavrinAPI.h"
#include "session/server_types.h"

namespace Json {
class Value;
}  // namespace Json

namespace tavrin {

// The result code of every refused or unreadable document.
constexpr int kConfigFileError = TK_ERR_GET_SERVER_LIST;

// A validated server-list or configuration document. Every member already holds the value the
// manager takes when the key is absent.
struct ConfigDocument {
    int ServerListVersion = 0;
    std::string CheckUrl;
    int CheckSecond = 0;
    int CsqHeartSecond = 0;
    int SnapshotFrequence = 0;
    int HqzxHttpFrequence = 0;
    int CsqLoginFrequence = 0;
    int BlockcodeLimit = 6;
    int BlockcodeIndicatorLimit = 15;
    int ChqSubsribeMaxCount = 10;
    std::string CHQVerUrl;
    std::string CHQDownUrl;
    std::map<int, proxyinfo> ProxyList;
    std::set<int> JJGZSupportType;
    std::set<int> TradeStatusSupportType;
    std::vector<servernetinfo> Servers;  // "ServerList" then "UrlServerList", document order
    std::set<int> isSupport;
    std::set<int> cstpanhou;
    std::set<int> SecurityIdConvetType;
    std::set<int> ChqSupportType;
    std::set<int> GangGuType;
    std::set<int> HuShenType;
    std::set<int> ZhongJinSuoType;
    std::map<int, int> GetStockIndexByType;
    std::map<int, int> GetMarketIndexByType;
    std::set<int> MarketIndexValues;  // "GetMarketIndexByType" values other than 1
    std::map<int, int> GetWqzStockTypeByType;
    std::map<int, int> getSpecialType;
    std::map<int, int> isRightOptype;
    std::map<int, std::pair<int, int>> getvestrainterfacetype;  // type -> (value, maxcnt)
    std::map<std::string, int> csqprefixindex;
};

// Parses and validates a document text (ANSI code page). 0 with `document` filled, or
// kConfigFileError after logging the reason: not a JSON object, an array key of another kind, a
// "types" of another kind, a member or element of the wrong JSON kind, or no "ServerList" entry.
int ParseConfigDocument(const std::string& text, ConfigDocument& document);

// The server list of a document's entries: stable-sorted by type, repeats dropped, grouped, and
// each group's current net chosen from the remembered nets (type -> net number).
std::map<int, servernetgroup> BuildServerGroups(const std::vector<servernetinfo>& servers,
                                                const std::map<int, int>& serverSelect);

// Index of the current net of a group given the remembered net number: the first non-backup net
// with that number, else the first non-backup net, else the first net with that number, else 0.
size_t ChooseCurrentNet(const std::vector<servernetinfo>& nets, int rememberedNet);

// ---- Document files ---------------------------------------------------------------------------

enum class DocumentKind { ServerList, Config };

// A document's text, shared: the same kept file bytes give the same text, made once.
using DocumentText = std::shared_ptr<const std::string>;

// Reads a document's text: the plain file (the path without ".e") when it exists, else the
// enciphered file deciphered with the settings ConfigAesKey/ConfigAesIv; then skips byte-order
// marks and white space and converts UTF-8 to the ANSI code page. A file that does not decipher
// gives an empty text. 0 when a file was read, or kConfigFileError after logging when neither
// file can be read (`text` then null).
int ReadDocumentFile(const std::string& encipheredPath, DocumentKind kind, DocumentText& text);

// The text of a document file's bytes `source` (deciphered first when `enciphered`): made again only
// when the bytes, the code page or the deciphering settings are others than the last time for the
// kind, else the same pointer as then. Only bytes of a size the file snapshots keep are remembered.
DocumentText MakeDocumentText(DocumentKind kind, FileSnapshots::Bytes source, bool enciphered);

// The enciphered form of a UTF-8 document under the settings' key and vector.
std::string EncipherDocumentText(const std::string& utf8Json);
std::string DecipherDocumentText(const std::string& fileText);

// Reads a whole file as its size measured at open; false when it cannot be opened, is not a
// regular file, or delivers fewer bytes than measured.
bool ReadMeasuredFile(const std::string& path, std::string& bytes);
// The same bytes shared with the process's file snapshots (null where ReadMeasuredFile fails):
// a file unchanged since it was kept comes back as the same pointer, without being read.
FileSnapshots::Bytes ReadKeptFile(const std::string& path);
// The same from an open stream positioned at its start: reads `measured` bytes in pieces of at
// most 2048; false when the stream ends early.
bool ReadMeasuredStream(std::FILE* stream, size_t measured, std::string& bytes);

// ---- "ServerSelect.txt" -----------------------------------------------------------------------

constexpr const char* kServerSelectFileName = "ServerSelect.txt";
constexpr const char* kServerSelectMisspeltName = "ServerSelcet.txt";

// Reads a "ServerSelect.txt" text into type -> net number. 0, 1 when it is not JSON, 2 when
// "ServerSelect" is not a non-empty array. Only entries with 1 <= Type <= 203 and Net > 0 count
// (an entry whose members are not ints counts as neither); a later entry for a type wins.
int ParseServerSelect(const std::string& text, std::map<int, int>& serverSelect);

// {"ServerSelect":[{"Net":n,"Type":t},...]} plus a line feed, ascending by type, with the Net
// of each group's current net.
std::string FormatServerSelect(const std::map<int, servernetgroup>& groups);

// ---- Update site ------------------------------------------------------------------------------

// The GBK text "页面未找到" (page not found) that an error page of the update site holds.
extern const char kPageNotFoundGbk[];

// The version of "version.txt": decimal digits only, at most an int. False for anything else.
bool ParseVersionText(const std::string& text, int& version);

// ---- JSON -------------------------------------------------------------------------------------

// Compact JSON text with object members in ascending byte order of their keys and a final line
// feed: the form of every JSON file the library writes.
std::string FormatCompactJson(const Json::Value& json);

// Parses a JSON text with the library's reader (session/json_reader.h); false for anything that
// is not JSON, including texts nested past 1000 levels. `rejectTrailing` also refuses anything
// after the value. A failed allocation is no verdict on the text: std::bad_alloc goes on to the
// caller's handler, which answers 10000003.
bool ReadJsonText(const std::string& text, Json::Value& root, bool rejectTrailing = false);

}  // namespace tavrin
