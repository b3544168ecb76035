/*
 * Sends one POST to the service's addresses in turn and gives the first non-empty reply to the
 * caller's decoder. The decoder's code is final even when it is an error, so a request the service
 * refused is not repeated at another address.
 */
#include "requests/web_service_post.h"

#include <vector>

#include "core/http_client.h"
#include "core/log_writer.h"
#include "interface/TavrinAPI.h"
#include "session/logins.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "session/server_types.h"

namespace tavrin {

int PostToWebService(const WebServicePost& post) {
    CServerListMgr& manager = GetServerListMgr();
    std::vector<serverurl> urls;
    if (int code = GetServerUrls(manager, kServerCSDIN, urls)) return code;

    for (size_t i = 0; i < urls.size(); ++i) {
        std::string url = urls[i].URL;
        // Keeps a URL that ends in "/" and a path that starts with "/" from joining into "//".
        if (!url.empty() && url.back() == '/') url.pop_back();
        url += post.path;

        std::string reply;
        const int transfer = HttpPost(GetHttpClient(), url.c_str(), post.body.data(),
                                      static_cast<int>(post.body.size()), reply, SessionHttpTimeout(), nullptr);
        if (transfer != 0) {
            LogError("http post fail, nret:%d\n", transfer);
            continue;
        }
        if (reply.empty()) {
            LogError("http post ret string is empty.\n");
            continue;
        }
        const int outcome = post.decode(reply);
        // Whoever answered serves the next request and every other user of the type first.
        if (i > 0 && post.keepsNet(outcome)) manager.SwitchToNet(kServerCSDIN, urls[i].Net);
        return outcome;
    }
    // Reached only when each address failed or replied empty; a failure to get the list has
    // returned above.
    return TK_ERR_HTTP;
}

}  // namespace tavrin
