// Loads the built shared library the way R does (dlopen, binding to the TAVRIN_1.0 version) and
// checks what a caller sees: the error texts in both languages under both code-page settings, and
// that the library exports its C interface and nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/codepage.h"

namespace {

using GetErrString = const char* (*)(int, int);

struct DlCloser {
    void operator()(void* handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, DlCloser>;

LibraryHandle LoadLibrary() { return LibraryHandle(dlopen(TAVRIN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)); }

struct ErrorTextCase {
    int code;
    int language;
    const char* expectedUtf8;  // the Chinese texts as UTF-8 here; the library hands out the ANSI page
};

const ErrorTextCase kErrorTextCases[] = {
    {0, 0, "成功"},
    {0, 1, "success"},
    {10003003, 7, "parameter error"},  // every language but 0 is English
    {10003003, -1, "parameter error"},
    {10003003, 0, "参数错误"},
    {12345, 1, "an unknown error"},
    {-1, 1, "an unknown error"},
    {12345, 0, "未知错误"},
    {-1, 0, "未知错误"},
    {10001014, 1, "an unknown error"},  // a gap inside a group has no row
    {10000008, 1, "out of array bounds "},
    {10002000, 1, "network error"},
    {10002001, 1, "network error"},
    {10002000, 0, "网络相关错误"},
    {10002001, 0, "网络错误"},
    {10000005, 0, "gzip解压失败"},
    {10001003, 0, "用户无API权限"},  // ASCII between Chinese characters
    {10001008, 0, "用户API_LV2权限过期"},
    {10000017, 0, "海外IP受限"},
    {10000018, 1, "pop group not support this operation"},
    {10001028, 0, "专项服务权限验证失败"},
    {10002016, 1, "vestra chq quote server reconnect"},
    {10003015, 1, "the number of indicator reached upper limit int a single subscription"},
    {10003026, 0, "资讯板块代码重复"},
    {10003026, 1, "info block code repeat"},
    {10003027, 1, "an unknown error"},
};

class ExportedErrorTexts : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        setenv("TAVRIN_ANSI_CODEPAGE", GetParam(), 1);
        library_ = LoadLibrary();
        ASSERT_NE(library_, nullptr) << dlerror();
        geterrstring_ = reinterpret_cast<GetErrString>(dlvsym(library_.get(), "geterrstring", "TAVRIN_1.0"));
        ASSERT_NE(geterrstring_, nullptr) << dlerror();
    }
    void TearDown() override { unsetenv("TAVRIN_ANSI_CODEPAGE"); }

    static std::string InAnsi(const char* utf8) {
        std::string converted;
        EXPECT_TRUE(tavrin::ConvertCodePage(utf8, tavrin::kCodePageUtf8, tavrin::AnsiCodePage(), converted));
        return converted;
    }

    LibraryHandle library_;
    GetErrString geterrstring_ = nullptr;
};

TEST_P(ExportedErrorTexts, GivesTheTextOfEachCodeInTheAnsiCodePage) {
    for (const ErrorTextCase& c : kErrorTextCases) {
        const char* text = geterrstring_(c.code, c.language);
        ASSERT_NE(text, nullptr) << c.code;
        EXPECT_EQ(std::string(text), InAnsi(c.expectedUtf8))
            << "code " << c.code << " language " << c.language;
    }
}

TEST_P(ExportedErrorTexts, EveryChineseTextIsWellFormedInTheAnsiCodePage) {
    const std::string unknown = geterrstring_(10000006, 0);
    const int groupStarts[] = {10000000, 10001000, 10002000, 10003000};
    for (int groupStart : groupStarts) {
        for (int code = groupStart; code <= groupStart + 30; ++code) {
            const std::string text = geterrstring_(code, 0);
            std::string asUtf8;
            EXPECT_TRUE(tavrin::ConvertCodePage(text, tavrin::AnsiCodePage(), tavrin::kCodePageUtf8, asUtf8))
                << code;
            EXPECT_FALSE(text.empty()) << code;
            // The group headings have texts of their own.
            if (code == groupStart) {
                EXPECT_NE(text, unknown) << code;
            }
        }
    }
}

TEST_P(ExportedErrorTexts, ReturnedTextsStayValidAcrossCodePageChanges) {
    const char* first = geterrstring_(10003008, 0);
    const std::string firstCopy = first;
    setenv("TAVRIN_ANSI_CODEPAGE", std::string(GetParam()) == "936" ? "65001" : "936", 1);
    const char* other = geterrstring_(10003008, 0);
    EXPECT_NE(std::string(other), firstCopy);
    setenv("TAVRIN_ANSI_CODEPAGE", GetParam(), 1);
    EXPECT_EQ(std::string(first), firstCopy);
    EXPECT_EQ(geterrstring_(10003008, 0), first);
}

INSTANTIATE_TEST_SUITE_P(CodePages, ExportedErrorTexts, ::testing::Values("936", "65001"));

// The whole output of a shell command.
std::string CommandOutput(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string text;
    if (!pipe) return text;
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) text.append(buffer, got);
    return text;
}

