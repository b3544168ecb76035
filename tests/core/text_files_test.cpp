/*
 * Checks whole-file reading and writing, the same-content test and the appending of formatted
 * records against real files. Each test works in a temporary folder of its own, made before it and
 * removed after it, so the tests share no files. Results are mostly checked through standard
 * streams and file status rather than through the helpers' own return values alone. Beyond the
 * bytes themselves, the tests pin down file modes, the results for bad arguments and paths, and
 * that records appended by several threads through one shared writer stay whole.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/text_helpers.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class TextFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tavrin_text_XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable string, and `pattern` holds
        // the real folder name only after the call.
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string PathOf(const char* name) const { return (dir_ / name).string(); }

    // Reads without ReadWholeFile, so a fault in the reader can't hide one in the writer. A file
    // that can't be opened also gives an empty string.
    static std::string Contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path dir_;
};

TEST_F(TextFiles, WriteThenReadKeepsEveryByte) {
    // The length is passed because the text holds a zero byte: without it the string would end
    // after 13 of its 19 bytes.
    const std::string bytes("line1\nline2\r\n\0tail\n", 19);
    const std::string path = PathOf("data.bin");
    EXPECT_EQ(WriteWholeFile(path.c_str(), bytes.data(), static_cast<int>(bytes.size()), false), bytes.size());
    EXPECT_EQ(Contents(path), bytes) << "line feeds are stored as they are";

    size_t size = 0;
    auto buffer = ReadWholeFile(path.c_str(), size);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(size, bytes.size());
    EXPECT_EQ(std::string(buffer.get(), size), bytes);
    // The buffer has one zero byte past the content, which `size` doesn't count.
    EXPECT_EQ(buffer[size], '\0');
}

TEST_F(TextFiles, AppendAddsAndOverwriteReplaces) {
    const std::string path = PathOf("log.txt");
    // The last argument selects appending, which also creates a file that isn't there yet.
    EXPECT_EQ(WriteWholeFile(path.c_str(), "abc", 3, true), 3u);
    EXPECT_EQ(WriteWholeFile(path.c_str(), "def", 3, true), 3u);
    EXPECT_EQ(Contents(path), "abcdef");
    EXPECT_EQ(WriteWholeFile(path.c_str(), "x", 1, false), 1u);
    EXPECT_EQ(Contents(path), "x");
    // Writing no bytes without appending still empties the file. The result is 0, the same value a
    // failed write gives, so the content has to be checked.
    EXPECT_EQ(WriteWholeFile(path.c_str(), "", 0, false), 0u);
    EXPECT_EQ(Contents(path), "");
}

// The data folder's files hold a user's data: whatever the umask, they are owner-only, and a
// file left with a wider mode by an earlier version is narrowed when it is written again.
TEST_F(TextFiles, WrittenFilesAreOwnerOnly) {
    // With an empty mask, the modes seen below come from the helpers themselves. The mask belongs
    // to the whole process, so it is put back before the modes are compared.
    const mode_t savedMask = umask(0);
    const std::string fresh = PathOf("fresh");
    const std::string wide = PathOf("wide");
    const std::string record = PathOf("record");
    ASSERT_EQ(WriteWholeFile(fresh.c_str(), "a", 1, false), 1u);
    {
        std::ofstream(wide) << "old";
    }
    std::filesystem::permissions(wide, std::filesystem::perms::all);
    // Appending keeps the old content, so the file is not new, yet its mode must still shrink from
    // 0777 to 0600.
    ASSERT_EQ(WriteWholeFile(wide.c_str(), "b", 1, true), 1u);
    RecordWriter writer;
    AppendFormatToFile(writer, record.c_str(), "%s", "c");
    umask(savedMask);
    for (const std::string& path : {fresh, wide, record}) {
        EXPECT_EQ(std::filesystem::status(path).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << path;
    }
}

// A file counts as holding the bytes only when nothing of it would change by rewriting it.
TEST_F(TextFiles, FileHoldsExactlyOnlyTheSameBytesInAPlainFile) {
    const std::string path = PathOf("held.txt");
    const std::string bytes(5000, 'q');  // longer than one read piece
    // The temporary stream closes at the end of this statement, so all 5000 bytes are in the file
    // before it is compared.
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0600);
    EXPECT_TRUE(FileHoldsExactly(path, bytes, false));
    EXPECT_TRUE(FileHoldsExactly(path, bytes, true));

    struct Case {
        const char* what;
        std::string bytes;
    };
    // The first case differs only in byte 5000, so a comparison that stops after its first piece
    // would pass it. The 4999 and 5001 cases agree with the file as far as they go and differ in
    // length alone.
    const Case others[] = {
        {"one byte differs at the end", std::string(4999, 'q') + "r"},
        {"shorter", std::string(4999, 'q')},
        {"longer", std::string(5001, 'q')},
        {"empty", std::string()},
    };
    for (const Case& other : others) EXPECT_FALSE(FileHoldsExactly(path, other.bytes, false)) << other.what;

    ::chmod(path.c_str(), 0644);
    // The same bytes under mode 0644 separate the two questions: the last argument decides whether
    // the mode counts too.
    EXPECT_TRUE(FileHoldsExactly(path, bytes, false));
    EXPECT_FALSE(FileHoldsExactly(path, bytes, true)) << "readable by others: to be rewritten owner-only";

    const std::string link = PathOf("link.txt");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(FileHoldsExactly(link, bytes, false)) << "a link is replaced, never trusted";
    // Compared with empty bytes on purpose: a file that can't be read must not pass for one that
    // is empty.
    EXPECT_FALSE(FileHoldsExactly(PathOf("missing.txt"), std::string(), false));
    EXPECT_FALSE(FileHoldsExactly(dir_.string(), std::string(), false)) << "a folder is no file";
}

TEST_F(TextFiles, LargeFileReadsWhole) {
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    // The multiplication comes before the shift, giving 0, 16, 32, 49 and so on. The pattern
    // repeats only every 2048 bytes, so most misplaced pieces would show.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 >> 3);
    const std::string path = PathOf("large.bin");
    ASSERT_EQ(WriteWholeFile(path.c_str(), bytes.data(), static_cast<int>(bytes.size()), false), bytes.size());
    size_t size = 0;
    auto buffer = ReadWholeFile(path.c_str(), size);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(size, bytes.size());
    EXPECT_EQ(std::string(buffer.get(), size), bytes);
}

TEST_F(TextFiles, UnopenableOrBadArgumentsGiveNothing) {
    // Starts at 99 so that the 0 expected afterwards must have been written by the failing call.
    size_t size = 99;
    EXPECT_EQ(ReadWholeFile(PathOf("missing").c_str(), size), nullptr);
    EXPECT_EQ(size, 0u);
    size = 99;
    EXPECT_EQ(ReadWholeFile(dir_.c_str(), size), nullptr) << "a directory is not a file";
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(ReadWholeFile(nullptr, size), nullptr);

    const std::string inMissingDir = PathOf("no/such/file");
    EXPECT_EQ(WriteWholeFile(inMissingDir.c_str(), "abc", 3, false), 0u);
    EXPECT_EQ(WriteWholeFile(PathOf("f").c_str(), nullptr, 3, false), 0u);
    EXPECT_EQ(WriteWholeFile(PathOf("f").c_str(), "abc", -1, false), 0u);
    EXPECT_EQ(WriteWholeFile(nullptr, "abc", 3, false), 0u);
    // The calls with a null buffer and a negative count must be refused before the file is opened,
    // or they would leave an empty one behind.
    EXPECT_FALSE(fs::exists(PathOf("f")));
}

TEST_F(TextFiles, EmptyFileReadsAsEmptyZeroTerminatedBuffer) {
    const std::string path = PathOf("empty");
    std::ofstream(path).close();
    size_t size = 99;
    auto buffer = ReadWholeFile(path.c_str(), size);
    // An empty file and a failed read both give size 0; only the non-null buffer tells them apart.
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer[0], '\0');
}

TEST_F(TextFiles, RecordsFromManyThreadsNeverInterleave) {
    const std::string path = PathOf("Command.txt");
    // One writer is shared by all threads, as it is what keeps their records apart.
    RecordWriter writer;
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {  // test worker threads, each appending its own records
            const std::string body(5000, static_cast<char>('a' + t));
            for (int i = 0; i < kRecords; ++i) AppendFormatToFile(writer, path.c_str(), "[%d]%s\n", t, body.c_str());
        });
    }
    for (auto& thread : threads) thread.join();

    std::istringstream lines(Contents(path));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // Three characters of "[t]" plus 5000 of body; getline has dropped the line feed. Two
        // records run together would break this length.
        ASSERT_EQ(line.size(), 5003u);
        // The digit in the prefix gives the letter the body must consist of: "[2]" calls for 'c'
        // from position 3 on. This holds for single-digit thread numbers only.
        const char mark = static_cast<char>('a' + (line[1] - '0'));
        ASSERT_EQ(line.find_first_not_of(mark, 3), std::string::npos) << "record " << count << " is mixed";
    }
    EXPECT_EQ(count, kThreads * kRecords);
}

TEST_F(TextFiles, OverlongRecordIsCutAndUnopenablePathSkipped) {
    RecordWriter writer;
    const std::string huge(RecordWriter::kBufferSize + 100, 'z');
    const std::string path = PathOf("cut.txt");
    AppendFormatToFile(writer, path.c_str(), "%s", huge.c_str());
    // One byte of the buffer goes to the terminating zero, so at most kBufferSize - 1 characters
    // of a record reach the file.
    EXPECT_EQ(fs::file_size(path), RecordWriter::kBufferSize - 1);
    AppendFormatToFile(writer, PathOf("no/dir/x.txt").c_str(), "%s", "lost");
    // Goes back to the first path after the skipped one: the writer must still work, and the
    // single "!" brings the size to exactly kBufferSize.
    AppendFormatToFile(writer, path.c_str(), "%s", "!");
    EXPECT_EQ(fs::file_size(path), RecordWriter::kBufferSize);
}

}  // namespace
}  // namespace tavrin
