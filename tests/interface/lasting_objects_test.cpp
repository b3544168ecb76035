// The error table, the answer inflater and the request recorder outlive the process's exit: a host
// thread that still runs requests while main returns must find them intact.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "interface/TavrinAPI.h"
#include "interface/error_table.h"
#include "interface/answer_inflater.h"
#include "interface/request_record.h"
#include "session/server_list_mgr.h"
#include "sim/frames.h"

namespace tavrin {
namespace {

// Runs in a death-test child: a thread looks up error texts, inflates answers
// and records requests without pause while the main thread leaves through exit(), which runs the
// destructors of static objects. Exits 0 unless something it uses was torn down under it.
void ExitWhileAThreadRunsRequests(const std::string& folder) {
    std::ofstream(folder + kRecordMarkerName).put('\n');
    GetServerListMgr().SetServerListPath(folder.c_str());
    SetRecordCommandSwitch(1);

    const std::string packed = tavrin_sim::GzipCompress(std::string(8 * 1048576, 'a'));
    std::atomic<int> rounds{0};
    std::thread host([&] {
        while (true) {
            if (std::strlen(ErrorText(TK_ERR_NET_RECV, 1)) == 0) std::_Exit(3);
            tavrin::WarmBytes compressed(new char[packed.size()]);
            std::memcpy(compressed.get(), packed.data(), packed.size());
            tavrin::WarmBytes inflated;
            int64_t inflatedLength = 0;
            if (GunzipAnswer(compressed, static_cast<int64_t>(packed.size()), inflated, inflatedLength) != 0) {
                std::_Exit(4);
            }
            RecordCommand("lasting", "$-rpt\r\n$name=Lasting", 3);
            rounds.fetch_add(1);
        }
    });
    host.detach();
    while (rounds.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::exit(0);
}

TEST(LastingObjects, AHostThreadStillRunningRequestsAtExitFindsThemIntact) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string folder = (std::filesystem::temp_directory_path() / "tavrin-lasting-XXXXXX").string();
    ASSERT_NE(mkdtemp(&folder[0]), nullptr);
    for (int attempt = 0; attempt < 5; ++attempt) {
        EXPECT_EXIT(ExitWhileAThreadRunsRequests(folder + "/"), ::testing::ExitedWithCode(0), "");
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace tavrin
