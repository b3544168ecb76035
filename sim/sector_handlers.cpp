/*
 * Serves two kinds of request from the same market data: a text request for a sector's members on
 * a date, answered with a one-block table, and a binary board request, answered with a fixed-size
 * head and a list of names and codes. The first is a plain handler put into the registry. The
 * second runs a loop for each connection: read a request, log it, check it, build the list, let a
 * fault change it, compress it and send it. The head is built last because it carries the length
 * of the compressed body.
 */
#include "sim/sector_handlers.h"

#include <climits>
#include <zlib.h>

#include "sim/table_encoder.h"

namespace tavrin_sim {
namespace {

constexpr uint8_t kBoardGzip = 1;
constexpr uint8_t kBoardZlib = 2;
constexpr uint8_t kBoardPlain = 0;

// "$publishCode=<sector>,tradeDate=yyyy-mm-dd"; no token.
Answer AnswerSectorMembers(const BusinessRequest& request, const Market& market) {
    // The third line holds the parameters. substr(1) drops its leading "$", so that the first
    // field starts at "publishCode".
    const std::vector<std::string> lines = RequestLines(request.frame.text, 3);
    const std::vector<std::string> fields = StrictFields(lines[2].substr(1));
    if (fields.size() != 2) throw RequestFault("expected publishCode and tradeDate");
    const std::string sector = FieldValue(fields[0], "publishCode");
    const std::string dateText = FieldValue(fields[1], "tradeDate");
    const int date = RequestDate(dateText, "tradeDate");

    TableEncoder table("ZR_AB_PUBLISHHISTORYMRMBERS");
    table.AddColumn("TRADEDATE", WireType::Utf8)
        .AddColumn("SECUCODE", WireType::Utf8)
        .AddColumn("SECURITYSHORTNAME", WireType::Utf8);
    // The row repeats the date text of the request, not the parsed number. Every code that
    // SectorMembers returns must be one that Find knows, because the result is used directly.
    for (const std::string& code : market.SectorMembers(sector, date))
        table.AddRow({CellValue::Text(dateText), CellValue::Text(code), CellValue::Text(market.Find(code)->name)});
    return Answer::Data(EncodeAnswerBody({table}), false);
}

uint8_t BoardCompression(int board) {
    if (board == 1) return kBoardZlib;
    if (board == 2) return kBoardPlain;
    return kBoardGzip;
}

// A value other than 1 or 2 leaves the body as it is. An Answer fault with compressType 7
// therefore sends plain bytes under a head that says 7.
std::string CompressBoardBody(const std::string& body, uint8_t compression) {
    if (compression == kBoardGzip) return GzipCompress(body);
    if (compression == kBoardZlib) return ZlibCompress(body);
    return body;
}

// The rows of a plain body with the last row cut short (its code loses its last byte).
std::string CutLastRow(const std::string& body) { return body.size() > 4 ? body.substr(0, body.size() - 1) : body; }

}  // namespace

void RegisterSectorHandlers(HandlerRegistry& registry) {
    registry.Add("rpt", "ZR_AB_PUBLISHHISTORYMRMBERS", AnswerSectorMembers);
}

// A row with name "AB" and code "123456" becomes 02 'A' 'B' 06 '1'...'6'. Each length takes one
// byte, so a name or code must stay below 256 bytes.
std::string BoardBody(const Market& market, int board) {
    const std::vector<std::string>& codes = Market::BoardMembers(board);
    std::string body;
    PutLittleEndian(body, codes.size(), 4);
    for (const std::string& code : codes) {
        const Security* security = market.Find(code);
        // A code that the market does not know is listed under itself instead of being skipped,
        // which keeps the rows in step with the count already written.
        const std::string name = security != nullptr ? security->name : code;
        body.push_back(static_cast<char>(name.size()));
        body += name;
        body.push_back(static_cast<char>(code.size()));
        body += code;
    }
    return body;
}

// Offsets: length 0, message type 4 (10127 goes out as 8F 27), four zeros from 6, data flag 10,
// zero 11, compression 12, and zeros up to the fixed size.
std::string BoardHead(uint32_t bodyLength, uint8_t dataFlag, uint8_t compression) {
    std::string head;
    PutLittleEndian(head, bodyLength, 4);
    PutLittleEndian(head, kBoardMessageType, 2);
    head.append(4, '\0');
    head.push_back(static_cast<char>(dataFlag));
    head.push_back('\0');
    head.push_back(static_cast<char>(compression));
    head.append(kBoardHeadSize - head.size(), '\0');
    return head;
}

// The fields start at offsets 0, 4, 6, 10, 14 and 15, the same ones that Serve checks, so the two
// must change together. The leading 3 equals the number of bytes after offset 13.
std::string BoardRequest(uint16_t board) {
    std::string request;
    PutLittleEndian(request, 3, 4);
    PutLittleEndian(request, kBoardMessageType, 2);
    PutLittleEndian(request, 0, 4);
    PutLittleEndian(request, 1, 4);
    request.push_back('\1');
    PutLittleEndian(request, board, 2);
    return request;
}

std::string ZlibCompress(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    // size goes in as the room available, which compressBound makes large enough for the worst
    // case, and comes back as the bytes written. An empty result means failure, since a real
    // stream is never empty.
    if (compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
        return std::string();
    out.resize(size);
    return out;
}

BoardServer::BoardServer(const Market& market, FaultBook& faults, RequestLog& log)
    : market_(market), faults_(faults), log_(log) {}

void BoardServer::Serve(SimSocket& socket) {
    while (true) {
        std::string request;
        if (!socket.ReadExact(kBoardRequestSize, request)) return;
        log_.Add({"board", kBoardRequestName, "", request});
        const int board = static_cast<int>(GetLittleEndian(request, 15, 2));
        const bool wellFormed = GetLittleEndian(request, 0, 4) == 3 &&
                                GetLittleEndian(request, 4, 2) == kBoardMessageType &&
                                GetLittleEndian(request, 6, 4) == 0 && GetLittleEndian(request, 10, 4) == 1 &&
                                request[14] == 1 && board < kBoardCount;
        if (!wellFormed) {
            // A malformed request leaves two log entries, the raw one above and this one. The
            // connection stays open for the next request.
            log_.Add({"board", "refused", "malformed board request", request});
            const std::string text = "malformed board request";
            if (!socket.WriteAll(BoardHead(static_cast<uint32_t>(text.size()), 0, kBoardPlain) + text)) return;
            continue;
        }

        std::string plain = BoardBody(market_, board);
        uint8_t compression = BoardCompression(board);
        uint8_t dataFlag = 1;
        // The fault is taken only after the check, so a malformed request does not use up a
        // counted rule.
        const std::optional<Fault> fault = faults_.Take(kBoardServerType, kBoardRequestName);
        if (fault) {
            switch (fault->kind) {
                case FaultKind::Answer:
                    plain = fault->text;
                    // compressType is 1 unless the rule sets it, so a scripted text goes out
                    // gzipped by default.
                    compression = fault->compressType;
                    break;
                case FaultKind::ErrorReply:
                    plain = fault->text.empty() ? std::string("no list") : fault->text;
                    compression = kBoardPlain;
                    dataFlag = 0;
                    break;
                case FaultKind::HeaderOnly:
                    if (!socket.WriteAll(BoardHead(0, 1, kBoardPlain))) return;
                    continue;
                case FaultKind::Truncate:
                    // The cut comes before compression and before the length is taken. Head and
                    // stream thus agree, and only the last row inside is one byte short of its
                    // announced code.
                    plain = CutLastRow(plain);
                    break;
                case FaultKind::CorruptGzip: {
                    const std::string junk = "this is not a gzip stream";
                    if (!socket.WriteAll(BoardHead(static_cast<uint32_t>(junk.size()), 1, kBoardGzip) + junk)) return;
                    continue;
                }
                case FaultKind::Drop:
                    return;
                case FaultKind::Oversized:
                    socket.WriteAll(BoardHead(INT32_MAX, 1, kBoardPlain));
                    return;
                // Kinds without a case here get the usual answer, although Take has already
                // counted them.
                default:
                    break;
            }
        }
        const std::string body = CompressBoardBody(plain, compression);
        if (!socket.WriteAll(BoardHead(static_cast<uint32_t>(body.size()), dataFlag, compression) + body)) return;
    }
}

}  // namespace tavrin_sim