// The exports a C program sees in the public header: the C preprocessor's view of it, so that
// declarations held back by their guard do not count. A declaration bound to another symbol by
// an asm label counts under that symbol.
std::set<std::string> HeaderExportNames() {
    const std::string text = CommandOutput("cc -E -P -x c -I'" TAVRIN_SOURCE_DIR "/interface' '" TAVRIN_SOURCE_DIR
                                           "/interface/TavrinAPI.h'");
    const std::regex declaration(R"re(visibility\("default"\)\)\)[^;(]*?(\w+)\s*\(([^;]*);)re");
    const std::regex label(R"re(__asm__\s*\(\s*"(\w+)"\s*\))re");
    std::set<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it) {
        const std::string rest = (*it)[2].str();
        std::smatch bound;
        names.insert(std::regex_search(rest, bound, label) ? bound[1].str() : (*it)[1].str());
    }
    return names;
}

// The names of the version script's global list; comments hold back what is not built yet.
std::set<std::string> VersionScriptNames() {
    std::ifstream in(TAVRIN_SOURCE_DIR "/interface/TavrinAPI.map");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text = std::regex_replace(text, std::regex(R"(/\*[^]*?\*/)"), " ");
    const size_t from = text.find("global:");
    const size_t to = text.find("local:");
    std::set<std::string> names;
    if (from == std::string::npos || to == std::string::npos) return names;
    const std::string globals = text.substr(from + 7, to - from - 7);
    const std::regex name(R"((\w+)\s*;)");
    for (std::sregex_iterator it(globals.begin(), globals.end(), name), end; it != end; ++it) names.insert((*it)[1]);
    return names;
}

// The library's dynamic symbols; every one must carry the version node.
std::set<std::string> LibraryExportNames() {
    std::istringstream lines(CommandOutput("nm -D --defined-only '" TAVRIN_LIBRARY_PATH "'"));
    std::set<std::string> names;
    std::string address, type, symbol;
    while (lines >> address >> type >> symbol) {
        if (symbol == "TAVRIN_1.0") continue;  // the version node itself
        const size_t at = symbol.find("@@TAVRIN_1.0");
        EXPECT_NE(at, std::string::npos) << "unversioned export " << symbol;
        names.insert(symbol.substr(0, at));
    }
    return names;
}

// A program can call exactly what the library exports: the header declares no export that is not
// built, the version script names the same set, and the library exports nothing else.
TEST(ExportedSymbols, HeaderVersionScriptAndLibraryExportTheSameNames) {
    const std::set<std::string> header = HeaderExportNames();
    ASSERT_EQ(header.count("geterrstring"), 1u) << "the header's declarations were not found";
    EXPECT_EQ(header.count("getdate"), 1u);
    EXPECT_EQ(VersionScriptNames(), header);
    EXPECT_EQ(LibraryExportNames(), header);

    LibraryHandle library = LoadLibrary();
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_EQ(dlsym(library.get(), "_ZN6tavrin9ErrorTextEii"), nullptr) << "internal C++ symbol is visible";
    EXPECT_EQ(dlsym(library.get(), "_ZN6tavrin13GetErrorTableEv"), nullptr);
}

// The first use of a thread_local with a destructor registers that destructor with the C library,
// which ends the process when the registration finds no memory: the library has no such variable,
// so it asks the C library for no such registration.
TEST(ExportedSymbols, RegistersNoPerThreadDestructor) {
    const std::string imports = CommandOutput("nm -D --undefined-only '" TAVRIN_LIBRARY_PATH "'");
    ASSERT_NE(imports.find("malloc"), std::string::npos) << "no import list: " << imports;
    EXPECT_EQ(imports.find("__cxa_thread_atexit"), std::string::npos);
}

TEST(ExportedSymbols, GetdateReachesTheLibraryNotTheCLibrary) {
    LibraryHandle library = LoadLibrary();
    ASSERT_NE(library, nullptr) << dlerror();
    void* ours = dlvsym(library.get(), "getdate", "TAVRIN_1.0");
    if (ours == nullptr) GTEST_SKIP() << "the calendar calls are not built into the library yet";
    void* libcs = dlsym(RTLD_DEFAULT, "getdate");
    EXPECT_NE(ours, libcs);
    // A plain lookup on the handle finds the library's own definition before its dependencies'.
    EXPECT_EQ(dlsym(library.get(), "getdate"), ours);
}

// The public header must also compile as C, with glibc's getdate(3) declared beside our export.
TEST(PublicHeader, CompilesAsCTogetherWithTimeH) {
    const std::string source = std::string(TAVRIN_SOURCE_DIR) + "/tests/interface/header_as_c.c.in";
    const std::string command = "cc -std=c11 -Wall -Wextra -Werror -fsyntax-only -x c -I'" TAVRIN_SOURCE_DIR
                                "/interface' '" +
                                source + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
    EXPECT_EQ(pclose(pipe.release()), 0) << output;
}

}  // namespace
