/*
 * Describes the running machine and draws GUIDs, asking the kernel afresh on each call. The
 * identifier comes from a chain: the links are listed, one adapter's address is chosen and turned
 * into text, and that text is hashed. Nothing is cached here, so the identifier can change when an
 * adapter appears or goes away. Failures come back as empty texts or code 0, and an empty address
 * passes down the chain as an empty identifier.
 */
#include "core/device_identity.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/md5.h"

namespace tavrin {
namespace {

constexpr char kUnknownSystem[] = "Unknown System";

struct WindowsVersionRow {
    int major;
    int minor;
    const char* name;
    const char* version;
    int code;
};

// Rows match on the exact pair only: 6.4 has no row and counts as unknown, not as the nearest
// version. Code 0 is kept out of the table because it is the answer for no match.
constexpr WindowsVersionRow kWindowsVersions[] = {
    {5, 0, "Windows 2000", "5.0", 1},  {5, 1, "Windows XP", "5.1", 2},   {5, 2, "Windows 2003", "5.2", 3},
    {6, 0, "Windows Vista", "6.0", 4}, {6, 1, "Windows 7", "6.1", 5},    {6, 2, "Windows 8", "6.2", 6},
    {6, 3, "Windows 8.1", "6.3", 7},   {10, 0, "Windows 10", "10.0", 8},
};

bool PathExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Wireless adapters report Ethernet framing; the kernel marks them in sysfs.
AdapterKind KindOf(const std::string& name, unsigned short hardwareType) {
    if (hardwareType != ARPHRD_ETHER) return AdapterKind::Other;
    const std::string base = "/sys/class/net/" + name;
    // Either entry is enough. An adapter with neither counts as Ethernet, which includes virtual
    // links with Ethernet framing and an adapter that vanished after it was listed.
    if (PathExists(base + "/wireless") || PathExists(base + "/phy80211")) return AdapterKind::Wireless;
    return AdapterKind::Ethernet;
}

struct IfAddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

std::string GetMacAddressList() { return PickAdapterAddress(ListNetworkAdapters()); }

std::string GetDeviceId() { return DeviceIdOf(GetMacAddressList()); }

std::string NewGuidString() {
    unsigned char bytes[16];
    // The kernel's generator in one call; the library's own generator only when that fails (it
    // costs several times more, and a GUID is drawn for every login and many requests).
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes)) &&
        RAND_bytes(bytes, sizeof(bytes)) != 1) {
        // Both generators failed, so the array holds no usable random bytes and must not be
        // formatted.
        return std::string();
    }
    // Keeps the low four bits and sets the high four to 4: 0xB7 becomes 0x47, so the third group
    // starts with "4".
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4: random
    // Sets the top two bits to binary 10: 0xF3 becomes 0xB3. The fourth group therefore starts
    // with 8, 9, A or B.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    // The bytes in order as upper-case hex, a dash after bytes 4, 6, 8 and 10; written directly,
    // a GUID goes into every data request.
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHexDigits[bytes[i] >> 4]);
        text.push_back(kHexDigits[bytes[i] & 0x0F]);
    }
    return text;
}

int GetWindowsVersionName(std::string& name, std::string& version) {
    // Both results get their failure values first, so the early returns below need not touch them.
    name = kUnknownSystem;
    version.clear();
    struct utsname system;
    if (uname(&system) != 0) return 0;
    int major = 0;
    int minor = 0;
    // Parsing stops after the second number: "6.1.0-13-amd64" gives 6 and 1. A release without two
    // leading numbers counts as a failed query.
    if (std::sscanf(system.release, "%d.%d", &major, &minor) != 2) return 0;
    if (std::string(system.sysname).find("Windows") != std::string::npos) {
        return WindowsVersionFromNumbers(major, minor, name, version);
    }
    version = std::to_string(major) + "." + std::to_string(minor);
    name = std::string(system.sysname) + " " + version;
    // Failures also return 0, so a caller tells them from this case by the name or the empty
    // version, not by the code.
    return 0;
}

std::vector<NetworkAdapter> ListNetworkAdapters() {
    std::vector<NetworkAdapter> adapters;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return adapters;
    // Owns the list from here on, through every way out of the loop. The entries point into it, so
    // each adapter copies its name and address.
    std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);
    // One AF_PACKET entry per link, in interface-index order.
    for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
        // The list has an entry per address, and one without an address has a null pointer; the
        // null test must come before the family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        if (link->sll_hatype == ARPHRD_LOOPBACK) continue;
        NetworkAdapter adapter;
        adapter.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        adapter.kind = KindOf(adapter.name, link->sll_hatype);
        // The reported length may exceed the 8 bytes of sll_addr: a link that reports 20 keeps its
        // first 8, and the copy stays inside the array.
        const size_t length =
            link->sll_halen <= sizeof(link->sll_addr) ? link->sll_halen : sizeof(link->sll_addr);
        adapter.address.assign(link->sll_addr, link->sll_addr + length);
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

std::string HardwareAddressText(const std::vector<uint8_t>& address) {
    std::string text;
    // Two digits, the dash and the terminating zero fill it exactly.
    char piece[4];
    for (size_t i = 0; i < address.size(); ++i) {
        std::snprintf(piece, sizeof(piece), i + 1 < address.size() ? "%02X-" : "%02X", address[i]);
        text += piece;
    }
    return text;
}

std::string PickAdapterAddress(const std::vector<NetworkAdapter>& adapters) {
    std::string taken;
    for (const NetworkAdapter& adapter : adapters) {
        std::string text = HardwareAddressText(adapter.address);
        // Holds the first non-empty text as the fallback. With a wireless adapter listed before
        // two Ethernet ones, the wireless text is held here, but the first Ethernet adapter's is
        // returned.
        if (taken.empty()) taken = text;
        if (adapter.kind == AdapterKind::Ethernet) return text;
    }
    return taken;
}

std::string DeviceIdOf(const std::string& addressText) {
    // Hashing an empty text would give a valid-looking digest, the same on every machine without
    // an address.
    if (addressText.empty()) return std::string();
    // The digest covers the text, dashes and letter case included, so a change to
    // HardwareAddressText's format changes every device identifier.
    std::string digest = Md5Hex(addressText.data(), static_cast<int>(addressText.size()));
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digest;
}

int WindowsVersionFromNumbers(int major, int minor, std::string& name, std::string& version) {
    for (const WindowsVersionRow& row : kWindowsVersions) {
        if (row.major == major && row.minor == minor) {
            name = row.name;
            version = row.version;
            return row.code;
        }
    }
    name = kUnknownSystem;
    version.clear();
    return 0;
}

}  // namespace tavrin
