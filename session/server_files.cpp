/*
 * Reads configuration and server list files, plain or enciphered, and turns JSON text into
 * settings, server groups and remembered net choices. ReadDocumentFile picks the file, gets its
 * bytes from ReadKeptFile and passes them to MakeDocumentText, which deciphers them if needed and
 * converts them to the ANSI code page. ParseConfigDocument checks each member through
 * DocumentReader, and BuildServerGroups sorts server entries by type and applies choices of the
 * kind ParseServerSelect reads. Threads share the file snapshots and the last text made for each
 * document kind; a mutex guards the latter.
 */
#include "session/server_files.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <new>
#include <memory>
#include <mutex>
#include <vector>

#include "core/allocation_failure.h"
#include "core/cipher_text.h"
#include "core/file_snapshots.h"
#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "core/settings.h"
#include "core/text_helpers.h"
#include "session/json_reader.h"
#include "session/json_writer.h"
#include "platform/codepage.h"

namespace tavrin {
namespace {

// Upper bound of one fread in ReadMeasuredStream: 5000 measured bytes are requested as 2048, 2048
// and 904.
constexpr size_t kReadPiece = 2048;

// Reads the members of the document by the kinds it names. Absent members and JSON nulls keep
// their defaults; the first member of another kind is logged and refuses the document (jsoncpp
// would throw on the conversion). Ints also take booleans and in-range numbers; bools take
// numbers; texts take only strings.
class DocumentReader {
public:
    // `out` must hold its default before the call, because an absent member returns true without
    // writing it.
    bool Int(const Json::Value& object, const char* key, int& out, const char* context) const;
    bool Bool(const Json::Value& object, const char* key, bool& out, const char* context) const;
    bool Text(const Json::Value& object, const char* key, std::string& out, const char* context) const;

