// One call run again and again, its first, second, third... allocation failing in turn (on the
// test's thread only; failing_allocator.h), until a run makes fewer allocations than the one that
// was to fail: each run gives the right answer or throws what reports a failed allocation
// (core/allocation_failure.h), and the process lives. A failed allocation is never read as a
// verdict on the call's input (a text that is not JSON, a key that is not usable), and no library
// the call uses ends the process for it.
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "core/allocation_failure.h"
#include "interface/TavrinAPI.h"
#include "interface/answer_decoder.h"
#include "intraday/bar_business.h"
#include "session/flow_access.h"
#include "session/server_files.h"
#include "tests/out_of_memory/failing_allocator.h"

namespace each_allocation_out_of_memory_test {

std::atomic<std::thread::id> g_sweeper{};
std::atomic<int> g_seen{0};
std::atomic<int> g_target{0};

// The allocation to fail: the target's on the sweeping thread.
bool AtTheTarget() { return std::this_thread::get_id() == g_sweeper.load() && ++g_seen == g_target.load(); }

// Runs `call` on this thread with its `target`th allocation failing: whether it answered right or
// threw what reports a failed allocation. `failed`: whether it made that many allocations.
bool AnsweredWithAllocationFailing(int target, const std::function<bool()>& call, bool& failed) {
    g_sweeper = std::this_thread::get_id();
    g_seen = 0;
    g_target = target;
    failing_allocator::FailNextWhile(AtTheTarget, 1);
    bool answered = false;
    try {
        answered = call();
    } catch (const std::exception& failure) {
        answered = tavrin::IsAllocationFailure(failure);
    }
    failed = failing_allocator::TakeUnspentFailures() == 0;
    return answered;
}

// Runs `call` once as it is, then with each of its allocations failing in turn. `call` answers
// whether its answer is the right one.
void ExpectEveryFailureAnsweredAsMemory(const std::function<bool()>& call) {
    ASSERT_TRUE(call()) << "the call itself does not answer right";  // and every lazy set-up is done
    for (int target = 1;; ++target) {
        bool failed = false;
        const bool answered = AnsweredWithAllocationFailing(target, call, failed);
        EXPECT_TRUE(answered) << "allocation " << target << " failed and the call answered wrong";
        if (!failed) break;  // every allocation of the call has failed once
        ASSERT_LT(target, 1000000) << "the call never ends its allocations";
    }
    g_sweeper = std::thread::id();
}

TEST(EachAllocationOutOfMemory, JsonReadIsTrueOrOutOfMemory) {
    // Texts (the JSON library copies them), a number that only a string stream reads, nesting.
    const std::string text = R"({"code": 200, "data": [{"name": "600000.SH", "close": 10.25e-1},
                                 {"name": "000001.SZ", "close": 123456789012345678901234.5}], "more": {"t": "x"}})";
    ExpectEveryFailureAnsweredAsMemory([&text] {
        Json::Value root;
        return tavrin::ReadJsonText(text, root) && root["data"][1]["name"].asString() == "000001.SZ" &&
               root["data"][0]["close"].asDouble() == 1.025;
    });
}

// A public key of RSA, as PEM text.
std::string RsaPublicPem() {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_RSA_gen(1024), &EVP_PKEY_free);
    if (!key) return std::string();
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

bool BuildsAnExchange(const std::string& pem) {
    tavrin::EncipheredExchange exchange;
    return tavrin::BuildEncipheredExchange(R"({"tokenID":"t"})", "auth", pem, exchange) &&
           !exchange.postedBody.empty() && exchange.key.size() == 16;
}

TEST(EachAllocationOutOfMemory, EncipheredExchangeIsBuiltOrOutOfMemory) {
    const std::string pem = RsaPublicPem();
    ASSERT_FALSE(pem.empty());
    ExpectEveryFailureAnsweredAsMemory([&pem] { return BuildsAnExchange(pem); });
}

