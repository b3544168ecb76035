// File snapshots: bytes kept with a file's status are handed out only for that status, and only
// once the file's last change has settled; the readers that use them never see stale bytes.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/file_snapshots.h"
#include "core/text_helpers.h"
#include "session/server_files.h"
#include "tests/scratch_folder.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class FileSnapshotsTest : public ::testing::Test {
protected:
    std::string PathOf(const char* name) const { return folder_.File(name); }

    // Writes `bytes` into the file in place (same inode), or as a new file renamed over it.
    static void WriteInPlace(const std::string& path, const std::string& bytes) {
        std::FILE* file = std::fopen(path.c_str(), fs::exists(path) ? "r+b" : "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        ASSERT_EQ(std::fclose(file), 0);
    }
    static void Replace(const std::string& path, const std::string& bytes) {
        const std::string temporary = path + ".new";
        std::ofstream(temporary, std::ios::binary) << bytes;
        fs::rename(temporary, path);
    }
    static struct stat StatusOf(const std::string& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        return status;
    }

    // A clock far enough ahead that every file's last change counts as settled.
    static timespec Later() {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        now.tv_sec += 60;
        return now;
    }

    // The kept bytes as text; false when none are handed out.
    static bool Found(FileSnapshots& snapshots, const std::string& path, const struct stat& status,
                      std::string& bytes) {
        const FileSnapshots::Bytes kept = snapshots.Find(path, status);
        if (kept) bytes = *kept;
        return kept != nullptr;
    }
    static void Keep(FileSnapshots& snapshots, const std::string& path, const struct stat& status,
                     const std::string& bytes) {
        snapshots.Keep(path, status, std::make_shared<const std::string>(bytes));
    }

    tavrin_test::ScratchFolder folder_;
};

TEST_F(FileSnapshotsTest, KeptBytesAreHandedOutOnlyForTheStatusTheyWereReadWith) {
    FileSnapshots snapshots(&Later);
    const std::string path = PathOf("config");
    WriteInPlace(path, "first");
    Keep(snapshots, path, StatusOf(path), "first");
    std::string bytes;
    ASSERT_TRUE(Found(snapshots, path, StatusOf(path), bytes));
    EXPECT_EQ(bytes, "first");
    // One snapshot, one pointer: what a caller made of the bytes holds while the pointer does.
    EXPECT_EQ(snapshots.Find(path, StatusOf(path)), snapshots.Find(path, StatusOf(path)));
    EXPECT_FALSE(Found(snapshots, PathOf("other"), StatusOf(path), bytes));

    Replace(path, "later");  // same size, another file
    EXPECT_FALSE(Found(snapshots, path, StatusOf(path), bytes));
    // A file larger than a snapshot holds, or bytes that are not the whole file, are not kept.
    const std::string large(FileSnapshots::kMaxFileBytes + 1, 'x');
    Replace(path, large);
    Keep(snapshots, path, StatusOf(path), large);
    EXPECT_FALSE(Found(snapshots, path, StatusOf(path), bytes));
    Keep(snapshots, path, StatusOf(path), "part");
    EXPECT_FALSE(Found(snapshots, path, StatusOf(path), bytes));
}

// File times move in steps: a change younger than the file system's window is not vouched for.
TEST_F(FileSnapshotsTest, AFileChangedWithinItsSettleWindowIsNotKept) {
    using std::chrono::nanoseconds;
    const std::string path = PathOf("select");
    WriteInPlace(path, "1234");
    const struct stat status = StatusOf(path);
    for (const nanoseconds window : {FileSnapshots::kCoarseSettle, FileSnapshots::kFineSettle}) {
        timespec now = status.st_ctim;
        FileSnapshots snapshots([&now] { return now; }, [window](const std::string&, const struct stat&) { return window; });
        std::string bytes;
        for (const nanoseconds age : {nanoseconds(0), window - nanoseconds(1), window}) {
            const nanoseconds at = std::chrono::seconds(status.st_ctim.tv_sec) + nanoseconds(status.st_ctim.tv_nsec) + age;
            now.tv_sec = static_cast<time_t>(at.count() / 1000000000);
            now.tv_nsec = static_cast<long>(at.count() % 1000000000);
            Keep(snapshots, path, status, "1234");
            EXPECT_EQ(Found(snapshots, path, status, bytes), age == window)
                << "window " << window.count() << " ns, age " << age.count() << " ns";
        }
    }
}

