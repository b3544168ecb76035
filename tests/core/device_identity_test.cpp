/*
 * Checks how a machine's network adapters become its identifier: one adapter is picked, its
 * address is written as hex text, and the MD5 of that text is the device ID. Made-up adapters pin
 * down the choice, while the test on the real machine can check only form and agreement between
 * calls. GUID texts and system version names are covered as well.
 */
#include "core/device_identity.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace tavrin {
namespace {

TEST(DeviceIdentityTest, HardwareAddressText) {
    EXPECT_EQ(HardwareAddressText({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}), "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(HardwareAddressText({0x0a}), "0A");
    EXPECT_EQ(HardwareAddressText({}), "");
}

// Sets only the two fields that the cases below vary.
NetworkAdapter Adapter(AdapterKind kind, std::vector<uint8_t> address) {
    NetworkAdapter adapter;
    adapter.kind = kind;
    adapter.address = std::move(address);
    return adapter;
}

TEST(DeviceIdentityTest, PrefersTheFirstEthernetAdapter) {
    const NetworkAdapter wireless = Adapter(AdapterKind::Wireless, {0xaa, 1, 2, 3, 4, 5});
    const NetworkAdapter ethernet = Adapter(AdapterKind::Ethernet, {0xee, 1, 2, 3, 4, 5});
    const NetworkAdapter ethernet2 = Adapter(AdapterKind::Ethernet, {0xef, 1, 2, 3, 4, 5});
    const NetworkAdapter tunnel = Adapter(AdapterKind::Other, {});
    const NetworkAdapter other = Adapter(AdapterKind::Other, {0x0b, 1, 2, 3, 4, 5});
    struct Case {
        std::vector<NetworkAdapter> adapters;
        const char* expected;
    };
    // An Ethernet adapter wins even when listed later, and the first of several is taken. The
    // tunnel has no address and is passed over; with no address at all the result is empty.
    const Case cases[] = {
        {{wireless, ethernet}, "EE-01-02-03-04-05"},
        {{ethernet, ethernet2}, "EE-01-02-03-04-05"},
        {{tunnel, wireless, other}, "AA-01-02-03-04-05"},  // no Ethernet: the first that has an address
        {{other, ethernet2}, "EF-01-02-03-04-05"},
        {{tunnel}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(PickAdapterAddress(c.adapters), c.expected);
}

TEST(DeviceIdentityTest, DeviceIdIsTheUpperCaseMd5OfTheAddressText) {
    EXPECT_EQ(DeviceIdOf("00-1A-2B-3C-4D-5E"), "3542869C3B6EC293A0013A9484664E4D");
    // Without an address there is no ID; the MD5 of an empty text would be the same on every such
    // machine.
    EXPECT_EQ(DeviceIdOf(""), "");
}

// This machine's own adapters: the forms hold and the identifier does not change between calls.
TEST(DeviceIdentityTest, ThisMachinesIdentityIsWellFormedAndStable) {
    // "lo" is Linux's loopback interface, which has no hardware address to tell machines apart.
    for (const NetworkAdapter& adapter : ListNetworkAdapters()) EXPECT_NE(adapter.name, "lo");
    const std::string address = GetMacAddressList();
    const std::string deviceId = GetDeviceId();
    // A machine may have no usable adapter, as in some containers; then the ID must be empty too.
    if (address.empty()) {
        EXPECT_EQ(deviceId, "");
        return;
    }
    EXPECT_TRUE(std::regex_match(address, std::regex("([0-9A-F]{2}-)*[0-9A-F]{2}"))) << address;
    EXPECT_TRUE(std::regex_match(deviceId, std::regex("[0-9A-F]{32}"))) << deviceId;
    EXPECT_EQ(deviceId, DeviceIdOf(address));
    EXPECT_EQ(GetDeviceId(), deviceId);
}

TEST(DeviceIdentityTest, GuidTextsAreRandomVersion4InUpperCase) {
    // The 4 is the version digit, and the fourth group starts with 8, 9, A or B because its top
    // two bits are fixed at 10.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string guid = NewGuidString();
        ASSERT_TRUE(std::regex_match(guid, form)) << guid;
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(DeviceIdentityTest, WindowsVersionTable) {
    struct Case {
        int major, minor;
        const char* name;
        const char* version;
        int code;
    };
    const Case cases[] = {
        {5, 0, "Windows 2000", "5.0", 1},  {5, 1, "Windows XP", "5.1", 2},   {5, 2, "Windows 2003", "5.2", 3},
        {6, 0, "Windows Vista", "6.0", 4}, {6, 1, "Windows 7", "6.1", 5},    {6, 2, "Windows 8", "6.2", 6},
        {6, 3, "Windows 8.1", "6.3", 7},   {10, 0, "Windows 10", "10.0", 8}, {5, 3, "Unknown System", "", 0},
        {11, 0, "Unknown System", "", 0},
    };
    for (const Case& c : cases) {
        // Old content shows that both texts are overwritten, even for unknown numbers, where the
        // version becomes empty.
        std::string name = "stale", version = "stale";
        EXPECT_EQ(WindowsVersionFromNumbers(c.major, c.minor, name, version), c.code)
            << c.major << "." << c.minor;
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(version, c.version);
    }
}

TEST(DeviceIdentityTest, SystemVersionNamesTheKernel) {
    std::string name, version;
    // On Linux the code is 0, as for an unknown Windows, yet both texts are filled in.
    EXPECT_EQ(GetWindowsVersionName(name, version), 0);
    EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+"))) << version;
    EXPECT_EQ(name, "Linux " + version);
}

}  // namespace
}  // namespace tavrin
