// The quote server's snapshot answers: one begin pack per kind-512 frame, with every asked field
// of every asked code that the script does not leave out, under the request's serial id.
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "sim/quote_server.h"

namespace tavrin_sim {
namespace {

// Snapshots answer the values of this pack of the price walk, so that NOW differs from PRECLOSE.
constexpr int kSnapshotPack = 3;
// Where the serial id sits in a reply head (its last four bytes).
constexpr size_t kReplySerialAt = 13;

}  // namespace

int FundValuationWireType(int16_t id) {
    switch (id) {
        case 8531: return 5;
        case 8533: case 8534: return 3;
        default: return 0;
    }
}

void QuoteServer::SetSnapshotScript(const SnapshotScript& script) {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    snapshotScript_ = script;
    heldSnapshots_.clear();
    repeatedSnapshot_.clear();
}

std::string QuoteServer::RepeatedSnapshot() const {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    return repeatedSnapshot_;
}

double QuoteServer::SnapshotValue(int64_t key, int16_t id) const {
    const Security* security = ByKey(key);
    return security == nullptr ? NAN : FieldValue(*security, id, kSnapshotPack);
}

bool QuoteServer::AnswerSnapshot(const std::function<bool(const std::string&)>& send, int32_t serial,
                                 uint16_t msgType, const std::vector<int64_t>& keys, const std::vector<int16_t>& ids) {
    SnapshotScript script;
    {
        std::lock_guard<std::mutex> lock(snapshotMutex_);
        script = snapshotScript_;
    }
    if (script.silent) return true;
    if (script.repeatFirstAnswer) {
        std::string frame = RepeatedSnapshot();
        if (!frame.empty()) {
            std::memcpy(&frame[kReplySerialAt], &serial, sizeof serial);
            if (!send(frame)) return false;
            ++snapshotsAnswered_;
            return true;
        }
    }
    std::vector<SimPushRecord> records;
    const int c = static_cast<int>(ids.size());
    for (int64_t key : keys) {
        const Security* security = ByKey(key);
        if (security == nullptr || key == script.omitKey) continue;
        SimPushRecord record;
        record.key = key;
        for (int i = 0; i < c; ++i) {
            const int16_t id = ids[static_cast<size_t>(i)];
            record.mask |= int64_t(1) << (c - 1 - i);
            record.values += QuoteCell(QuoteFieldWireType(id), FieldValue(*security, id, kSnapshotPack), security->code);
        }
        records.push_back(record);
    }
    const std::string frame = BuildQuoteReply(msgType, serial, BuildQuotePushBody(true, ids, records), compress_.load());
    std::vector<std::string> out;
    {
        std::lock_guard<std::mutex> lock(snapshotMutex_);
        if (script.repeatFirstAnswer) repeatedSnapshot_ = frame;
        if (snapshotScript_.holdForReverse > 0) {
            heldSnapshots_.push_back(frame);
            if (--snapshotScript_.holdForReverse > 0) return true;
            out.assign(heldSnapshots_.rbegin(), heldSnapshots_.rend());
            heldSnapshots_.clear();
        } else {
            out.push_back(frame);
        }
    }
    if (script.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.delayMs));
    for (const std::string& bytes : out) {
        if (!send(bytes)) return false;
        ++snapshotsAnswered_;
    }
    return true;
}

}  // namespace tavrin_sim
