/*
 * Keeps received requests in memory for later queries and mirrors each one to the streams that are
 * set. Add stamps a request, writes the echo line and the masked record line, then stores it; the
 * readers hand out copies. One mutex covers the stored requests, both stream pointers and the
 * secrets, so these can be changed while requests arrive.
 */
#include "sim/request_log.h"

#include <regex>

namespace tavrin_sim {
namespace {

// Values of keys that carry credentials: "key=value" fields of request texts and "Key":"value"
// members of JSON bodies, the key compared without regard to case.
const std::regex& CredentialValues() {
    // Group 1 is the key with its separator and is kept; group 2 is the value and ends before a
    // comma, quote, line break or "}". That comma stays free to open the next match:
    // ",token=ab,SessionId=cd" becomes ",token=***,SessionId=***".
    static const std::regex pattern(
        R"re(((?:^|[,$\r\n{"])(?:c|u)?(?:token|password|pwd|sessionid)"?\s*[=:]\s*"?)([^,"\r\n}]*))re",
        std::regex::icase | std::regex::optimize);
    return pattern;
}

std::string Escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // As unsigned char, UTF-8 bytes from 0x80 up do not compare below 0x20, so they pass through
    // unescaped.
    for (unsigned char c : text) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string HexBytes(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 3);
    for (unsigned char byte : bytes) {
        if (!hex.empty()) hex += ' ';
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0f];
    }
    return hex;
}

std::string MaskedRequestText(const std::string& text, const std::vector<std::string>& secrets) {
    std::string masked = text;
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        // The search resumes behind the three stars, so a secret that itself consists of "*"
        // cannot match its own replacement forever.
        for (size_t at = masked.find(secret); at != std::string::npos; at = masked.find(secret, at + 3)) {
            masked.replace(at, secret.size(), "***");
        }
    }
    masked = std::regex_replace(masked, CredentialValues(), "$1***");
    // Escaping comes last because the pattern needs the real line breaks to see where a value
    // begins and ends.
    return Escaped(masked);
}

void RequestLog::RecordTo(std::FILE* file, std::vector<std::string> secrets) {
    std::lock_guard<std::mutex> lock(mutex_);
    record_ = file;
    secrets_ = std::move(secrets);
}

void RequestLog::Add(ReceivedRequest request) {
    request.received = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (echo_ != nullptr) {
        std::fprintf(echo_, "tavrin-sim: %s %s (%zu bytes)%s%s\n", request.server.c_str(), request.name.c_str(),
                     request.bytes.size(), request.refusal.empty() ? "" : " refused: ", request.refusal.c_str());
        std::fflush(echo_);
    }
    if (record_ != nullptr) {
        const std::string text = MaskedRequestText(request.text, secrets_);
        std::fprintf(record_, "%s %s: %s\n", request.server.c_str(), request.name.c_str(), text.c_str());
        std::fflush(record_);
    }
    // Moved only now, since the lines above still read the request.
    requests_.push_back(std::move(request));
}

std::vector<ReceivedRequest> RequestLog::All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<ReceivedRequest> RequestLog::Find(const std::string& server, const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ReceivedRequest> found;
    for (const ReceivedRequest& request : requests_) {
        if (request.server == server && (name.empty() || request.name == name)) found.push_back(request);
    }
    return found;
}

size_t RequestLog::Count(const std::string& server, const std::string& name) const {
    // Takes no lock of its own: Find locks the mutex, and a std::mutex must not be locked twice by
    // one thread.
    return Find(server, name).size();
}

void RequestLog::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

void RequestLog::EchoTo(std::FILE* stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    echo_ = stream;
}

}  // namespace tavrin_sim