    // The array under `key`: null for an absent member or a JSON null (an empty array), false
    // after logging "<key> is not Array." for any other kind.
    bool Array(const Json::Value& root, const char* key, const Json::Value*& array) const;
    bool IntSet(const Json::Value& root, const char* key, std::set<int>& out) const;
    bool Proxies(const Json::Value& root, std::map<int, proxyinfo>& out) const;
    // Appends to `out`, which lets ParseConfigDocument gather two arrays in one vector.
    bool Servers(const Json::Value* array, const char* key, std::vector<servernetinfo>& out) const;
    // Table objects: "value" for every type of "types"; `values` collects every "value".
    bool TypeTable(const Json::Value& root, const char* key, std::map<int, int>& out,
                   std::set<int>* values = nullptr) const;
    bool InterfaceTable(const Json::Value& root, const char* key, std::map<int, std::pair<int, int>>& out) const;
    bool PrefixTable(const Json::Value& root, const char* key, std::map<std::string, int>& out) const;

private:
    // Fails without logging; the callers know the key and context and log through Fail.
    static bool ToInt(const Json::Value& value, int& out);
    bool Entry(const Json::Value& entry, const char* key) const;
    bool Types(const Json::Value& entry, const char* key, std::vector<int>& types) const;
    bool Fail(const char* context, const char* key, const char* kind) const;
};

}  // namespace

// Written as escapes so that the bytes do not depend on the encoding this source is saved in.
const char kPageNotFoundGbk[] = "\xD2\xB3\xC3\xE6\xCE\xB4\xD5\xD2\xB5\xBD";

int ParseConfigDocument(const std::string& text, ConfigDocument& document) {
    Json::Value root;
    // Looking up a key needs an object in jsoncpp, so a document whose top level is an array or a
    // number is refused before any member is read.
    if (!ReadJsonText(text, root) || !root.isObject()) {
        LogError("file is not json,parse fail.\n");
        return kConfigFileError;
    }
    // Filled locally and moved to the caller at the very end, so a failure at any point leaves
    // `document` as it was.
    ConfigDocument doc;
    const DocumentReader read;
    const char* top = "config";
    // The && chain stops at the first member of a wrong kind, so one bad document logs one such
    // failure. Adding a member means adding it to a chain; otherwise it silently keeps its
    // default.
    bool ok = read.Int(root, "ServerListVersion", doc.ServerListVersion, top) &&
              read.Text(root, "CheckUrl", doc.CheckUrl, top) &&
              read.Int(root, "CheckSecond", doc.CheckSecond, top) &&
              read.Int(root, "CsqHeartSecond", doc.CsqHeartSecond, top) &&
              read.Int(root, "SnapshotFrequence", doc.SnapshotFrequence, top) &&
              read.Int(root, "HqzxHttpFrequence", doc.HqzxHttpFrequence, top) &&
              read.Int(root, "CsqLoginFrequence", doc.CsqLoginFrequence, top) &&
              read.Int(root, "BlockcodeLimit", doc.BlockcodeLimit, top) &&
              read.Int(root, "BlockcodeIndicatorLimit", doc.BlockcodeIndicatorLimit, top) &&
              read.Int(root, "ChqSubsribeMaxCount", doc.ChqSubsribeMaxCount, top) &&
              read.Text(root, "CHQVerUrl", doc.CHQVerUrl, top) && read.Text(root, "CHQDownUrl", doc.CHQDownUrl, top);
    if (!ok) return kConfigFileError;

    // Arrays in the service's order: the first failure is the one reported.
    const Json::Value* servers = nullptr;
    ok = read.Proxies(root, doc.ProxyList) && read.IntSet(root, "JJGZSupportType", doc.JJGZSupportType) &&
         read.IntSet(root, "TradeStatusSupportType", doc.TradeStatusSupportType) &&
         read.Array(root, "ServerList", servers) && read.Servers(servers, "ServerList", doc.Servers);
    if (!ok) return kConfigFileError;
    // Tested before the URL servers are appended, so entries of "UrlServerList" cannot make up for
    // an empty "ServerList".
    if (doc.Servers.empty()) {
        LogError("server list size is 0.\n");
        return kConfigFileError;
    }
    // "UrlServerList" of another kind is passed over; its entries are read like the others.
    const Json::Value& urlServers = root["UrlServerList"];
    // An absent list reads as null, which is not an array, and is skipped as well. A bad entry
    // inside a real array still refuses the whole document.
    if (urlServers.isArray() && !read.Servers(&urlServers, "UrlServerList", doc.Servers)) return kConfigFileError;

    ok = read.IntSet(root, "isSupport", doc.isSupport) && read.IntSet(root, "cstpanhou", doc.cstpanhou) &&
         read.IntSet(root, "SecurityIdConvetType", doc.SecurityIdConvetType) &&
         read.IntSet(root, "ChqSupportType", doc.ChqSupportType) &&
         read.IntSet(root, "GangGuType", doc.GangGuType) && read.IntSet(root, "HuShenType", doc.HuShenType) &&
         read.IntSet(root, "ZhongJinSuoType", doc.ZhongJinSuoType) &&
         read.TypeTable(root, "GetStockIndexByType", doc.GetStockIndexByType) &&
         read.TypeTable(root, "GetMarketIndexByType", doc.GetMarketIndexByType, &doc.MarketIndexValues) &&
         read.TypeTable(root, "GetWqzStockTypeByType", doc.GetWqzStockTypeByType) &&
         read.TypeTable(root, "getSpecialType", doc.getSpecialType) &&
         read.TypeTable(root, "isRightOptype", doc.isRightOptype) &&
         read.InterfaceTable(root, "getvestrainterfacetype", doc.getvestrainterfacetype) &&
         read.PrefixTable(root, "csqprefixindex", doc.csqprefixindex);
    if (!ok) return kConfigFileError;
    doc.MarketIndexValues.erase(1);  // 1 is the plain market, never an index of its own
    document = std::move(doc);
    return 0;
}

std::map<int, servernetgroup> BuildServerGroups(const std::vector<servernetinfo>& servers,
                                                const std::map<int, int>& serverSelect) {
    std::vector<servernetinfo> sorted(servers);
    // A stable sort keeps the file order within each type. That order decides which net is at
    // position 0 and which of two repeats is met first.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const servernetinfo& a, const servernetinfo& b) { return a.Type < b.Type; });
    std::map<int, servernetgroup> groups;
    for (servernetinfo& net : sorted) {
        servernetgroup& group = groups[net.Type];
        group.Type = net.Type;
        // A repeat of an address already listed for the type: the first one stays.
        if (std::find(group.Nets.begin(), group.Nets.end(), net) != group.Nets.end()) continue;
        // Moves out of the sorted copy; the caller's `servers` stays intact.
        group.Nets.push_back(std::move(net));
    }
    for (auto& [type, group] : groups) {
        auto remembered = serverSelect.find(type);
        // A single net leaves nothing to choose, and a type without a remembered net keeps the
        // default CurrentNet. The remembered value is a Net number, while the value stored in
        // CurrentNet is a position in Nets.
        if (group.Nets.size() > 1 && remembered != serverSelect.end()) {
            group.CurrentNet = static_cast<int>(ChooseCurrentNet(group.Nets, remembered->second));
        }
    }
    return groups;
}

// Prefers the remembered net if it is no backup, then the first net that is no backup, then the
// remembered backup, then position 0. For nets 1 (backup), 2 and 3, remembering 3 gives position
// 2, but remembering 1 gives position 1, because a regular net exists. An empty list also gives 0,
// so the caller must check the size before indexing.
size_t ChooseCurrentNet(const std::vector<servernetinfo>& nets, int rememberedNet) {
    auto index = [&nets](auto match) -> long {
        auto it = std::find_if(nets.begin(), nets.end(), match);
        return it == nets.end() ? -1 : static_cast<long>(it - nets.begin());
    };
    long found = index([rememberedNet](const servernetinfo& n) { return n.Net == rememberedNet && !n.BAK; });
    if (found < 0) found = index([](const servernetinfo& n) { return !n.BAK; });
    // Reached only when every net is a backup, or the list is empty; then the remembered one may
    // be used after all.
    if (found < 0) found = index([rememberedNet](const servernetinfo& n) { return n.Net == rememberedNet; });
    return found < 0 ? 0 : static_cast<size_t>(found);
}

// ---- Document files ---------------------------------------------------------------------------

namespace {

// What a document's text was last made from, for each kind: a start reloads the same file, whose
// text then needs no second deciphering or conversion. The settings it was made under are part
// of it: another key or code page makes another text of the same bytes.
struct MadeDocument {
    FileSnapshots::Bytes source;
    bool enciphered = false;
    int codePage = 0;
    std::string key;
    std::string iv;
    DocumentText text;