// In processes of their own, one for each of the first allocations of the process's first `use`,
// that allocation fails: that use answers right or throws what reports a failed allocation, and
// once memory is back `use` answers right, so nothing the first use sets up for the process's life
// is left broken. 0, or 1 with the allocation on the error output. Run in a program started again
// (a threadsafe death test), so that nothing of this process has made the first use yet.
int FirstUsesAfterEachFailure(const std::function<bool()>& use, const char* what) {
    constexpr int kFirstAllocations = 300;
    for (int target = 1; target <= kFirstAllocations; ++target) {
        const pid_t child = fork();
        if (child == 0) {
            bool failed = false;
            const bool answered = AnsweredWithAllocationFailing(target, use, failed);
            _exit(!failed ? 3 : !answered ? 4 : use() && use() ? 0 : 1);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 2;
        if (WEXITSTATUS(status) == 3) return 0;  // the first use made fewer allocations
        if (WEXITSTATUS(status) == 4) {
            std::fprintf(stderr, "allocation %d of the first %s failed and it answered wrong\n", target, what);
            return 1;
        }
        if (WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "allocation %d of the first %s left it broken\n", target, what);
            return 1;
        }
    }
    return 0;
}

void ExpectFirstUsesLeaveNothingBroken(const std::function<bool()>& use, const char* what) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(FirstUsesAfterEachFailure(use, what)), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

// OpenSSL sets up RSA at its first use in a process, and a failed allocation there leaves it
// unusable for good.
TEST(EachAllocationOutOfMemory, FirstEncipheredExchangesLeaveNothingBroken) {
    const std::string pem = "-----BEGIN PUBLIC KEY-----\n"
                            "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAMb5p1/QiZVz9f24eCWa7jvpG7zFk4Yx\n"
                            "JV/J7xu0KrHBW34KdRqz5yNQXxQ35qOWzH0FVakgM93PLIL0YrbNrA0CAwEAAQ==\n"
                            "-----END PUBLIC KEY-----\n";
    ExpectFirstUsesLeaveNothingBroken([&pem] { return BuildsAnExchange(pem); }, "enciphered exchange");
}

// `plain` as a zlib body.
std::string Compressed(const std::string& plain) {
    uLongf bound = compressBound(plain.size());
    std::string out(bound, '\0');
    if (compress(reinterpret_cast<Bytef*>(&out[0]), &bound, reinterpret_cast<const Bytef*>(plain.data()),
                 plain.size()) != Z_OK) {
        return std::string();
    }
    out.resize(bound);
    return out;
}

// A received zlib body inflated through the process's bar decode buffer: right, or out of memory.
bool InflatesABarReply(const std::string& compressed, const std::string& plain) {
    std::unique_ptr<char[]> received(new char[compressed.size() + 1]);
    std::memcpy(received.get(), compressed.data(), compressed.size());
    received[compressed.size()] = '\0';
    tavrin::BarReplyBody body;
    body.Assign(std::move(received), static_cast<int64_t>(compressed.size()));
    const int code = tavrin::InflateBarReply(2, body);
    if (code == TK_ERR_OUT_OF_MEMORY) throw std::bad_alloc();  // told apart from a damaged body
    return code == TK_SUCCESS && std::string(body.Data(), static_cast<size_t>(body.Length())) == plain;
}

// The bar decode buffer and its decompressor are made at the process's first compressed bar reply.
TEST(EachAllocationOutOfMemory, FirstBarRepliesLeaveNothingBroken) {
    const std::string plain(4096, 'b');
    const std::string compressed = Compressed(plain);
    ASSERT_FALSE(compressed.empty());
    ExpectFirstUsesLeaveNothingBroken([&] { return InflatesABarReply(compressed, plain); }, "bar reply");
}

TEST(EachAllocationOutOfMemory, DecimalAbove64BitsIsWrittenOrOutOfMemory) {
    const std::string expected = "-184467440737095562.76";  // (2^64 + 0x1234) / 100, negative
    ASSERT_EQ(tavrin::DecimalToText(0x1234, 1, 2, true), expected);
    ExpectEveryFailureAnsweredAsMemory([&expected] { return tavrin::DecimalToText(0x1234, 1, 2, true) == expected; });
}

}  // namespace each_allocation_out_of_memory_test
