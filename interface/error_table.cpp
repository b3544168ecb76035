/*
 * Turns a numeric result code into a text whose pointer the caller can keep. Static rows hold each
 * text in Chinese and English; the first request for the table copies them into two maps keyed by
 * code, which are only read from then on. A lookup picks the map by language and, for Chinese, by
 * the ANSI code page too: outside code page 936 it uses a third map in UTF-8, converted once on
 * demand. All rows must be in place before that conversion, since it is not repeated after it has
 * succeeded.
 */
#include "interface/error_table.h"

#include "core/lasting_instance.h"
#include "interface/TavrinAPI.h"
#include "platform/codepage.h"

namespace tavrin {
namespace {

// The code whose text stands in for a code without a row. It needs a row of its own in the table
// for that.
constexpr int kUnknownErrorCode = TK_ERR_UNKNOWN;
// Last resort of Lookup, reached only when the fallback code has no row either, as in an empty
// table. Being a literal, it needs no allocation and stays valid.
constexpr const char* kNoTextAtAll = "unknown err";

// One row of the source list, held as pointers to string literals; AddErrorText makes the owned
// copies. The order of the rows does not matter to lookups, as the maps sort by code.
struct ErrorRow {
    int code;
    // A hex escape takes in every hex digit that follows it, so a literal is split where the text
    // goes on with a letter from A to F: in the row of 10001003 the escape before "API" would
    // otherwise swallow the A. Keep such splits when changing a row.
    const char* chineseGbk;  // code page 936 bytes
    const char* english;
};

// The Chinese texts are GBK bytes; the comment above each row shows the text.
// clang-format off
const ErrorRow kErrorRows[] = {
    // 成功
    {0, "\xb3\xc9\xb9\xa6", "success"},
    // 一般性错误
    {10000000, "\xd2\xbb\xb0\xe3\xd0\xd4\xb4\xed\xce\xf3", "general error"},
    // 获取交易日失败
    {10000001, "\xbb\xf1\xc8\xa1\xbd\xbb\xd2\xd7\xc8\xd5\xca\xa7\xb0\xdc", "failed to get trading day"},
    // 初始化主类失败
    {10000002, "\xb3\xf5\xca\xbc\xbb\xaf\xd6\xf7\xc0\xe0\xca\xa7\xb0\xdc", "init obtain class fail"},
    // 申请内存失败
    {10000003, "\xc9\xea\xc7\xeb\xc4\xda\xb4\xe6\xca\xa7\xb0\xdc", "application memory failure"},
    // 解析数据错误
    {10000004, "\xbd\xe2\xce\xf6\xca\xfd\xbe\xdd\xb4\xed\xce\xf3", "parse the data error"},
    // gzip解压失败
    {10000005, "gzip\xbd\xe2\xd1\xb9\xca\xa7\xb0\xdc", "gzip decompression failed"},
    // 未知错误
    {10000006, "\xce\xb4\xd6\xaa\xb4\xed\xce\xf3", "an unknown error"},
    // 函数内部错误
    {10000007, "\xba\xaf\xca\xfd\xc4\xda\xb2\xbf\xb4\xed\xce\xf3", "function internal error"},
    // 数组越界
    {10000008, "\xca\xfd\xd7\xe9\xd4\xbd\xbd\xe7", "out of array bounds "},
    // 无数据
    {10000009, "\xce\xde\xca\xfd\xbe\xdd", "no data"},
    // 系统级别错误
    {10000010, "\xcf\xb5\xcd\xb3\xbc\xb6\xb1\xf0\xb4\xed\xce\xf3", "system error"},
    // 服务器列表错误
    {10000011, "\xb7\xfe\xce\xf1\xc6\xf7\xc1\xd0\xb1\xed\xb4\xed\xce\xf3", "server list error"},
    // 操作失败
    {10000012, "\xb2\xd9\xd7\xf7\xca\xa7\xb0\xdc", "operation failure"},
    // 服务出错
    {10000013, "\xb7\xfe\xce\xf1\xb3\xf6\xb4\xed", "service error"},
    // 获取服务器列表失败
    {10000014, "\xbb\xf1\xc8\xa1\xb7\xfe\xce\xf1\xc6\xf7\xc1\xd0\xb1\xed\xca\xa7\xb0\xdc", "get server list fail"},
    // 服务超时
    {10000015, "\xb7\xfe\xce\xf1\xb3\xac\xca\xb1", "service time out"},
    // 请求频次过高
    {10000016, "\xc7\xeb\xc7\xf3\xc6\xb5\xb4\xce\xb9\xfd\xb8\xdf", "request frequency over setpoint"},
    // 海外IP受限
    {10000017, "\xba\xa3\xcd\xe2IP\xca\xdc\xcf\xde", "overseas ip is restricted"},
    // POP组合不支持此操作
    {10000018, "POP\xd7\xe9\xba\xcf\xb2\xbb\xd6\xa7\xb3\xd6\xb4\xcb\xb2\xd9\xd7\xf7", "pop group not support this operation"},
    // 账户相关错误
    {10001000, "\xd5\xcb\xbb\xa7\xcf\xe0\xb9\xd8\xb4\xed\xce\xf3", "account error"},
    // 用户未登录
    {10001001, "\xd3\xc3\xbb\xa7\xce\xb4\xb5\xc7\xc2\xbc", "user does not login"},
    // 用户名或密码错误
    {10001002, "\xd3\xc3\xbb\xa7\xc3\xfb\xbb\xf2\xc3\xdc\xc2\xeb\xb4\xed\xce\xf3", "user name or password is incorrect"},
    // 用户无API权限
    {10001003, "\xd3\xc3\xbb\xa7\xce\xde" "API\xc8\xa8\xcf\xde", "user has no access for this API"},
    // 用户API权限过期
    {10001004, "\xd3\xc3\xbb\xa7" "API\xc8\xa8\xcf\xde\xb9\xfd\xc6\xda", "user access for this API expired"},
    // 获取用户信息失败
    {10001005, "\xbb\xf1\xc8\xa1\xd3\xc3\xbb\xa7\xd0\xc5\xcf\xa2\xca\xa7\xb0\xdc", "failed to get user's info"},
    // DLL版本号过期
    {10001006, "DLL\xb0\xe6\xb1\xbe\xba\xc5\xb9\xfd\xc6\xda", "DLL version expired"},
    // 用户无API_LV2权限
    {10001007, "\xd3\xc3\xbb\xa7\xce\xde" "API_LV2\xc8\xa8\xcf\xde", "user has no access for this API_LV2"},
    // 用户API_LV2权限过期
    {10001008, "\xd3\xc3\xbb\xa7" "API_LV2\xc8\xa8\xcf\xde\xb9\xfd\xc6\xda", "user access for this API_LV2 expired"},
    // 账号登录数达到上限
    {10001009, "\xd5\xcb\xba\xc5\xb5\xc7\xc2\xbc\xca\xfd\xb4\xef\xb5\xbd\xc9\xcf\xcf\xde", "login count up to limit"},
    // 用户登录失败
    {10001010, "\xd3\xc3\xbb\xa7\xb5\xc7\xc2\xbc\xca\xa7\xb0\xdc", "login fail"},
    // 用户登录掉线
    {10001011, "\xd3\xc3\xbb\xa7\xb5\xc7\xc2\xbc\xb5\xf4\xcf\xdf", "login disconnect"},
    // 用户权限不足
    {10001012, "\xd3\xc3\xbb\xa7\xc8\xa8\xcf\xde\xb2\xbb\xd7\xe3", "insufficient user access"},
    // 用户正在登录
    {10001013, "\xd3\xc3\xbb\xa7\xd5\xfd\xd4\xda\xb5\xc7\xc2\xbc", "user is login"},
    // 登录服务异常
    {10001015, "\xb5\xc7\xc2\xbc\xb7\xfe\xce\xf1\xd2\xec\xb3\xa3", "the login service exceptions"},
    // 行情服务登录验证失败
    {10001021, "\xd0\xd0\xc7\xe9\xb7\xfe\xce\xf1\xb5\xc7\xc2\xbc\xd1\xe9\xd6\xa4\xca\xa7\xb0\xdc", "quote service login validation fail"},
    // 行情服务流量验证失败
    {10001022, "\xd0\xd0\xc7\xe9\xb7\xfe\xce\xf1\xc1\xf7\xc1\xbf\xd1\xe9\xd6\xa4\xca\xa7\xb0\xdc", "quote service flow validation fail"},
    // 资讯查询服务登录验证失败
    {10001023, "\xd7\xca\xd1\xb6\xb2\xe9\xd1\xaf\xb7\xfe\xce\xf1\xb5\xc7\xc2\xbc\xd1\xe9\xd6\xa4\xca\xa7\xb0\xdc", "info query service login validation fail"},
    // 资讯订阅服务登录验证失败
    {10001024, "\xd7\xca\xd1\xb6\xb6\xa9\xd4\xc4\xb7\xfe\xce\xf1\xb5\xc7\xc2\xbc\xd1\xe9\xd6\xa4\xca\xa7\xb0\xdc", "info subscribe service login validation fail"},
    // 资讯服务流量验证失败
    {10001025, "\xd7\xca\xd1\xb6\xb7\xfe\xce\xf1\xc1\xf7\xc1\xbf\xd1\xe9\xd6\xa4\xca\xa7\xb0\xdc", "info service flow validation fail"},
    // 无效的上行短信
    {10001026, "\xce\xde\xd0\xa7\xb5\xc4\xc9\xcf\xd0\xd0\xb6\xcc\xd0\xc5", "invalid mobile original"},
    // 专项服务登录验证失败
    {10001027, "\xd7\xa8\xcf\xee\xb7\xfe\xce\xf1\xb5\xc7\xc2\xbc\xd1\xe9\xd6\xa4\xca\xa7\xb0\xdc", "vestra chq quote service login validation fail"},
    // 专项服务权限验证失败
    {10001028, "\xd7\xa8\xcf\xee\xb7\xfe\xce\xf1\xc8\xa8\xcf\xde\xd1\xe9\xd6\xa4\xca\xa7\xb0\xdc", "vestra chq quote access fail"},
    // 网络相关错误
    {10002000, "\xcd\xf8\xc2\xe7\xcf\xe0\xb9\xd8\xb4\xed\xce\xf3", "network error"},
    // 网络错误
    {10002001, "\xcd\xf8\xc2\xe7\xb4\xed\xce\xf3", "network error"},
    // 网络连接失败
    {10002002, "\xcd\xf8\xc2\xe7\xc1\xac\xbd\xd3\xca\xa7\xb0\xdc", "network connect failure"},
    // 网络连接超时
    {10002003, "\xcd\xf8\xc2\xe7\xc1\xac\xbd\xd3\xb3\xac\xca\xb1", "network connection timeout"},
    // 网络接收时连接断开
    {10002004, "\xcd\xf8\xc2\xe7\xbd\xd3\xca\xd5\xca\xb1\xc1\xac\xbd\xd3\xb6\xcf\xbf\xaa", "network connection closed when recv"},
    // 网络发送失败
    {10002005, "\xcd\xf8\xc2\xe7\xb7\xa2\xcb\xcd\xca\xa7\xb0\xdc", "network send failure"},
    // 网络发送超时
    {10002006, "\xcd\xf8\xc2\xe7\xb7\xa2\xcb\xcd\xb3\xac\xca\xb1", "network send timeout"},
    // 网络接收错误
    {10002007, "\xcd\xf8\xc2\xe7\xbd\xd3\xca\xd5\xb4\xed\xce\xf3", "network receive error"},
    // 网络接收超时
    {10002008, "\xcd\xf8\xc2\xe7\xbd\xd3\xca\xd5\xb3\xac\xca\xb1", "network receive timeout"},
    // 行情服务器连续重连失败
    {10002009, "\xd0\xd0\xc7\xe9\xb7\xfe\xce\xf1\xc6\xf7\xc1\xac\xd0\xf8\xd6\xd8\xc1\xac\xca\xa7\xb0\xdc", "quote server reconnect continuous fail"},
    // http访问失败
    {10002010, "http\xb7\xc3\xce\xca\xca\xa7\xb0\xdc", "http fail"},
    // 等待网络响应超时
    {10002011, "\xb5\xc8\xb4\xfd\xcd\xf8\xc2\xe7\xcf\xec\xd3\xa6\xb3\xac\xca\xb1", "wait network response timeout"},
    // 行情服务器重连
    {10002012, "\xd0\xd0\xc7\xe9\xb7\xfe\xce\xf1\xc6\xf7\xd6\xd8\xc1\xac", "quote server reconnect"},
    // 资讯服务器重连
    {10002013, "\xd7\xca\xd1\xb6\xb7\xfe\xce\xf1\xc6\xf7\xd6\xd8\xc1\xac", "info server reconnect"},
    // 资讯服务器连续重连失败
    {10002014, "\xd7\xca\xd1\xb6\xb7\xfe\xce\xf1\xc6\xf7\xc1\xac\xd0\xf8\xd6\xd8\xc1\xac\xca\xa7\xb0\xdc", "info server reconnect continuous fail"},
    // 专项服务器连续重连失败
    {10002015, "\xd7\xa8\xcf\xee\xb7\xfe\xce\xf1\xc6\xf7\xc1\xac\xd0\xf8\xd6\xd8\xc1\xac\xca\xa7\xb0\xdc", "vestra chq quote server reconnect continuous fail"},
    // 专项服务器重连
    {10002016, "\xd7\xa8\xcf\xee\xb7\xfe\xce\xf1\xc6\xf7\xd6\xd8\xc1\xac", "vestra chq quote server reconnect"},
    // 参数或请求错误
    {10003000, "\xb2\xce\xca\xfd\xbb\xf2\xc7\xeb\xc7\xf3\xb4\xed\xce\xf3", "parameter error or request error"},
    // 传入参数为空
    {10003001, "\xb4\xab\xc8\xeb\xb2\xce\xca\xfd\xce\xaa\xbf\xd5", "in-parameter is null"},
    // 传出参数为空
    {10003002, "\xb4\xab\xb3\xf6\xb2\xce\xca\xfd\xce\xaa\xbf\xd5", "out-parameter is null"},
    // 参数错误
    {10003003, "\xb2\xce\xca\xfd\xb4\xed\xce\xf3", "parameter error"},
    // 起始日期格式不正确
    {10003004, "\xc6\xf0\xca\xbc\xc8\xd5\xc6\xda\xb8\xf1\xca\xbd\xb2\xbb\xd5\xfd\xc8\xb7", "start-date format is not correct"},
    // 截止日期格式不正确
    {10003005, "\xbd\xd8\xd6\xb9\xc8\xd5\xc6\xda\xb8\xf1\xca\xbd\xb2\xbb\xd5\xfd\xc8\xb7", "end-date format is not correct"},
    // 起始日期大于截至日期
    {10003006, "\xc6\xf0\xca\xbc\xc8\xd5\xc6\xda\xb4\xf3\xd3\xda\xbd\xd8\xd6\xc1\xc8\xd5\xc6\xda", "start-date is greater than end-date"},
    // 日期格式不正确
    {10003007, "\xc8\xd5\xc6\xda\xb8\xf1\xca\xbd\xb2\xbb\xd5\xfd\xc8\xb7", "date format is not correct"},
    // 无效的证券代码
    {10003008, "\xce\xde\xd0\xa7\xb5\xc4\xd6\xa4\xc8\xaf\xb4\xfa\xc2\xeb", "invalid stock code"},
    // 证券代码重复
    {10003009, "\xd6\xa4\xc8\xaf\xb4\xfa\xc2\xeb\xd6\xd8\xb8\xb4", "stock code repeat"},
    // 无效的指标
    {10003010, "\xce\xde\xd0\xa7\xb5\xc4\xd6\xb8\xb1\xea", "invalid indicator"},
    // 用户名为空
    {10003011, "\xd3\xc3\xbb\xa7\xc3\xfb\xce\xaa\xbf\xd5", "username is empty"},
    // 密码为空
    {10003012, "\xc3\xdc\xc2\xeb\xce\xaa\xbf\xd5", "password is empty"},
    // 订阅数或股票总数达到上限
    {10003013, "\xb6\xa9\xd4\xc4\xca\xfd\xbb\xf2\xb9\xc9\xc6\xb1\xd7\xdc\xca\xfd\xb4\xef\xb5\xbd\xc9\xcf\xcf\xde", "the number of subscription or stock reached upper limit"},
    // 不支持的混合指标
    {10003014, "\xb2\xbb\xd6\xa7\xb3\xd6\xb5\xc4\xbb\xec\xba\xcf\xd6\xb8\xb1\xea", "non-support mixed indicator"},
    // 单次订阅指标达到上限
    {10003015, "\xb5\xa5\xb4\xce\xb6\xa9\xd4\xc4\xd6\xb8\xb1\xea\xb4\xef\xb5\xbd\xc9\xcf\xcf\xde", "the number of indicator reached upper limit int a single subscription"},
    // 超出日期支持范围
    {10003016, "\xb3\xac\xb3\xf6\xc8\xd5\xc6\xda\xd6\xa7\xb3\xd6\xb7\xb6\xce\xa7", "beyond the date support"},
    // 复权基期小于截止日期
    {10003017, "\xb8\xb4\xc8\xa8\xbb\xf9\xc6\xda\xd0\xa1\xd3\xda\xbd\xd8\xd6\xb9\xc8\xd5\xc6\xda", "base-date less than end-date"},
    // 不支持的混合证券品种
    {10003018, "\xb2\xbb\xd6\xa7\xb3\xd6\xb5\xc4\xbb\xec\xba\xcf\xd6\xa4\xc8\xaf\xc6\xb7\xd6\xd6", "non-support mixed codes market"},
    // 不支持的证券代码品种
    {10003019, "\xb2\xbb\xd6\xa7\xb3\xd6\xb5\xc4\xd6\xa4\xc8\xaf\xb4\xfa\xc2\xeb\xc6\xb7\xd6\xd6", "non-support codes market"},
    // 交易条数超过上限
    {10003020, "\xbd\xbb\xd2\xd7\xcc\xf5\xca\xfd\xb3\xac\xb9\xfd\xc9\xcf\xcf\xde", "the number of order reached upper limit"},
    // 不支持的交易方式
    {10003021, "\xb2\xbb\xd6\xa7\xb3\xd6\xb5\xc4\xbd\xbb\xd2\xd7\xb7\xbd\xca\xbd", "non-support ordertype for the stock code"},
    // 指标重复
    {10003022, "\xd6\xb8\xb1\xea\xd6\xd8\xb8\xb4", "indicator repeat"},
    // 资讯板块代码错误
    {10003023, "\xd7\xca\xd1\xb6\xb0\xe5\xbf\xe9\xb4\xfa\xc2\xeb\xb4\xed\xce\xf3", "info block code invalid"},
    // 资讯数据量过大
    {10003024, "\xd7\xca\xd1\xb6\xca\xfd\xbe\xdd\xc1\xbf\xb9\xfd\xb4\xf3", "info data size too large"},
    // 资讯查询不到数据
    {10003025, "\xd7\xca\xd1\xb6\xb2\xe9\xd1\xaf\xb2\xbb\xb5\xbd\xca\xfd\xbe\xdd", "info service search no data"},
    // 资讯板块代码重复
    {10003026, "\xd7\xca\xd1\xb6\xb0\xe5\xbf\xe9\xb4\xfa\xc2\xeb\xd6\xd8\xb8\xb4", "info block code repeat"},
};
// clang-format on

void BuildErrorTable(ErrorTable& table) {
    // A code listed twice would not fail: the later row replaces the earlier one in both
    // languages.
    for (const ErrorRow& row : kErrorRows) table.AddErrorText(row.code, row.chineseGbk, row.english);
}

}  // namespace

ErrorTable& GetErrorTable() {
    // Built on first use (the bootstrap asks first) and never destroyed: a host thread may still
    // run a request, and look up its failure's text, while the process exits.
    struct BuiltErrorTable : ErrorTable {
        // Filling in the constructor ties the rows to the object's creation: no separate setup
        // call has to be remembered, and a finished object already has its rows.
        BuiltErrorTable() { BuildErrorTable(*this); }
    };
    return LastingInstance<BuiltErrorTable>();
}

const char* ErrorText(int code, int language) { return GetErrorTable().ErrorText(code, language); }

// Each text is copied into a std::string, so the arguments need not outlive the call. Both maps
// get the same set of codes, so a code found in one language is found in the other. Replacing a
// text later could invalidate a pointer already given out for that code, and a UTF-8 copy already
// made would keep the old text.
void ErrorTable::AddErrorText(int code, const char* chineseGbk, const char* english) {
    chineseGbk_[code] = chineseGbk;
    english_[code] = english;
}

const char* ErrorTable::ErrorText(int code, int language) const {
    // English returns before the code page is asked or a text converted, so this path allocates
    // nothing once the table exists; geterrstring falls back on it after a failure. A language
    // number such as 7 or -1 lands here too.
    if (language != kLanguageChinese) return Lookup(english_, code);
    return Lookup(ChineseInAnsi(), code);
}

const ErrorTable::TextMap& ErrorTable::ChineseInAnsi() const {
    // Under code page 936 the stored bytes already have the right encoding and go out as they are,
    // with no further map built. Every other code page gets UTF-8.
    if (AnsiCodePage() == kCodePageGbk) return chineseGbk_;
    // Threads that arrive during the first conversion wait until it is complete, so none sees a
    // half-filled map. If the conversion throws, for example for lack of memory, the flag stays
    // unset and the next Chinese lookup starts it over.
    std::call_once(utf8Once_, [this] {
        // The target is the map's own string under the same code, so the UTF-8 map ends up with
        // the same keys as the GBK one, the fallback code included.
        for (const auto& [code, gbk] : chineseGbk_)
            ConvertCodePage(gbk, kCodePageGbk, kCodePageUtf8, chineseUtf8_[code]);
    });
    return chineseUtf8_;
}

// Works on whichever map it is given, so the fallback text comes in the same language and encoding
// as a direct hit. For instance 10001014 has no row: the first find misses, the second looks for
// 10000006, and the English map gives "an unknown error".
const char* ErrorTable::Lookup(const TextMap& texts, int code) {
    // A plain find leaves the map unchanged; operator[] would insert an empty text for an unknown
    // code and cannot be used on a const map.
    auto found = texts.find(code);
    if (found == texts.end()) found = texts.find(kUnknownErrorCode);
    // The pointer leads into the string held by the map node, and std::map does not move its
    // nodes, so it stays good even when other codes are added.
    return found == texts.end() ? kNoTextAtAll : found->second.c_str();
}

}  // namespace tavrin

// Reads only: the table is complete before any export can run.
extern "C" TAVRIN_API const char* geterrstring(int code, int language) try {
    // The caller gets a pointer into the table, not a copy, and must not free it.
    return tavrin::ErrorText(code, language);
} catch (...) {
    // Only the first Chinese lookup in UTF-8 allocates (the converted table); English never does.
    return tavrin::ErrorText(code, tavrin::kLanguageEnglish);
}
