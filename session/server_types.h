#pragma once
// Server types of the service and the records of the server list: the nets of a type, the
// entries handed to connecting code and the configured proxies. Plain values; CServerListMgr
// owns the live copies.
#include <cstddef>
#include <string>
#include <vector>

namespace tavrin {

// The server kinds of the server list. Numbers are fixed by the service; 23 to 200 do not exist.
enum ServerType : int {
    kServerDLFW = 1,
    kServerXTFW = 2,    // system connection (keep-alive and notices)
    kServerZBFW = 3,    // most data requests
    kServerDARA = 4,
    kServerXGFW = 5,
    kServerHGZB = 6,
    kServerZURE = 7,
    kServerRNTJ = 8,
    kServerQHTJ = 9,
    kServerLSFZ = 10,
    kServerSHFZ = 11,
    kServerZHZB = 12,
    kServerQXFW = 13,
    kServerSHHQ = 14,
    kServerSHHQWP = 15,
    kServerLBXY = 16,
    kServerVEDI = 17,   // information (news) server
    kServerJJGZMB = 18,
    kServerXDLFW = 19,  // login service
    kServerBBFW = 20,
    kServerJJTJ = 21,
    kServerZXGFW = 22,
    kServerHLSFZ = 201,
    kServerHQXFW = 202,  // account service (HTTPS)
    kServerCSDIN = 203,  // web service (HTTP)
};

// The range of server type numbers a request may name; outside it a request is refused before it
// connects.
constexpr int kLowestServerType = kServerDLFW;
constexpr int kHighestServerType = kServerCSDIN;
constexpr bool IsKnownServerType(int type) { return type >= kLowestServerType && type <= kHighestServerType; }

// The four-to-six-letter name that log lines print for a type; "None" for a number without one.
const char* ServerTypeName(int type);

// Every server type number in ascending order.
const std::vector<int>& AllServerTypes();

// One net of one server type, as the data files list it.
struct servernetinfo {
    int Type = 0;
    int Net = 0;        // names the net within its type ("ServerSelect.txt", switch operations)
    int Port = 0;
    int InnerPort = 0;  // port of InnerHost
    std::string Host;   // dotted IPv4 address
    std::string InnerHost;
    std::string Name;
    std::string NetName;
    std::string SerName;
    std::string URL;       // base URL for types reached over HTTP
    std::string InnerURL;
    std::string HttpURL1;  // alternatives selected by the start option "USEHTTP="
    std::string HttpURL2;
    std::string HttpURL3;
    bool BAK = false;      // a backup net

    // Sameness of address: Net, NetName, SerName and BAK take no part. Used to drop repeated
    // entries when a document is read.
    bool operator==(const servernetinfo& other) const;
    bool operator!=(const servernetinfo& other) const { return !(*this == other); }
};

// The nets of one type and which of them is current.
struct servernetgroup {
    int Type = 0;
    int CurrentNet = 0;    // index into Nets; an index past the end counts as 0
    int FailureCount = 0;  // network failures in a row against the type
    std::vector<servernetinfo> Nets;  // never empty in a group of the manager

    // CurrentNet when it indexes a net, else 0.
    size_t CurrentIndex() const;
};

// One entry of a connect list.
struct serveraddr {
    static constexpr size_t kMaxHostChars = 15;  // a dotted IPv4 address; longer texts are cut
    int Type = 0;
    int Net = 0;
    int Port = 0;
    std::string Host;
};

// One entry of a URL list.
struct serverurl {
    int Type = 0;
    int Net = 0;
    std::string URL;
};

// One proxy of the configuration's "ProxyList"; "USEPROXY=" picks it by ProxyID.
struct proxyinfo {
    int ProxyID = 0;
    std::string Name;
    int ProxyType = 1;  // the proxy kind as setproxy takes it
    std::string Host;
    int Port = 0;
    bool Verify = true;  // the proxy wants a user name and password
    std::string Username;
    std::string Password;
    bool UseInnerNet = false;  // use the servers' inner addresses behind this proxy
};

}  // namespace tavrin
