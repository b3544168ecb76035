#pragma once
// Connections by server type: the connect and URL lists of a type (current net first), the
// connect with failover over them and the proxy chosen by "USEPROXY=". The moves of the current
// net belong to CServerListMgr (SwitchToNet, CountRequestFailure). No code of the library connects
// to a fixed address; it names a server type and lets these functions pick the net.
//
// Any thread may call them. They read copies of the groups and never connect while holding the
// manager lock.
#include <vector>

#include "core/sock_conn.h"
#include "core/timing.h"
#include "session/server_list_mgr.h"
#include "session/server_types.h"

namespace tavrin {

// The connect list of a type: the current net first, then the other nets in list order (no
// wrap-around). 0, 10001012 (no group, logged) or 10000011 (empty list).
int GetServerAddrs(CServerListMgr& mgr, int type, std::vector<serveraddr>& list);

// The URL list of a type: from the current net on in list order, wrapping around to the first.
// 0, or 10000011 (no group, logged; or an empty list). A user that got its answer from an entry
// other than the first makes that entry's net current with CServerListMgr::SwitchToNet.
int GetServerUrls(CServerListMgr& mgr, int type, std::vector<serverurl>& list);

// Connects `conn` (send and receive time-outs already set by the caller) to the first net of the
// connect list that answers; a success on a later net makes that net current. 0, an error of
// GetServerAddrs, 10002003 when the last attempt timed out, else 10002002.
int ConnectServerType(CServerListMgr& mgr, int type, CSockConn& conn);

// The process-wide proxy records are replaced through this function (the export setproxy; the
// bootstrap installs it). Same arguments and result as setproxy. Called on GetProxyInfo's caller's
// thread. Until one is installed, installing a proxy fails with 10000002.
using ProxyInstaller = int (*)(int type, const char* address, int port, bool needAuth, const char* user,
                               const char* password);
void SetProxyInstaller(ProxyInstaller installer);

// Installs the configured proxy with that ProxyID after testing that it answers, and makes it the
// proxy in use (with its inner-net choice); 0 removes the proxy. 0, 10003003 (no such proxy),
// 10002002/10002003 (proxy unreachable), or the installer's code.
int GetProxyInfo(CServerListMgr& mgr, int proxyId);

// The library code for a failed ConnectSock: 10002003 when the connect ran out of time, else
// 10002002. Raw connect results (1 to 5) never reach callers.
int ConnectFailureCode(const CSockConn& conn);

// A connect time-out of the timing table in the whole seconds that ConnectSock takes (at least 1).
int ConnectTimeoutSeconds(Timing timing);

}  // namespace tavrin
