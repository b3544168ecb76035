#pragma once
// The one module that converts between code pages. It stands in for the Windows code-page calls:
// the "ANSI code page" is 936 (GBK) when the process's LC_CTYPE locale is a Chinese one and
// 65001 (UTF-8) otherwise; TAVRIN_ANSI_CODEPAGE ("936" or "65001") overrides it.
#include <string>
#include <string_view>

namespace tavrin {

constexpr int kCodePageGbk = 936;
constexpr int kCodePageUtf8 = 65001;

// The code page in which texts are handed to callers. Read on every call (outside a scope below),
// so that a test or a host that changes the locale or the setting sees the change at once.
int AnsiCodePage();

// Holds the code page for the calling thread while it lives: the texts of one call (a start
// converts some forty) take the page read once, as it stood when the call began.
class AnsiCodePageScope {
public:
    AnsiCodePageScope();
    ~AnsiCodePageScope();
    AnsiCodePageScope(const AnsiCodePageScope&) = delete;
    AnsiCodePageScope& operator=(const AnsiCodePageScope&) = delete;

private:
    int outer_;
};

// Converts `in` from one code page to another. Returns false, and leaves `out` empty, when `in`
// is not valid in `fromCodePage` or a character has no form in `toCodePage`.
bool ConvertCodePage(std::string_view in, int fromCodePage, int toCodePage, std::string& out);

// Convenience forms of ConvertCodePage that return an empty text on failure.
std::string GbkToAnsi(std::string_view gbk);
std::string Utf8ToAnsi(std::string_view utf8);
std::string AnsiToUtf8(std::string_view ansi);

}  // namespace tavrin
