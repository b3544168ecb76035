/*
 * Turns a server type into the nets to try, opens a socket to the first one that answers, and
 * tests and switches the configured proxy. ConnectServerType walks the list made by GetServerAddrs
 * and reports a successful failover to the manager. GetProxyInfo looks the proxy up, probes it,
 * installs it and then records the choice, in that order. Lasting state sits in the manager and in
 * one atomic function pointer, which SetProxyInstaller must fill before a proxy can be installed.
 */
#include "session/server_connect.h"

#include <atomic>
#include <string>

#include "core/log_writer.h"
#include "interface/TavrinAPI.h"

namespace tavrin {
namespace {

// Atomic because one thread may set the installer while another is installing a proxy;
// InstallProxy reports null as TK_ERR_INIT_CLASS.
std::atomic<ProxyInstaller> g_proxyInstaller{nullptr};

serveraddr MakeServerAddr(const servernetinfo& net, bool useInnerNet);
std::string MakeServerUrl(const servernetinfo& net, bool useInnerNet, int useHttp);
int InstallProxy(int type, const char* address, int port, bool needAuth, const char* user,
                 const char* password);

}  // namespace

int GetServerAddrs(CServerListMgr& mgr, int type, std::vector<serveraddr>& list) {
    list.clear();
    servernetgroup group;
    if (mgr.GetServerGroup(type, group)) {
        const bool useInnerNet = mgr.GetUseInnerNet();
        const size_t current = group.CurrentIndex();
        // With three nets and current index 1 the list becomes nets 1, 0, 2. The bound check
        // covers an empty group; for an index past the end the loop below still adds the nets in
        // list order.
        if (current < group.Nets.size()) list.push_back(MakeServerAddr(group.Nets[current], useInnerNet));
        for (size_t i = 0; i < group.Nets.size(); ++i) {
            if (i != current) list.push_back(MakeServerAddr(group.Nets[i], useInnerNet));
        }
        return list.empty() ? TK_ERR_SERVER_LIST : TK_SUCCESS;
    }
    LogError("does not have %s server access.\n", CServerListMgr::GetServerTypeName(type).c_str());
    return TK_ERR_INSUFFICIENT_ACCESS;
}

int GetServerUrls(CServerListMgr& mgr, int type, std::vector<serverurl>& list) {
    list.clear();
    servernetgroup group;
    if (mgr.GetServerGroup(type, group)) {
        const bool useInnerNet = mgr.GetUseInnerNet();
        const int useHttp = mgr.GetUseHttp();
        const size_t count = group.Nets.size();
        const size_t current = group.CurrentIndex();
        for (size_t step = 0; step < count; ++step) {
            // With three nets and current index 1 the steps give nets 1, 2, 0. An empty group does
            // not reach the modulo by zero, since the loop body does not run.
            const servernetinfo& net = group.Nets[(current + step) % count];
            list.push_back(serverurl{net.Type, net.Net, MakeServerUrl(net, useInnerNet, useHttp)});
        }
        return list.empty() ? TK_ERR_SERVER_LIST : TK_SUCCESS;
    }
    LogError("Get %s server url fail. Please check file ServerList.\n",
             CServerListMgr::GetServerTypeName(type).c_str());
    return TK_ERR_SERVER_LIST;
}

int ConnectServerType(CServerListMgr& mgr, int type, CSockConn& conn) {
    std::vector<serveraddr> list;
    int code = GetServerAddrs(mgr, type, list);
    if (code != TK_SUCCESS) return code;

    const std::string name = CServerListMgr::GetServerTypeName(type);
    const int timeoutSec = ConnectTimeoutSeconds(Timing::ServerConnectTimeoutMs);
    const size_t count = list.size();
    for (size_t i = 0; i < count; ++i) {
        const serveraddr& entry = list[i];
        if (ConnectSock(conn, entry.Host.c_str(), entry.Port, timeoutSec) == kConnectOk) {
            // Entry 0 came from the current net, so only a later success moves it. SwitchToNet
            // gets the entry's Net number, not its position in the list.
            if (i > 0) mgr.SwitchToNet(type, entry.Net);
            return TK_SUCCESS;
        }
        // Overwritten on each failure, so the code returned after the loop describes the last net
        // tried.
        code = ConnectFailureCode(conn);
        if (count == 1) {
            LogError("%s ServerType:%d connect fail, errid:%d.\n", name.c_str(), type, code);
            return code;
        }
        if (i + 1 < count) {
            LogInfo("%s ServerType:%d has %d nets, switchover from net %d to net %d.\n", name.c_str(), type,
                    static_cast<int>(count), entry.Net, list[i + 1].Net);
        }
    }
    LogError("%s ServerType:%d has %d nets, all the nets can not connect.\n", name.c_str(), type,
             static_cast<int>(count));
    return code;
}

void SetProxyInstaller(ProxyInstaller installer) { g_proxyInstaller.store(installer); }

int GetProxyInfo(CServerListMgr& mgr, int proxyId) {
    if (proxyId == 0) {
        // Removal needs no lookup or probe, and unlike a successful install it does not call
        // SetUseInnerNet.
        InstallProxy(0, nullptr, 0, false, nullptr, nullptr);
        mgr.SetUseProxy(0);
        return TK_SUCCESS;
    }

    proxyinfo proxy;
    if (!mgr.FindProxy(proxyId, proxy)) {
        LogError("have no %d proxy info, please check option param UseProxy=, errid:%d.\n", proxyId,
                 TK_ERR_PARAMETER);
        return TK_ERR_PARAMETER;
    }

    // Reachability test only; the probe is closed whatever the result.
    {
        CSockConn probe;
        const int timeoutSec = ConnectTimeoutSeconds(Timing::ProxyTestConnectTimeoutMs);
        const int raw = ConnectSock(probe, proxy.Host.c_str(), proxy.Port, timeoutSec);
        CloseSock(probe);
        if (raw != kConnectOk) {
            const int code = ConnectFailureCode(probe);
            LogError(
                "You have no access connect to proxy %d, please contact with our "
                "customer service. error:%d.\n",
                proxyId, code);
            return code;
        }
    }

    const int code = InstallProxy(proxy.ProxyType, proxy.Host.c_str(), static_cast<uint16_t>(proxy.Port),
                                  proxy.Verify, proxy.Username.c_str(), proxy.Password.c_str());
    if (code != TK_SUCCESS) {
        LogError("Set proxy %d fail, error:%d.\n", proxyId, code);
        return code;
    }
    // Recorded only after the installer succeeded: a failed lookup, probe or install returns
    // earlier and leaves the manager's previous choice in place.
    mgr.SetUseProxy(proxyId);
    mgr.SetUseInnerNet(proxy.UseInnerNet);
    return TK_SUCCESS;
}

int ConnectFailureCode(const CSockConn& conn) {
    return conn.connectTimedOut ? TK_ERR_NET_CONNECT_TIMEOUT : TK_ERR_NET_CONNECT;
}

int ConnectTimeoutSeconds(Timing timing) {
    const uint32_t ms = TimingMs(timing);
    // Rounds up so that the wait is not shorter than the table asks: 1500 ms gives 1 + 1 = 2
    // seconds, 3000 ms gives 3, and 0 ms gives 0, which the next line raises to 1.
    const uint32_t seconds = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
    return seconds == 0 ? 1 : static_cast<int>(seconds);
}

namespace {

serveraddr MakeServerAddr(const servernetinfo& net, bool useInnerNet) {
    serveraddr addr;
    addr.Type = net.Type;
    addr.Net = net.Net;
    // Inner port and inner host are taken together or not at all; an entry with just one of them
    // uses Port and Host, so the two pairs are not mixed.
    const bool inner = useInnerNet && net.InnerPort != 0 && !net.InnerHost.empty();
    addr.Port = inner ? net.InnerPort : net.Port;
    // A host longer than kMaxHostChars is cut without an error.
    addr.Host = (inner ? net.InnerHost : net.Host).substr(0, serveraddr::kMaxHostChars);
    return addr;
}

// An empty alternative falls back to URL, never to another alternative.
std::string MakeServerUrl(const servernetinfo& net, bool useInnerNet, int useHttp) {
    // The inner URL takes precedence over useHttp. A useHttp outside 1 to 3 goes straight to URL.
    if (useInnerNet && !net.InnerURL.empty()) return net.InnerURL;
    if (useHttp == 1 && !net.HttpURL1.empty()) return net.HttpURL1;
    if (useHttp == 2 && !net.HttpURL2.empty()) return net.HttpURL2;
    if (useHttp == 3 && !net.HttpURL3.empty()) return net.HttpURL3;
    return net.URL;
}

int InstallProxy(int type, const char* address, int port, bool needAuth, const char* user,
                 const char* password) {
    // Loaded once, so the null test and the call use the same pointer even when another thread
    // replaces the installer in between.
    ProxyInstaller installer = g_proxyInstaller.load();
    if (installer == nullptr) return TK_ERR_INIT_CLASS;
    return installer(type, address, port, needAuth, user, password);
}

}  // namespace
}  // namespace tavrin
