// setproxy, setcallback and setserverlistdir: their argument checks and what they leave in force.
#include <gtest/gtest.h>

#include <string>

#include "core/http_client.h"
#include "core/proxy_connect.h"
#include "interface/TavrinAPI.h"
#include "interface/session_calls.h"
#include "session/notice_thread.h"
#include "session/server_list_mgr.h"

namespace {

// The proxy is process-wide, so it is cleared when the scope ends, also after a failed assertion;
// otherwise later tests would connect through it.
struct ProxyReset {
    ~ProxyReset() { setproxy(0, nullptr, 0, false, nullptr, nullptr); }
};

TEST(SessionProxyTest, AddressChecksFollowTheDottedFormWithinFifteenCharacters) {
    ProxyReset reset;
    struct Case {
        const char* address;
        int code;
    };
    const Case cases[] = {
        {"192.168.001.010", TK_SUCCESS},
        {"1..2.3.4", TK_SUCCESS},  // empty pieces are skipped: four pieces remain
        {"1.2.3", TK_ERR_PARAMETER},
        {"1.2.3.4.5", TK_ERR_PARAMETER},
        {"256.1.1.1", TK_ERR_PARAMETER},
        {"1.2.3.a", TK_ERR_PARAMETER},
        {"1.2.3.4 ", TK_ERR_PARAMETER},
        {"1.2.3.99999999999", TK_ERR_PARAMETER},  // 17 characters: refused on length
        {"0001.0002.03.004", TK_ERR_PARAMETER},   // 16 characters, each piece fine
        {"", TK_ERR_IN_PARAM_NULL},
        {nullptr, TK_ERR_IN_PARAM_NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address == nullptr ? "null" : c.address);
        EXPECT_EQ(tavrin::CheckProxyAddress(c.address), c.code);
        // The export must refuse with the same code as the bare address check, which shows that it
        // passes the result on unchanged.
        EXPECT_EQ(setproxy(1, c.address, 8080, false, nullptr, nullptr), c.code);
    }
}

// With authentication asked for, type 1 needs a user name and type 4 also a password, while type 3
// accepts neither being given. One call fills two records, one for socket connections and one for
// HTTP, and both are compared.
TEST(SessionProxyTest, RecordsTakeCredentialsAsTheProxyKindNeeds) {
    ProxyReset reset;
    struct Case {
        int type;
        bool needAuth;
        const char* user;
        const char* password;
        int code;
        long curlType;
        const char* socketUser;  // what the socket record keeps
    };
    const Case cases[] = {
        {1, true, "u", "p", TK_SUCCESS, 0, "u"},
        {1, true, "", "p", TK_ERR_USERNAME_EMPTY, 0, nullptr},
        {4, true, "u", nullptr, TK_ERR_PASSWORD_EMPTY, 0, nullptr},
        {3, true, nullptr, nullptr, TK_SUCCESS, 4, ""},  // SOCKS4 takes no password
        {2, false, "u", "p", TK_SUCCESS, 2, ""},         // no authentication: the socket record stays empty
        {4, true, "u", "p", TK_SUCCESS, 5, "u"},
        {7, false, nullptr, nullptr, TK_SUCCESS, 0, ""},  // accepted; socket connections fail at the proxy
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Clearing first is what gives the empty-address checks their meaning: without it, a
        // refused call would still show the address of the case before.
        ASSERT_EQ(setproxy(0, nullptr, 0, false, nullptr, nullptr), TK_SUCCESS);
        EXPECT_EQ(setproxy(c.type, "127.0.0.9", 70000, c.needAuth, c.user, c.password), c.code);
        const tavrin::ProxySetting socketProxy = tavrin::SnapshotProxySetting();
        const tavrin::HttpProxySetting httpProxy = tavrin::GetHttpClient().Proxy();
        // Refused rows carry a null socketUser, so they must leave the loop before it is compared
        // with a string.
        if (c.code != TK_SUCCESS) {
            // A refused call changes nothing.
            EXPECT_TRUE(socketProxy.address.empty());
            EXPECT_TRUE(httpProxy.address.empty());
            continue;
        }
        EXPECT_EQ(socketProxy.type, c.type);
        EXPECT_EQ(socketProxy.address, "127.0.0.9");
        // The port is cut to 16 bits: 70000 - 65536 = 4464, which the HTTP record holds as text.
        EXPECT_EQ(socketProxy.port, 70000 % 65536);
        EXPECT_EQ(socketProxy.user, c.socketUser);
        EXPECT_EQ(httpProxy.curlType, c.curlType);
        EXPECT_EQ(httpProxy.port, "4464");
        // The HTTP record keeps the user name even without authentication: the type 2 row has "u"
        // here but an empty name in the socket record.
        EXPECT_EQ(httpProxy.user, c.user == nullptr ? "" : c.user);
    }
    // Type 0 clears both records and does not check the other arguments, so even an address that
    // is no address succeeds.
    EXPECT_EQ(setproxy(0, "ignored", 1, true, "u", "p"), TK_SUCCESS);
    EXPECT_TRUE(tavrin::SnapshotProxySetting().address.empty());
    EXPECT_TRUE(tavrin::GetHttpClient().Proxy().address.empty());
}

int FirstCallback(const _tagTKMSG*, void*) { return 1; }

// A caller cannot remove its callback by passing null; the earlier one stays in force.
TEST(SessionCallbackTest, NullCallbackIsRefusedAndKeepsTheOneInForce) {
    ASSERT_EQ(setcallback(FirstCallback), TK_SUCCESS);
    EXPECT_EQ(setcallback(nullptr), TK_ERR_PARAMETER);
    {
        tavrin::CriticalSectionGuard guard(tavrin::MainCallbackLock());
        EXPECT_EQ(tavrin::MainCallback(), &FirstCallback);
        // Since the export refuses null, the slot is emptied directly, under the lock that guards
        // it, so that no later test inherits this callback.
        tavrin::MainCallback() = nullptr;
    }
}

// The stored folder has forward slashes and a slash at its end, so file names can be appended
// directly. The manager is process-wide, hence the earlier path is saved and set back.
TEST(SessionDataFolderTest, NullFolderChangesNothing) {
    tavrin::CServerListMgr& manager = tavrin::GetServerListMgr();
    const std::string before = manager.GetServerListPath();
    setserverlistdir("some\\data");
    EXPECT_EQ(manager.GetServerListPath(), "some/data/");
    setserverlistdir(nullptr);
    EXPECT_EQ(manager.GetServerListPath(), "some/data/");
    setserverlistdir(before.c_str());
}

}  // namespace
