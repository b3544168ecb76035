#pragma once
// Decodes the data frames of a recorded stream in one csq record on the caller's thread, without a
// connection or decode thread: for replaying pre-built bytes (benchmarks) and for fuzzing the push
// path. Bodies land in one reused buffer; bodies above `maxBody` are drained.
#include <string>

#include "quotes/csq_record.h"
#include "quotes/quote_frames.h"

namespace tavrin {

class RecordReplaySink : public QuoteFrameSink {
public:
    RecordReplaySink(csqreqinfo& record, int64_t maxBody) : record_(record), maxBody_(maxBody) {}

    char* ClaimBody(const QuoteRspHead& head) override {
        if (head.bodyLength > maxBody_) return nullptr;
        if (body_.size() < static_cast<size_t>(head.bodyLength)) body_.resize(static_cast<size_t>(head.bodyLength));
        return &body_[0];
    }

    bool OnFrame(const QuoteFrame& frame) override {
        if (frame.drained || frame.body == nullptr || !IsQuoteDataType(frame.head.msgType)) return true;
        QuoteBlock block;
        block.head = frame.head;
        block.data = &body_[0];
        record_.DecodeBlock(block);
        return true;
    }

private:
    csqreqinfo& record_;
    const int64_t maxBody_;
    std::string body_;
};

}  // namespace tavrin
