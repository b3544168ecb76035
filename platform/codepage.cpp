/*
 * Converts text between GBK and UTF-8 through iconv and decides which of the two is the current
 * ANSI page. The three convenience functions ask for that page and go through ConvertCodePage,
 * which opens a converter only when there is text and the pages differ. The page comes from a
 * per-thread value while a scope is alive, otherwise from the environment and then the locale on
 * each call.
 */
#include "platform/codepage.h"

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavrin {
namespace {

// Any number other than 936 is treated as UTF-8.
const char* IconvName(int codePage) { return codePage == kCodePageGbk ? "GBK" : "UTF-8"; }

bool IsChineseCharset(const char* charset) {
    return charset != nullptr && (strcasecmp(charset, "GBK") == 0 || strcasecmp(charset, "GB18030") == 0 ||
                                  strcasecmp(charset, "GB2312") == 0 || strcasecmp(charset, "EUC-CN") == 0);
}

// Owns one iconv descriptor.
class Converter {
public:
    Converter(int from, int to) : handle_(iconv_open(IconvName(to), IconvName(from))) {}
    ~Converter() {
        if (valid()) iconv_close(handle_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // iconv_open signals failure with (iconv_t)-1, a value that must not reach iconv_close.
    bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

    bool Run(std::string_view in, std::string& out) {
        out.resize(in.size() * 2 + 16);
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        size_t written = 0;
        while (true) {
            // Recomputed from the offset each round, since growing the string may move it. iconv
            // has already advanced src and srcLeft past what it converted, so the next round
            // resumes there.
            char* dst = &out[written];
            size_t dstLeft = out.size() - written;
            size_t rc = iconv(handle_, &src, &srcLeft, &dst, &dstLeft);
            written = out.size() - dstLeft;
            if (rc != static_cast<size_t>(-1)) break;
            if (errno != E2BIG) return false;  // invalid or incomplete sequence
            out.resize(out.size() * 2);
        }
        // Flush any shift state (none for GBK and UTF-8, but cheap and correct).
        char* dst = &out[written];
        size_t dstLeft = out.size() - written;
        iconv(handle_, nullptr, nullptr, &dst, &dstLeft);
        written = out.size() - dstLeft;
        out.resize(written);
        return true;
    }

private:
    iconv_t handle_;
};

// The page of the calling thread's innermost AnsiCodePageScope; 0 outside one.
thread_local int scopedCodePage = 0;

int ReadAnsiCodePage() {
    // A setting other than these two falls through to the locale.
    if (const char* forced = std::getenv("TAVRIN_ANSI_CODEPAGE")) {
        if (std::strcmp(forced, "936") == 0) return kCodePageGbk;
        if (std::strcmp(forced, "65001") == 0) return kCodePageUtf8;
    }
    return IsChineseCharset(nl_langinfo(CODESET)) ? kCodePageGbk : kCodePageUtf8;
}

}  // namespace

int AnsiCodePage() { return scopedCodePage != 0 ? scopedCodePage : ReadAnsiCodePage(); }

// An inner scope finds the outer page already set and keeps it; the outermost one puts back 0.
// Scopes must therefore end in reverse order, on the thread that opened them.
AnsiCodePageScope::AnsiCodePageScope() : outer_(scopedCodePage) { scopedCodePage = AnsiCodePage(); }

AnsiCodePageScope::~AnsiCodePageScope() { scopedCodePage = outer_; }

bool ConvertCodePage(std::string_view in, int fromCodePage, int toCodePage, std::string& out) {
    // `in` must not view `out`, which is emptied before `in` is read.
    out.clear();
    if (in.empty()) return true;
    if (fromCodePage == toCodePage) {
        out.assign(in.data(), in.size());
        return true;
    }
    Converter converter(fromCodePage, toCodePage);
    if (!converter.valid() || !converter.Run(in, out)) {
        // Run may have written part of the text before it failed.
        out.clear();
        return false;
    }
    return true;
}

std::string GbkToAnsi(std::string_view gbk) {
    std::string out;
    ConvertCodePage(gbk, kCodePageGbk, AnsiCodePage(), out);
    return out;
}

std::string Utf8ToAnsi(std::string_view utf8) {
    std::string out;
    ConvertCodePage(utf8, kCodePageUtf8, AnsiCodePage(), out);
    return out;
}

std::string AnsiToUtf8(std::string_view ansi) {
    std::string out;
    ConvertCodePage(ansi, AnsiCodePage(), kCodePageUtf8, out);
    return out;
}

}  // namespace tavrin