// The fine window only where the file system keeps nanoseconds and the file's time has them.
TEST_F(FileSnapshotsTest, TheFineWindowIsOnlyForLocalFileSystemsThatKeepNanoseconds) {
    struct stat withNanoseconds {};
    withNanoseconds.st_ctim = {1700000000, 123456789};
    struct stat wholeSeconds {};
    wholeSeconds.st_ctim = {1700000000, 0};
    struct Case {
        const char* what;
        long type;
        const struct stat& status;
        std::chrono::nanoseconds window;
    };
    const Case cases[] = {
        {"ext4", EXT4_SUPER_MAGIC, withNanoseconds, FileSnapshots::kFineSettle},
        {"tmpfs", TMPFS_MAGIC, withNanoseconds, FileSnapshots::kFineSettle},
        {"xfs", XFS_SUPER_MAGIC, withNanoseconds, FileSnapshots::kFineSettle},
        {"ext4 of whole seconds", EXT4_SUPER_MAGIC, wholeSeconds, FileSnapshots::kCoarseSettle},
        {"FAT", MSDOS_SUPER_MAGIC, withNanoseconds, FileSnapshots::kCoarseSettle},
        {"NFS", NFS_SUPER_MAGIC, withNanoseconds, FileSnapshots::kCoarseSettle},
        {"unknown", 0x12345678, withNanoseconds, FileSnapshots::kCoarseSettle},
    };
    for (const Case& c : cases) EXPECT_EQ(FileSnapshots::SettleWindowOn(c.type, c.status), c.window) << c.what;
    EXPECT_EQ(FileSnapshots::FileSystemSettleWindow(PathOf("missing/none"), withNanoseconds), FileSnapshots::kCoarseSettle);
}

TEST_F(FileSnapshotsTest, OnlyTheLastFilesAreKept) {
    FileSnapshots snapshots(&Later);
    for (size_t i = 0; i <= FileSnapshots::kMaxFiles; ++i) {
        const std::string path = PathOf(("file" + std::to_string(i)).c_str());
        WriteInPlace(path, "bytes");
        Keep(snapshots, path, StatusOf(path), "bytes");
    }
    std::string bytes;
    EXPECT_FALSE(Found(snapshots, PathOf("file0"), StatusOf(PathOf("file0")), bytes));
    const std::string last = PathOf(("file" + std::to_string(FileSnapshots::kMaxFiles)).c_str());
    EXPECT_TRUE(Found(snapshots, last, StatusOf(last), bytes));
}

// The readers through the process's snapshots: a file rewritten in place with as many bytes,
// right after it was read, reads as its new bytes.
TEST_F(FileSnapshotsTest, ReadersSeeAFileRewrittenInPlaceAtOnce) {
    const std::string path = PathOf("userInfo");
    WriteInPlace(path, "aaaa");
    ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    std::string bytes;
    ASSERT_TRUE(ReadMeasuredFile(path, bytes));
    EXPECT_EQ(bytes, "aaaa");
    EXPECT_TRUE(FileHoldsExactly(path, "aaaa", true));

    WriteInPlace(path, "bbbb");
    ASSERT_TRUE(ReadMeasuredFile(path, bytes));
    EXPECT_EQ(bytes, "bbbb");
    EXPECT_FALSE(FileHoldsExactly(path, "aaaa", true));
    EXPECT_TRUE(FileHoldsExactly(path, "bbbb", true));
}

}  // namespace
}  // namespace tavrin