    bool MadeFrom(const MadeDocument& other) const {
        // Compares the shared pointers of the sources, not their bytes. Holding the pointer in the
        // record keeps that memory alive, so a later file's bytes cannot turn up at the same
        // address and match by accident.
        return source == other.source && enciphered == other.enciphered && codePage == other.codePage &&
               key == other.key && iv == other.iv;
    }
};

// Never destroyed: the update-check thread may reload the configuration while the process exits.
struct MadeDocuments {
    // Guards the contents of byKind; it is held to compare and copy records, not while a text is
    // being made.
    std::mutex mutex;
    MadeDocument byKind[2];
};

MadeDocuments& Made() { return LastingInstance<MadeDocuments>(); }

std::string DecipherWith(const std::string& fileText, const std::string& key, const std::string& iv) {
    // A vector of another length would be read past its end.
    if (iv.size() != CERijndael::kBlockSize) return std::string();
    return AesCryptText(fileText, key.data(), static_cast<int>(key.size()), iv.data(), kAesDecrypt, kCipherCfb);
}

}  // namespace

// Returns the remembered text if the bytes, the mode and the settings all match the last call for
// this kind, and makes a new one otherwise. `source` must not be null, because it is dereferenced.
// The result is shared, so replacing the record later does not affect texts already handed out.
DocumentText MakeDocumentText(DocumentKind kind, FileSnapshots::Bytes source, bool enciphered) {
    MadeDocuments& made = Made();
    // Taking the reference needs no lock; the fields behind it are read and written under the
    // mutex below.
    MadeDocument& last = made.byKind[kind == DocumentKind::ServerList ? 0 : 1];
    MadeDocument now;
    now.source = std::move(source);
    now.enciphered = enciphered;
    now.codePage = AnsiCodePage();
    // For a plain file key and vector stay empty, so a change of these settings does not discard
    // its remembered text.
    if (enciphered) {
        now.key = GetSetting(Setting::ConfigAesKey);
        now.iv = GetSetting(Setting::ConfigAesIv);
    }
    {
        std::lock_guard<std::mutex> guard(made.mutex);
        if (last.text && last.MadeFrom(now)) return last.text;
    }
    // The lock is released during this work, so two threads may make the same text at once. Each
    // returns its own complete result, and the record stored last stays.
    const std::string deciphered = enciphered ? DecipherWith(*now.source, now.key, now.iv) : std::string();
    // A reference, so that a plain file's bytes are not copied before conversion.
    const std::string& utf8 = enciphered ? deciphered : *now.source;
    auto text = std::make_shared<std::string>();
    const char* start = SkipBomAndSpace(utf8.c_str());
    // When there is no start, `text` stays an empty string; the returned pointer is still not
    // null.
    if (start != nullptr) Utf8ToAnsi(start, *text);
    now.text = std::move(text);
    // Only bytes small enough to be kept come back as the same pointer: a larger file's text is
    // not remembered, so that no more than two small files' texts stay in memory.
    if (now.source->size() > FileSnapshots::kMaxFileBytes) return now.text;
    std::lock_guard<std::mutex> guard(made.mutex);
    last = now;
    return now.text;
}

// Tries the plain file first and the enciphered one second. `text` is reset at the start, so it is
// null whenever an error is returned.
int ReadDocumentFile(const std::string& encipheredPath, DocumentKind kind, DocumentText& text) {
    const bool serverList = kind == DocumentKind::ServerList;
    text.reset();
    struct stat info {};
    // Drops the last two characters: "ServerList.json.e" gives "ServerList.json". The suffix
    // itself is not checked, and a path of two characters or fewer has no plain variant.
    const std::string plainPath =
        encipheredPath.size() > 2 ? encipheredPath.substr(0, encipheredPath.size() - 2) : std::string();
    // Each file is read first; only when that fails does its presence decide what is logged.
    FileSnapshots::Bytes bytes = plainPath.empty() ? nullptr : ReadKeptFile(plainPath);
    const bool enciphered = !bytes;
    if (enciphered) {
        // A plain file that exists but cannot be read is an error; falling back to the enciphered
        // file here would hide it behind other content.
        if (!plainPath.empty() && stat(plainPath.c_str(), &info) == 0) {
            LogError(serverList ? "Local ServerList.json file read fail.\n" : "Local config file read fail.\n");
            return kConfigFileError;
        }
        bytes = ReadKeptFile(encipheredPath);
    }
    // Separates a missing file from one that is there but gave no bytes; the two cases differ only
    // in the log, not in the code returned.
    if (!bytes && stat(encipheredPath.c_str(), &info) != 0) {
        LogError(serverList ? "ServerList.json.e file does not exit. path:%s\n"
                            : "config.e file does not exit. path:%s\n",
                 encipheredPath.c_str());
        return kConfigFileError;
    }
    if (!bytes) {
        LogError(serverList ? "Local ServerList.json.e file read fail.\n" : "Local config.e file read fail.\n");
        return kConfigFileError;
    }
    text = MakeDocumentText(kind, std::move(bytes), enciphered);
    return 0;
}

std::string EncipherDocumentText(const std::string& utf8Json) {
    const std::string key = GetSetting(Setting::ConfigAesKey);
    const std::string iv = GetSetting(Setting::ConfigAesIv);
    // The vector is handed over as a bare pointer without its length, so the length must be right
    // beforehand. The caller sees a wrong one as an empty result.
    if (iv.size() != CERijndael::kBlockSize) return std::string();
    return AesCryptText(utf8Json, key.data(), static_cast<int>(key.size()), iv.data(), kAesEncrypt, kCipherCfb);
}

// Gives the deciphered bytes as they are, without the byte order mark skipping and code page
// conversion of MakeDocumentText.
std::string DecipherDocumentText(const std::string& fileText) {
    return DecipherWith(fileText, GetSetting(Setting::ConfigAesKey), GetSetting(Setting::ConfigAesIv));
}

// Returns the kept bytes if the snapshot store has a current copy, and otherwise reads the whole
// file and offers it to the store. Null means that the file could not be opened, is not a regular
// file, or could not be read in full.
FileSnapshots::Bytes ReadKeptFile(const std::string& path) {
    FileSnapshots& snapshots = FileSnapshots::Instance();
    struct stat status {};
    if (FileSnapshots::Bytes kept = snapshots.FindCurrent(path, true, status)) return kept;
    // Plain descriptor reads: the files are small and read at every start, where a stream's
    // buffer and its seeks cost more than the bytes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    // Measures the open descriptor rather than the path, so size and bytes belong to the same file
    // even if the path is replaced meanwhile. Directories and devices are refused.
    bool read = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0;
    auto bytes = std::make_shared<std::string>();
    size_t got = 0;
    if (read) {
        try {
            // The size comes from the file and may be more than memory allows. The exception is
            // caught here so that control still reaches the close below.
            bytes->resize(static_cast<size_t>(info.st_size));
        } catch (const std::exception&) {
            read = false;
        }
    }
    while (read && got < bytes->size()) {
        // The whole measured rest at once: a read costs a system call, and these are read at every start.
        const ssize_t n = ::read(fd, &(*bytes)[got], bytes->size() - got);
        // A signal interrupted the call before any byte arrived, so the same read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file or an error: a file that shrank since it was measured
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // A short read counts as a failure, so no truncated document is returned or kept. An empty
    // file passes as an empty string, and a file that grew meanwhile gives just the measured
    // bytes.
    if (!read || got < bytes->size()) return nullptr;
    FileSnapshots::Bytes whole = std::move(bytes);
    snapshots.Keep(path, info, whole);
    return whole;
}

bool ReadMeasuredFile(const std::string& path, std::string& bytes) {
    const FileSnapshots::Bytes whole = ReadKeptFile(path);
    if (!whole) {
        bytes.clear();
        return false;
    }
    // Copies, because the kept bytes may be shared with other holders while the caller owns
    // `bytes` and may change it.
    bytes = *whole;
    return true;
}

// Reads `measured` bytes from the stream's current position and leaves the stream open for the
// caller. Whenever it returns false, `bytes` is empty.
bool ReadMeasuredStream(std::FILE* stream, size_t measured, std::string& bytes) {
    bytes.clear();
    if (stream == nullptr) return false;
    try {
        bytes.resize(measured);
    } catch (const std::exception&) {
        return false;
    }
    size_t got = 0;
    while (got < measured) {
        const size_t want = std::min(kReadPiece, measured - got);
        // fread may deliver less than asked, so the position advances by what arrived and the next
        // request is computed again from the rest.
        const size_t n = std::fread(&bytes[got], 1, want, stream);
        if (n == 0) break;  // end of file or an error: a file that shrank since it was measured
        got += n;
    }
    if (got < measured) {
        bytes.clear();
        return false;
    }
    return true;
}

// ---- "ServerSelect.txt" -----------------------------------------------------------------------

int ParseServerSelect(const std::string& text, std::map<int, int>& serverSelect) {
    // Cleared first, so the results 1 and 2 come with an empty map. Result 0 can too, when no
    // entry was valid.
    serverSelect.clear();
    Json::Value root;
    const char* start = SkipBomAndSpace(text.c_str());
    if (start == nullptr || !ReadJsonText(start, root)) {
        LogError("ServerSelect.txt file is not json, parse fail.\n");
        return 1;
    }
    const Json::Value& entries = root.isObject() ? root["ServerSelect"] : Json::Value::nullSingleton();
    // In jsoncpp empty() is true for null and for an array without elements but false for a string
    // or a number, so the kind has to be tested as well.
    if (!(entries.isArray() || entries.isNull()) || entries.empty()) {
        LogError("ServerSelect is not json array or is empty, parse fail.\n");
        return 2;
    }
    for (const Json::Value& entry : entries) {
        // Must precede the lookups, which need an object; a stray element costs only itself, not
        // the whole file.
        if (!entry.isObject()) continue;
        int type = 0;
        int net = 0;
        const Json::Value& typeValue = entry["Type"];
        const Json::Value& netValue = entry["Net"];
        // Members that are not ints leave the entry invalid, like missing ones.
        if (typeValue.isInt()) type = typeValue.asInt();
        if (netValue.isInt()) net = netValue.asInt();
        // An entry such as {"Type":5,"Net":"2"} leaves net at 0 and is dropped. If a type occurs
        // twice, the later valid entry wins.
        if (IsKnownServerType(type) && net > 0) serverSelect[type] = net;
    }
    return 0;
}

// Writes one entry for each group in ascending order of type, for example
// {"ServerSelect":[{"Net":2,"Type":1},{"Net":1,"Type":3}]} and a line end.
std::string FormatServerSelect(const std::map<int, servernetgroup>& groups) {
    // The JSON writer's compact form, written directly: every start writes this file twice, and
    // building a JSON document for it cost more than the write.
    std::string text = "{\"ServerSelect\":[";
    bool first = true;
    for (const auto& [type, group] : groups) {
        // A group without nets is written with Net 0, which ParseServerSelect drops on reading
        // because it requires a positive net.
        const int net = group.Nets.empty() ? 0 : group.Nets[group.CurrentIndex()].Net;
        text += first ? "{\"Net\":" : ",{\"Net\":";
        text += std::to_string(net);
        text += ",\"Type\":";
        text += std::to_string(type);
        text += '}';
        first = false;
    }
    text += "]}\n";
    return text;
}

// ---- Update site ------------------------------------------------------------------------------

bool ParseVersionText(const std::string& text, int& version) {
    // Without this test an empty text would pass the loop and count as version 0.
    if (text.empty()) return false;
    long long value = 0;
    for (char c : text) {
        // Digits alone are accepted: "1.2", "+5" and a text with a trailing line end are refused,
        // so the caller has to trim first.
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        // Checked after each digit, which bounds the next step at 2147483647 * 10 + 9, far within
        // long long, however long the text is. `version` is written only once the whole text has
        // passed.
        if (value > INT_MAX) return false;
    }
    version = static_cast<int>(value);
    return true;
}

std::string FormatCompactJson(const Json::Value& json) { return WriteCompactJson(json, NonAscii::Raw); }

// Turns exceptions from the parser into false, so callers judge malformed text by the return value
// alone.
bool ReadJsonText(const std::string& text, Json::Value& root, bool rejectTrailing) {
    try {
        return ReadJsonDocument(text, root, rejectTrailing);
    } catch (const std::exception& failure) {
        RethrowAllocationFailure(failure);  // no verdict on the text: the caller's handler gives 10000003
        return false;
    }
}

namespace {

// The result is false in every case, so callers can log and fail in one expression. A bad
// "CheckSecond" logs "config CheckSecond is not int."
bool DocumentReader::Fail(const char* context, const char* key, const char* kind) const {
    LogError("%s %s is not %s.\n", context, key, kind);
    return false;
}

bool DocumentReader::ToInt(const Json::Value& value, int& out) {
    if (value.isBool()) {
        out = value.asBool() ? 1 : 0;
    } else if (value.isInt()) {
        // jsoncpp also counts a real number without a fraction as an int, so 5.0 is taken here.
        out = value.asInt();
    } else if (value.isDouble() && value.asDouble() >= INT_MIN && value.asDouble() <= INT_MAX) {
        out = static_cast<int>(value.asDouble());
    } else {
        return false;
    }
    return true;
}

bool DocumentReader::Int(const Json::Value& object, const char* key, int& out, const char* context) const {
    const Json::Value& value = object[key];
    if (value.isNull()) return true;
    return ToInt(value, out) || Fail(context, key, "int");
}

bool DocumentReader::Bool(const Json::Value& object, const char* key, bool& out, const char* context) const {
    const Json::Value& value = object[key];
    if (value.isNull()) return true;
    if (!value.isBool() && !value.isNumeric()) return Fail(context, key, "bool");
    // Any number other than 0 counts as true.
    out = value.asBool();
    return true;
}

bool DocumentReader::Text(const Json::Value& object, const char* key, std::string& out, const char* context) const {
    const Json::Value& value = object[key];
    if (value.isNull()) return true;
    if (!value.isString()) return Fail(context, key, "text");
    out = value.asString();
    return true;
}

bool DocumentReader::Array(const Json::Value& root, const char* key, const Json::Value*& array) const {
    const Json::Value& value = root[key];
    array = nullptr;
    if (value.isNull()) return true;
    if (!value.isArray()) {
        LogError("%s is not Array.\n", key);
        return false;
    }
    // Points into `root`, so it may be used only while that document exists.
    array = &value;
    return true;
}

bool DocumentReader::IntSet(const Json::Value& root, const char* key, std::set<int>& out) const {
    const Json::Value* array = nullptr;
    if (!Array(root, key, array)) return false;
    if (array == nullptr) return true;
    for (const Json::Value& element : *array) {
        int value = 0;
        if (!ToInt(element, value)) return Fail(key, "element", "int");
        // Values that become equal merge: [1, 1.0, true] gives the set {1}. On a later bad element
        // the values already inserted remain, which does no harm in ParseConfigDocument because it
        // drops its local document.
        out.insert(value);
    }
    return true;
}

// Has to stand first in each && chain: the readers after it look up keys, which needs an object,
// and && stops before them if the entry is none.
bool DocumentReader::Entry(const Json::Value& entry, const char* key) const {
    return entry.isObject() || Fail(key, "entry", "an object");
}

bool DocumentReader::Proxies(const Json::Value& root, std::map<int, proxyinfo>& out) const {
    const char* key = "ProxyList";
    const Json::Value* array = nullptr;
    if (!Array(root, key, array)) return false;
    if (array == nullptr) return true;
    for (const Json::Value& entry : *array) {
        proxyinfo proxy;
        bool ok = Entry(entry, key) && Int(entry, "ProxyID", proxy.ProxyID, key) &&
                  Text(entry, "Name", proxy.Name, key) && Int(entry, "ProxyType", proxy.ProxyType, key) &&
                  Text(entry, "Host", proxy.Host, key) && Int(entry, "Port", proxy.Port, key) &&
                  Bool(entry, "Verify", proxy.Verify, key) && Text(entry, "Username", proxy.Username, key) &&
                  Text(entry, "Password", proxy.Password, key) &&
                  Bool(entry, "UseInnerNet", proxy.UseInnerNet, key);
        if (!ok) return false;
        // The last entry with a given ProxyID wins, whereas BuildServerGroups keeps the first of
        // two repeated servers.
        out[proxy.ProxyID] = std::move(proxy);
    }
    return true;
}

bool DocumentReader::Servers(const Json::Value* array, const char* key, std::vector<servernetinfo>& out) const {
    // Null is how Array reports an absent list; nothing is added, and the caller decides whether
    // an empty result is acceptable.
    if (array == nullptr) return true;
    for (const Json::Value& entry : *array) {
        servernetinfo net;
        // Read as an int and reduced to a flag afterwards: true, 1 and 2 mark a backup, while 0
        // and 0.5 do not, because ToInt drops the fraction.
        int backup = 0;
        bool ok = Entry(entry, key) && Int(entry, "Type", net.Type, key) && Int(entry, "Net", net.Net, key) &&
                  Int(entry, "Port", net.Port, key) && Text(entry, "Host", net.Host, key) &&
                  Int(entry, "InnerPort", net.InnerPort, key) && Text(entry, "InnerHost", net.InnerHost, key) &&
                  Text(entry, "Name", net.Name, key) && Text(entry, "NetName", net.NetName, key) &&
                  Text(entry, "SerName", net.SerName, key) && Text(entry, "URL", net.URL, key) &&
                  Text(entry, "InnerURL", net.InnerURL, key) && Text(entry, "HttpURL1", net.HttpURL1, key) &&
                  Text(entry, "HttpURL2", net.HttpURL2, key) && Text(entry, "HttpURL3", net.HttpURL3, key) &&
                  Int(entry, "BAK", backup, key);
        if (!ok) return false;
        net.BAK = backup != 0;
        out.push_back(std::move(net));
    }
    return true;
}

bool DocumentReader::Types(const Json::Value& entry, const char* key, std::vector<int>& types) const {
    const Json::Value& value = entry["types"];
    // An entry without "types" is valid and maps nothing.
    if (value.isNull()) return true;
    if (!value.isArray()) {
        LogError("%s types is not Array.\n", key);
        return false;
    }
    for (const Json::Value& element : value) {
        int type = 0;
        if (!ToInt(element, type)) return Fail(key, "types element", "int");
        types.push_back(type);
    }
    return true;
}

bool DocumentReader::TypeTable(const Json::Value& root, const char* key, std::map<int, int>& out,
                               std::set<int>* values) const {
    const Json::Value* array = nullptr;
    if (!Array(root, key, array)) return false;
    if (array == nullptr) return true;
    for (const Json::Value& entry : *array) {
        std::string name;
        int value = 0;
        std::vector<int> types;
        // "name" is checked for its kind but not stored, so a name that is not a string still
        // refuses the document.
        if (!(Entry(entry, key) && Text(entry, "name", name, key) && Int(entry, "value", value, key) &&
              Types(entry, key, types))) {
            return false;
        }
        // An entry with value 7 and types [1, 2] sets out[1] and out[2] to 7; a later entry that
        // lists type 2 again replaces the second.
        for (int type : types) out[type] = value;
        // Collected even if the entry lists no types, so `values` can hold numbers that do not
        // occur in `out`.
        if (values != nullptr) values->insert(value);
    }
    return true;
}

bool DocumentReader::InterfaceTable(const Json::Value& root, const char* key,
                                    std::map<int, std::pair<int, int>>& out) const {
    const Json::Value* array = nullptr;
    if (!Array(root, key, array)) return false;
    if (array == nullptr) return true;
    for (const Json::Value& entry : *array) {
        std::string name;
        int value = 0;
        int maxCount = 0;
        std::vector<int> types;
        if (!(Entry(entry, key) && Text(entry, "name", name, key) && Int(entry, "value", value, key) &&
              Int(entry, "maxcnt", maxCount, key) && Types(entry, key, types))) {
            return false;
        }
        // The pair holds the value first and the maximum count second: value 4, maxcnt 50 and
        // types [1, 2] give {4, 50} for both types. An absent "maxcnt" gives 0.
        for (int type : types) out[type] = {value, maxCount};
    }
    return true;
}

bool DocumentReader::PrefixTable(const Json::Value& root, const char* key, std::map<std::string, int>& out) const {
    const Json::Value* array = nullptr;
    if (!Array(root, key, array)) return false;
    if (array == nullptr) return true;
    for (const Json::Value& entry : *array) {
        std::string prefix;
        int index = 0;
        if (!(Entry(entry, key) && Text(entry, "prefix", prefix, key) && Int(entry, "index", index, key))) return false;
        // A repeated prefix takes the index of its last entry. An entry without "prefix" is stored
        // under the empty string, and one without "index" gets 0.
        out[prefix] = index;
    }
    return true;
}

}  // namespace

}  // namespace tavrin
