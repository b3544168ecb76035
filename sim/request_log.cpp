#include "sim/request_log.h"

namespace tavrin_sim {

void RequestLog::Add(ReceivedRequest request) {
    request.received = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (echo_ != nullptr) {
        std::fprintf(echo_, "tavrin-sim: %s %s (%zu bytes)%s%s\n", request.server.c_str(), request.name.c_str(),
                     request.bytes.size(), request.refusal.empty() ? "" : " refused: ", request.refusal.c_str());
        std::fflush(echo_);
    }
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
