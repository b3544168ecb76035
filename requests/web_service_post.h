#pragma once
// One POST to the indicator web service (server type 203): its URLs are tried in list order,
// current net first, until one replies with a non-empty body; that reply is decoded and never
// retried elsewhere. A URL that fails, or replies empty, is logged and the next one tried.
//
// Runs on the caller's thread; the server list guards the current net with its own lock.
#include <functional>
#include <string>

namespace tavrin {

struct WebServicePost {
    const char* path = "";  // appended to each URL, whose one trailing "/" is dropped
    std::string body;
    // The code of one reply.
    std::function<int(const std::string& reply)> decode;
    // Whether a reply that decoded to this code makes the net of a later URL the current one.
    std::function<bool(int code)> keepsNet;
};

// The decoded reply's code; 10002010 when no URL replied, 10000011 when the type has no URL.
int PostToWebService(const WebServicePost& post);

}  // namespace tavrin
