#pragma once
// What the simulated service received, kept so that tests can compare request bytes and texts
// exactly, and echoed to a stream (the program's standard output) when one is set.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavrin_sim {

struct ReceivedRequest {
    ReceivedRequest() = default;
    ReceivedRequest(std::string server, std::string name, std::string text, std::string bytes,
                    std::string refusal = std::string(), int connection = 0)
        : server(std::move(server)),
          name(std::move(name)),
          text(std::move(text)),
          bytes(std::move(bytes)),
          refusal(std::move(refusal)),
          connection(connection) {}

    std::string server;  // server kind, e.g. "login", "system", "business", "account", "update"
    std::string name;    // request name or path, e.g. "Code_Type", "/api/auth"
    // The request text or body as the server read it (after inflation, deciphering); of a binary
    // quote frame its bytes in HexBytes form.
    std::string text;
    std::string bytes;   // the raw bytes of the frame or HTTP request as received
    // Why the server refused the request as malformed or unauthorised; empty when it was served.
    std::string refusal;
    // The connection that carried it, numbered from 1 per push hub (system connection) or per
    // HTTP server in the order of connecting; 0 where connections are not numbered.
    int connection = 0;
    // When the log took it in (set by RequestLog::Add), for tests of request spacing.
    std::chrono::steady_clock::time_point received{};
};

class RequestLog {
public:
    void Add(ReceivedRequest request);
    std::vector<ReceivedRequest> All() const;
    // The requests of one server kind and name, in arrival order (an empty name matches all names).
    std::vector<ReceivedRequest> Find(const std::string& server, const std::string& name = "") const;
    size_t Count(const std::string& server, const std::string& name = "") const;
    void Clear();
    // Echo one line per request ("server name") to `stream`; nullptr turns the echo off.
    void EchoTo(std::FILE* stream);
    // Also write one line per request to `file` ("server name: text", see MaskedRequestText), flushed
    // at once; nullptr stops it. The caller keeps the file open meanwhile.
    void RecordTo(std::FILE* file, std::vector<std::string> secrets);

private:
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    std::FILE* echo_ = nullptr;
    std::FILE* record_ = nullptr;
    std::vector<std::string> secrets_;
};

// Frame bytes as the request log keeps binary frames beside the texts: each byte as two lower-case
// hexadecimal digits, bytes separated by one blank ("0e 00 00 00 40 3e").
std::string HexBytes(const std::string& bytes);

// A request text fit for a log file: every occurrence of a secret (tokens and passwords the
// service issued or knows) and every value of a token, password or session key (",token=...",
// "\"CToken\":\"...\"") replaced by "***"; line breaks and other control bytes written as \r, \n, \xNN.
std::string MaskedRequestText(const std::string& text, const std::vector<std::string>& secrets);

}  // namespace tavrin_sim
