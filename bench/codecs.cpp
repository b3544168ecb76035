// Base64 and gzip helpers against their floor over the same bytes: memcpy of the bytes for
// Base64, zlib's own inflate into a preallocated buffer for gzip. Each "Ratio" case times the
// helper and its floor in every iteration and reports helper time / floor time as "ratio".
// The JSON reader and writer are timed against jsoncpp's default reader and its FastWriter, which
// they stand in for, over a login answer and a larger document of news rows ("ratio" below 1 is
// their gain).
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "core/gzip.h"
#include "core/text_helpers.h"
#include "session/json_reader.h"
#include "session/json_writer.h"

namespace {


// Seeded with a constant, so a given size gives the same bytes in each case that asks for it.
std::vector<uint8_t> RandomBytes(size_t size) {
    std::mt19937 generator(7);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
    return bytes;
}

// Text shaped like an answer table: codes, dates and numbers separated by commas.
std::string AnswerText(size_t size) {
    std::mt19937 generator(11);
    std::string text;
    // A row has at most 30 characters and is added only while the text is shorter than size, so
    // the overshoot stays under the 64 spare bytes and the string need not grow again.
    text.reserve(size + 64);
    while (text.size() < size) {
        // Numbers are not padded, so rows differ in length: draws of 42, month 3 and day 7 begin
        // the row as 6042.SH,2024/3/7.
        text += "60" + std::to_string(generator() % 10000) + ".SH,2024/" + std::to_string(generator() % 12 + 1) +
                "/" + std::to_string(generator() % 28 + 1) + "," + std::to_string(generator() % 100000) + "." +
                std::to_string(generator() % 100) + ";";
    }
    // Cuts the last row where needed, so the text has exactly size bytes and the byte rates can
    // use the benchmark's argument.
    text.resize(size);
    return text;
}

// Compresses the whole text in one deflate call. This runs while a case is being built, so its
// cost stays outside the timed loops.
std::string GzipOf(const std::string& plain) {
    z_stream stream{};
    // Window bits of 31 mean 15, the largest window, plus 16, which asks zlib for a gzip header
    // and trailer instead of its own.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size for this stream's settings, so a single Z_FINISH call
    // can complete without a second output buffer.
    std::string out(deflateBound(&stream, plain.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // total_out is read before deflateEnd and trims the worst-case buffer to the bytes really
    // written.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// ---- The measured operations --------------------------------------------------------------

struct Base64Case {
    // Members are initialised in the order they are declared, not the order listed here: text is
    // encoded from bytes, and the two output buffers take their sizes from text and bytes. Keep
    // bytes first and text second when changing the declarations.
    explicit Base64Case(size_t size)
        : bytes(RandomBytes(size)),
          text(tavrin::Base64EncodeToString(bytes.data(), static_cast<int>(bytes.size()))),
          textOut(text.size()),
          bytesOut(bytes.size()) {}

    void Encode() {
        int capacity = static_cast<int>(textOut.size());
        tavrin::Base64Encode(bytes.data(), static_cast<int>(bytes.size()), textOut.data(), capacity);
        benchmark::DoNotOptimize(textOut.data());
    }
    void Decode() {
        int capacity = static_cast<int>(bytesOut.size());
        tavrin::Base64Decode(text.data(), static_cast<int>(text.size()), bytesOut.data(), capacity);
        benchmark::DoNotOptimize(bytesOut.data());
    }
    // Unlike Decode, which writes into the kept bytesOut, this takes a buffer from the helper in
    // each call, and its release at the end of the scope is timed too.
    void DecodeToBuffer() {
        int length = 0;
        auto buffer = tavrin::Base64DecodeToBuffer(text, length);
        benchmark::DoNotOptimize(buffer.get());
    }
    // The floor: moving the encoded text, or the decoded bytes, once.
    void CopyText() {
        // Copies the encoded length, which is about a third more than the input, because that is
        // what Encode has to write.
        std::memcpy(textOut.data(), text.data(), text.size());
        benchmark::DoNotOptimize(textOut.data());
    }
    void CopyBytes() {
        std::memcpy(bytesOut.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(bytesOut.data());
    }

    std::vector<uint8_t> bytes;
    std::string text;
    std::vector<char> textOut;
    std::vector<uint8_t> bytesOut;
};

// Holds a text, its gzip form and one output buffer that Helper and RawZlib share. The buffer is
// reused between iterations, so neither side pays for allocating it.
struct GzipCase {
    explicit GzipCase(size_t size) : plain(AnswerText(size)), gz(GzipOf(plain)), out(size + 1) {}

    void Helper() {
        size_t capacity = out.size();
        const int code = tavrin::GzipDecompress(out.data(), capacity, gz.data(), gz.size());
        benchmark::DoNotOptimize(code);
        benchmark::DoNotOptimize(out.data());
    }
    // Sets up and ends an inflate state in each call, so the floor includes zlib's own start-up
    // cost and not just the decoding.
    void RawZlib() {
        z_stream stream{};
        // 31 must match the value in GzipOf: it makes inflate expect the gzip wrapper and check
        // its trailer.
        inflateInit2(&stream, 31);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
        stream.avail_in = static_cast<uInt>(gz.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        // Z_FINISH is usable in one step because all the input is present and out is one byte
        // larger than the plain text.
        const int code = inflate(&stream, Z_FINISH);
        inflateEnd(&stream);
        benchmark::DoNotOptimize(code);
        benchmark::DoNotOptimize(out.data());
    }

    std::string plain;
    std::string gz;
    std::vector<char> out;
};

// A login answer's shape (one account, five permissions), or `rows` news rows of texts with
// escapes and numbers.
std::string JsonDocument(int64_t rows) {
    std::string text = "{\"Code\":\"0\",\"Msg\":\"success\",\"Data\":{\"BaseInfo\":{";
    for (const char* name : {"UniqueId", "UniqueId_N", "CreateDate", "NickName", "UserName", "RealName", "Ctoken",
                             "Utoken", "Token", "NowDate", "Version", "LatelyVersion", "SessionID", "SSO"}) {
        // Each member ends with a comma, which is valid only because IsOverSeasIP always follows
        // as the last member of BaseInfo.
        text += std::string("\"") + name + "\":\"a1b2c3d4e5f6a7b8c9d0e1f2\",";
    }
    text += "\"IsOverSeasIP\":false},\"CustomerPermissionList\":[";
    for (int i = 0; i < 5; ++i) {
        // The separator goes before each element but the first, so no comma trails. The types run
        // from 6 to 10.
        text += std::string(i == 0 ? "" : ",") + "{\"PermissionType\":\"" + std::to_string(6 + i) +
                "\",\"PermissionName\":\"API\",\"StartTime\":\"2020-01-01\",\"EndTime\":\"2099-12-31\"}";
    }
    text += "],\"Rows\":[";
    for (int64_t i = 0; i < rows; ++i) {
        // The doubled backslashes leave JSON escapes in the text, so a reader has to decode them.
        // Row 100, for example, has Id 100100 and Score 3.25, since 100 % 97 is 3.
        text += std::string(i == 0 ? "" : ",") + "{\"Id\":" + std::to_string(100000 + i) +
                ",\"Title\":\"\\u4e2d\\u6587 news \\\"quoted\\\" line\",\"Time\":\"2026-12-17 09:30:00\"," +
                "\"Score\":" + std::to_string(i % 97) + ".25,\"Codes\":[\"600000.SH\",\"000001.SZ\"]}";
    }
    // Closes Rows, then Data, then the root object. With no rows the array is simply empty.
    return text + "]}}";
}

// Keeps the text for the two readers and a document parsed from it once for the two writers, so
// the write cases time no parsing and both writers serialise the same tree.
struct JsonCase {
    explicit JsonCase(int64_t rows) : text(JsonDocument(rows)) {
        Json::CharReaderBuilder builder;
        // The library's reader is made once and reused, which keeps its construction out of the
        // timing.
        reader.reset(builder.newCharReader());
        tavrin::ReadJsonDocument(text, document, true);
    }

    void Own() {
        // A fresh root in each call means that building the tree and destroying it are both timed,
        // the same as in JsonLibrary.
        Json::Value root;
        benchmark::DoNotOptimize(tavrin::ReadJsonDocument(text, root, false));
    }
    void JsonLibrary() {
        Json::Value root;
        benchmark::DoNotOptimize(reader->parse(text.data(), text.data() + text.size(), &root, nullptr));
    }
    void OwnWrite() { benchmark::DoNotOptimize(tavrin::WriteCompactJson(document, tavrin::NonAscii::Escaped)); }
    // The writer object is a temporary, so its construction counts, as does the returned string.
    void JsonLibraryWrite() { benchmark::DoNotOptimize(Json::FastWriter().write(document)); }

    std::string text;
    std::unique_ptr<Json::CharReader> reader;
    Json::Value document;
};

// Takes the operations as member pointers, so one function serves all three case types. The order
// matters: measured comes first and floor second, and swapping them would invert the reported
// ratio.
template <typename Case, typename Measured, typename Floor>
void RunRatio(benchmark::State& state, Case& c, Measured measured, Floor floor, int64_t bytesPerIteration) {
    tavrin_bench::TimeAgainstFloor(state, [&] { (c.*measured)(); }, [&] { (c.*floor)(); });
    // Set after the timing, when the iteration count is final. The bytes are those of one
    // operation, not of the measured operation and its floor together.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytesPerIteration);
}

// Times one operation by itself, giving absolute times and byte rates that the ratio cases don't
// show.
template <typename Case, typename Operation>
void RunAlone(benchmark::State& state, Case& c, Operation operation, int64_t bytesPerIteration) {
    for (auto _ : state) (c.*operation)();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytesPerIteration);
}

// ---- Base64 ---------------------------------------------------------------------------------

void BM_Base64Encode_Helper(benchmark::State& state) {
    Base64Case c(static_cast<size_t>(state.range(0)));
    // The rate counts raw bytes, not encoded characters, so encoding and decoding rates of one
    // size can be compared directly.
    RunAlone(state, c, &Base64Case::Encode, state.range(0));
}
void BM_Base64Encode_Memcpy(benchmark::State& state) {
    Base64Case c(static_cast<size_t>(state.range(0)));
    RunAlone(state, c, &Base64Case::CopyText, state.range(0));
}
void BM_Base64Encode_Ratio(benchmark::State& state) {
    Base64Case c(static_cast<size_t>(state.range(0)));
    RunRatio(state, c, &Base64Case::Encode, &Base64Case::CopyText, state.range(0));
}

void BM_Base64Decode_Helper(benchmark::State& state) {
    Base64Case c(static_cast<size_t>(state.range(0)));
    RunAlone(state, c, &Base64Case::Decode, state.range(0));
}
void BM_Base64Decode_Memcpy(benchmark::State& state) {
    Base64Case c(static_cast<size_t>(state.range(0)));
    RunAlone(state, c, &Base64Case::CopyBytes, state.range(0));
}
void BM_Base64Decode_Ratio(benchmark::State& state) {
    Base64Case c(static_cast<size_t>(state.range(0)));
    RunRatio(state, c, &Base64Case::Decode, &Base64Case::CopyBytes, state.range(0));
}
// What the file readers call: a fresh buffer per text.
void BM_Base64DecodeToBuffer_Ratio(benchmark::State& state) {
    Base64Case c(static_cast<size_t>(state.range(0)));
    RunRatio(state, c, &Base64Case::DecodeToBuffer, &Base64Case::CopyBytes, state.range(0));
}

// ---- Gzip -----------------------------------------------------------------------------------

void BM_GzipInflate_Helper(benchmark::State& state) {
    GzipCase c(static_cast<size_t>(state.range(0)));
    // The argument is the size of the plain text, so the rate is that of decompressed output
    // rather than of gzip input.
    RunAlone(state, c, &GzipCase::Helper, state.range(0));
}
void BM_GzipInflate_RawZlib(benchmark::State& state) {
    GzipCase c(static_cast<size_t>(state.range(0)));
    RunAlone(state, c, &GzipCase::RawZlib, state.range(0));
}
void BM_GzipInflate_Ratio(benchmark::State& state) {
    GzipCase c(static_cast<size_t>(state.range(0)));
    RunRatio(state, c, &GzipCase::Helper, &GzipCase::RawZlib, state.range(0));
}

// ---- JSON -----------------------------------------------------------------------------------

void BM_JsonRead_Ratio(benchmark::State& state) {
    JsonCase c(state.range(0));
    // The argument here is a number of rows, not of bytes, so the rate takes the length of the
    // text actually built.
    RunRatio(state, c, &JsonCase::Own, &JsonCase::JsonLibrary, static_cast<int64_t>(c.text.size()));
}
void BM_JsonWrite_Ratio(benchmark::State& state) {
    JsonCase c(state.range(0));
    // This also uses the length of the source text, as a fixed measure for both writers, whatever
    // length each one writes.
    RunRatio(state, c, &JsonCase::OwnWrite, &JsonCase::JsonLibraryWrite, static_cast<int64_t>(c.text.size()));
}

// Neither size is a multiple of three: 4096 is 3 * 1365 + 1 and 1048576 is 3 * 349525 + 1, so
// Base64 has to handle a last group of a single byte in both.
constexpr int64_t kSmall = 4 * 1024;
constexpr int64_t kLarge = 1024 * 1024;

BENCHMARK(BM_Base64Encode_Helper)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Base64Encode_Memcpy)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Base64Encode_Ratio)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Base64Decode_Helper)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Base64Decode_Memcpy)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Base64Decode_Ratio)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Base64DecodeToBuffer_Ratio)->Arg(kSmall)->Arg(kLarge);
// Gzip runs on larger texts, 64 KiB and 4 MiB of plain text. The helper and its floor need the
// same arguments for their separate results to be comparable.
BENCHMARK(BM_GzipInflate_Helper)->Arg(64 * 1024)->Arg(4 * kLarge);
BENCHMARK(BM_GzipInflate_RawZlib)->Arg(64 * 1024)->Arg(4 * kLarge);
BENCHMARK(BM_GzipInflate_Ratio)->Arg(64 * 1024)->Arg(4 * kLarge);
BENCHMARK(BM_JsonRead_Ratio)->Arg(0)->Arg(400);  // news rows after the login answer's members
BENCHMARK(BM_JsonWrite_Ratio)->Arg(0)->Arg(400);

}  // namespace
