#pragma once
// The answer of a csq snapshot (a begin pack, plain or compressed) decoded into the request's
// _tagTKDATA result: one row per requested code in the caller's order and one column per requested
// field, derived ones (CHANGE, PCTCHANGE, INVOLUME, TRADESTATUS) computed from the answer's source
// fields. A code that the answer leaves out keeps an empty row.
//
// Threads: the snapshot connection thread alone (the inflate buffer is its own).
#include <cstdint>
#include <functional>
#include <string>

#include "quotes/inflate_block.h"
#include "quotes/quote_frames.h"

namespace tavrin {

class SnapshotRequest;

// What a snapshot connection asks of its family to turn an answer into a result.
class SnapshotDecoder {
public:
    virtual ~SnapshotDecoder() = default;
    // 0 with the request's result and arena set, else the failure's code.
    virtual int DecodeSnapshot(SnapshotRequest& request, const QuoteRspHead& head, const char* body) = 0;
};

class CsqSnapshotDecoder : public SnapshotDecoder {
public:
    using StatusLookup = std::function<int(const std::string& code)>;
    using WireTypeLookup = std::function<bool(int16_t id, int32_t& type)>;
    // `wireType`: the catalogue of another family's fields (chq's); empty for csq's own.
    explicit CsqSnapshotDecoder(StatusLookup tradeStatus, WireTypeLookup wireType = {});

    int DecodeSnapshot(SnapshotRequest& request, const QuoteRspHead& head, const char* body) override;
    // The same for an inflated body (tests, the fuzz target and the benchmark start here).
    int DecodeBody(SnapshotRequest& request, const char* body, int64_t length);

private:
    StatusLookup tradeStatus_;
    WireTypeLookup wireType_;
    InflateBlock inflater_{20 * InflateBlock::kMiB};
};

}  // namespace tavrin
