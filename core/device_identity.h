#pragma once
// What the login messages say about this machine: an adapter's hardware address, the device
// identifier derived from it, new GUID texts and the system's version name.
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

enum class AdapterKind {
    Ethernet,  // wired Ethernet: preferred, as its address is the most stable
    Wireless,  // Ethernet framing over a radio
    Other,
};

struct NetworkAdapter {
    std::string name;
    AdapterKind kind = AdapterKind::Other;
    std::vector<uint8_t> address;  // hardware address; empty when the adapter has none
};

// The hardware-address text of the first Ethernet adapter, or else of the first adapter that has an
// address ("00-1A-2B-3C-4D-5E"); empty when there is none.
std::string GetMacAddressList();

// MD5 of GetMacAddressList's text as 32 upper-case hexadecimal digits; empty without an address.
std::string GetDeviceId();

// A new random (version 4) GUID as "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in upper case, from the
// cryptographic generator; empty when the generator fails.
std::string NewGuidString();

// The system's name and version: a Windows version from the version table, otherwise the kernel's
// name with its major.minor release (e.g. "Linux 6.1", "6.1") and code 0. A failed query gives
// "Unknown System", an empty version text and 0.
int GetWindowsVersionName(std::string& name, std::string& version);

// ---- The pieces above, each usable on its own ------------------------------------------------

// The machine's network adapters in the system's order, loopback left out.
std::vector<NetworkAdapter> ListNetworkAdapters();

// Each byte as two upper-case hexadecimal digits, joined by "-".
std::string HardwareAddressText(const std::vector<uint8_t>& address);

// The address text that GetMacAddressList picks from these adapters.
std::string PickAdapterAddress(const std::vector<NetworkAdapter>& adapters);

// The device identifier of a hardware-address text (empty for an empty text).
std::string DeviceIdOf(const std::string& addressText);

// The Windows version table: name, version text and code for a major.minor pair; any pair not in
// the table gives "Unknown System", an empty version text and 0.
int WindowsVersionFromNumbers(int major, int minor, std::string& name, std::string& version);

}  // namespace tavrin
