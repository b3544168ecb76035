#pragma once
// The library's one table of result-code texts, in Chinese and English. Every error text that the
// library hands out or logs comes from here.
#include <map>
#include <mutex>
#include <string>

namespace tavrin {

constexpr int kLanguageChinese = 0;  // any other language number means English
constexpr int kLanguageEnglish = 1;  // the language of the library's own log lines

class ErrorTable {
public:
    // Stores both texts under the code, replacing what stood there. chineseGbk is in code page 936.
    // Only called while the table is built, before the first lookup.
    void AddErrorText(int code, const char* chineseGbk, const char* english);

    // The code's text: Chinese in the ANSI code page for language 0, English for any other. A code
    // without a row gives the text of 10000006, failing that "unknown err". Never null; the pointer
    // stays valid as long as the table.
    const char* ErrorText(int code, int language) const;

private:
    using TextMap = std::map<int, std::string>;

    const TextMap& ChineseInAnsi() const;
    static const char* Lookup(const TextMap& texts, int code);

    TextMap english_;
    TextMap chineseGbk_;
    // The Chinese texts converted to UTF-8, made on the first lookup under that code page and kept,
    // so that the returned pointers stay valid; lookups after it take no lock.
    mutable std::once_flag utf8Once_;
    mutable TextMap chineseUtf8_;
};

// The process-wide table, filled with every row on first use.
ErrorTable& GetErrorTable();

// Shorthand for GetErrorTable().ErrorText(code, language).
const char* ErrorText(int code, int language);
// The English text of a code.
inline const char* EnglishText(int code) { return ErrorText(code, 1); }

}  // namespace tavrin
