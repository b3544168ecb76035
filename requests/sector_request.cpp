/*
 * Fetches the members of a sector by two separate routes that end in the same record shape, two
 * text cells per member. The service route is split over a class: BuildRequest turns code and date
 * into request text, and ParseAnswer walks the answer blocks and builds the record straight from
 * the answer bytes. The board route is one blocking call, SectorJjgzList, which checks the login,
 * exchanges a binary message, inflates the reply if needed, reads the rows, drops unsupported
 * security types and builds the record last. Each step returns a code, and the first one that is
 * not 0 ends the run.
 */
#include "requests/sector_request.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string_view>
#include <vector>

#include "core/gzip.h"
#include "core/log_writer.h"
#include "core/sock_conn.h"
#include "core/text_helpers.h"
#include "interface/answer_decoder.h"
#include "interface/code_info_mgr.h"
#include "interface/frame_reader.h"
#include "quotes/quote_frames.h"
#include "quotes/quote_reply.h"
#include "requests/date_rules.h"
#include "requests/macro_dates.h"
#include "requests/request_text.h"
#include "session/login_info_mgr.h"
#include "session/server_connect.h"
#include "session/server_list_mgr.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

constexpr int kSectorColumns = 3;
constexpr float kSectorTextShare = 1.0f;
constexpr float kBoardTextShare = 1.5f;
constexpr int kBoardConnectSeconds = 30;
constexpr int kBoardRecvSeconds = 60;
// Bounds the memory one reply can claim: with the 4 MiB body limit the output buffer stays at or
// below 80 MiB.
constexpr int64_t kBoardInflateFactor = 20;
// The largest board body read: a list of thousands of funds is a few hundred kilobytes, and the
// inflation buffer is 20 times the body.
constexpr int64_t kMaxBoardBodyBytes = 4LL << 20;
constexpr uint8_t kBoardGzip = 1;
constexpr uint8_t kBoardZlib = 2;

// The order is part of the record layout: indicator 0 belongs to cell 2 × r and indicator 1 to
// cell 2 × r + 1, so both builders must fill their cells in this order.
const std::vector<std::string>& MemberIndicators() {
    static const std::vector<std::string> indicators = {"SECUCODE", "SECURITYSHORTNAME"};
    return indicators;
}

// Changes the letters a to z alone and works byte by byte without the locale, so bytes of
// multi-byte characters stay as they are.
void UpperInPlace(char* text, int64_t length) {
    for (int64_t i = 0; i < length; ++i) {
        if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    }
}

// One sector answer block into a new record; 0 with the record in `*result`.
int DecodeSectorBlock(const char* body, int64_t length, int64_t& position, void** result) {
    AnswerBlock block;
    if (int code = ReadAnswerBlockHead(body, length, position, block)) return code;
    if (static_cast<int>(block.columns.size()) != kSectorColumns) return TK_ERR_PARSE_DATA;
    for (const AnswerColumn& column : block.columns) {
        // Both passes below read length-prefixed texts, so a column of another wire type would be
        // misread.
        if (column.wireType != kWireUtf8) return TK_ERR_PARSE_DATA;
    }
    // A first pass checks and counts the texts; the second reads them again row by row, so that
    // nothing but the record grows with the answer.
    int64_t textCount = 0;
    // A view into the answer buffer, not a copy, so it is valid while `body` is.
    std::string_view date;
    // Runs on its own cursor `at`, which leaves `position` at the first row for the second pass.
    for (int64_t at = position; at < block.end; ++textCount) {
        std::string_view text;
        if (int code = ReadVarintText(body, at, block.end, text)) return code;
        if (textCount == 0) date = text;
    }
    // Seven texts in three columns would leave a row of one text, so the block is refused. Six
    // texts give 2 rows and, further down, 4 value cells.
    if (textCount % kSectorColumns != 0) return TK_ERR_PARSE_DATA;
    const int64_t rows = textCount / kSectorColumns;
    if (rows == 0) return TK_ERR_NO_DATA;
    // Checked after the row count, so that a block without rows reports no data.
    if (date.size() > kMaxAnswerText) return TK_ERR_PARSE_DATA;

    DataRecordBuilder builder;
    if (int code = builder.Create(ResultBudget(rows, 2, 1, kSectorTextShare))) return code;
    _tagTKDATA* record = builder.Record();
    clistchunkwraper& arena = builder.Arena();
    if (!arena.AllocStrings(&record->codeArray.entries, rows)) return TK_ERR_OUT_OF_MEMORY;
    record->codeArray.size = static_cast<int>(rows);
    if (int code = builder.CopyIndicators(MemberIndicators())) return code;
    if (int code = builder.CopyDates({std::string(date)})) return code;
    if (int code = builder.AllocValues(rows * 2)) return code;
    for (int64_t r = 0; r < rows; ++r) {
        std::string_view row[kSectorColumns];
        // The result can be ignored because the first pass read the same bytes with the same
        // bounds. Reading all three texts also moves `position` past the date, which is not used
        // for rows after the first.
        for (std::string_view& text : row) ReadVarintText(body, position, block.end, text);  // checked above
        _tagTKVARIENT& codeCell = record->valueArray[2 * r];
        if (int code = StringToVariant(arena, row[1], codeCell)) return code;
        // The cell is upper-cased in place before it is copied, so the code array and the code
        // cell hold the same spelling. When the cell has no text, the entry stays as AllocStrings
        // left it.
        if (codeCell.buffer.pChar != nullptr) {
            UpperInPlace(codeCell.buffer.pChar, codeCell.buffer.length);
            // The length is measured up to the first zero byte instead of being taken from
            // buffer.length, so no terminator ends up inside the view.
            const std::string_view upper(codeCell.buffer.pChar, std::strlen(codeCell.buffer.pChar));
            if (int code = CopyTextToEntry(arena, upper, record->codeArray.entries[r])) return code;
        }
        if (int code = StringToVariant(arena, row[2], record->valueArray[2 * r + 1])) return code;
    }
    *result = builder.Release();
    return TK_SUCCESS;
}

// Inflates a board body in place of itself, within 20 times its size.
int InflateBoardBody(uint8_t compression, std::unique_ptr<char[]>& body, int64_t& length) {
    const int64_t capacity = length * kBoardInflateFactor;
    // One byte beyond the capacity is kept for the closing zero. A body of 100 bytes gets 2001
    // bytes, of which the inflater may fill 2000.
    std::unique_ptr<char[]> out(new (std::nothrow) char[static_cast<size_t>(capacity) + 1]);
    if (!out) {
        LogError("jjgzlist data len is %lld\n", static_cast<long long>(length));
        return TK_ERR_OUT_OF_MEMORY;
    }
    size_t produced = static_cast<size_t>(capacity);
    if (length == 0) return TK_ERR_GZIP;
    int code = Z_OK;
    if (compression == kBoardGzip) {
        if (length >= capacity) return TK_ERR_GZIP;
        code = GzipDecompress(out.get(), produced, body.get(), static_cast<size_t>(length));
    } else {
        // uncompress takes the buffer size in `size` and returns the number of bytes written
        // there. Output that does not fit gives Z_BUF_ERROR, which ends as TK_ERR_GZIP below.
        uLongf size = static_cast<uLongf>(capacity);
        code = uncompress(reinterpret_cast<Bytef*>(out.get()), &size, reinterpret_cast<const Bytef*>(body.get()),
                          static_cast<uLong>(length));
        produced = size;
    }
    // Running out of memory is told apart from damaged data, so the caller does not take a local
    // shortage for a bad reply.
    if (code == Z_MEM_ERROR) {
        LogError("jjgzlist inflate: out of memory\n");
        return TK_ERR_OUT_OF_MEMORY;
    }
    if (code != Z_OK) return TK_ERR_GZIP;
    out[produced] = '\0';
    body = std::move(out);
    length = static_cast<int64_t>(produced);
    return TK_SUCCESS;
}

// One exchange with the board server; on 0 `body` holds the plain member list. The connection
// closes when `conn` goes, on every path.
int FetchBoardBody(int board, std::unique_ptr<char[]>& body, int64_t& length) {
    char request[kBoardRequestBytes];
    PackBoardRequest(static_cast<uint16_t>(board), request);

    CSockConn conn;
    conn.sendTimeoutSec = kBoardConnectSeconds;
    conn.recvTimeoutSec = kBoardRecvSeconds;
    if (int code = ConnectServerType(GetServerListMgr(), kServerJJGZMB, conn)) return code;
    // A short send counts as a failure too, since the server could not read a request cut off in
    // the middle.
    if (TrySendSock(conn, request, kBoardRequestBytes) != kBoardRequestBytes) return SendErrorCode(conn);
    CFrameReader reader(conn);
    QuoteRspHead head;
    if (int code = ReadQuoteReplyHead(reader, "jjgzlist", kMaxBoardBodyBytes, head)) return code;
    // Four bytes are the row count that opens a plain list. This tests the size on the wire;
    // ReadBoardMembers tests the size again after inflating.
    if (head.bodyLength < 4) {
        LogError("jjgzlist body len is [%d] \n", head.bodyLength);
        return TK_ERR_SERVICE;
    }
    if (head.dataFlag == 0) {
        LogError("jjgzlist data error\n");
        return TK_ERR_SERVICE;
    }
    length = head.bodyLength;
    body.reset(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
    if (!body) return TK_ERR_OUT_OF_MEMORY;
    if (int code = reader.ReadBody(body.get(), length)) return code;
    body[length] = '\0';
    // Closed as soon as the body is in, so the connection is not held open while the body is
    // inflated.
    CloseSock(conn);
    // With another flag value the body is passed on as received, as a plain list.
    if (head.compressFlag == kBoardGzip || head.compressFlag == kBoardZlib) {
        if (int code = InflateBoardBody(head.compressFlag, body, length)) return code;
    }
    return TK_SUCCESS;
}

// Codes of the supported security types, in list order. A board may list a member more than once:
// each code is looked up once, and every row is kept.
int KeepSupportedMembers(std::vector<BoardMember>& members) {
    std::vector<std::string> codes;
    std::set<std::string> listed;
    for (const BoardMember& member : members) {
        if (listed.insert(member.code).second) codes.push_back(member.code);
    }
    std::vector<CodeInfo> infos;
    if (int code = GetCodeInfoMgr().GetCodeInfosOf(codes, infos)) return code;
    std::map<std::string, int> types;
    // Keyed by the code as the lookup returns it, so a member is found when that spelling equals
    // its own. ReadBoardMembers has upper-cased the members by then.
    for (const CodeInfo& info : infos) types[info.code] = info.securityType;
    std::set<int> supported;
    GetServerListMgr().GetJjgzSupportTypes(supported);
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [&](const BoardMember& member) {
                                     const auto type = types.find(member.code);
                                     // A code that the lookup did not return is dropped in the
                                     // same way as one of an unsupported type.
                                     return type == types.end() || supported.count(type->second) == 0;
                                 }),
                  members.end());
    return TK_SUCCESS;
}

// A text cell of the bytes as received, with a terminating zero that its length counts.
int RawTextCell(clistchunkwraper& arena, const std::string& bytes, _tagTKVARIENT& cell) {
    char* text = nullptr;
    if (!arena.AllocBytes(&text, static_cast<int64_t>(bytes.size()) + 1)) return TK_ERR_OUT_OF_MEMORY;
    std::memcpy(text, bytes.data(), bytes.size());
    text[bytes.size()] = '\0';
    cell.vtype = TKVT_TEXT;
    cell.buffer.pChar = text;
    cell.buffer.length = static_cast<int>(bytes.size()) + 1;
    return TK_SUCCESS;
}

int BuildBoardRecord(const std::vector<BoardMember>& members, _tagTKDATA** out) {
    const int64_t rows = static_cast<int64_t>(members.size());
    const int64_t estimate = ResultBudget(rows, 2, 1, kBoardTextShare);
    // The filter runs after SectorJjgzList has tested for an empty list, so `members` may be empty
    // here. The budget is therefore tested before anything is built.
    if (estimate <= 0) return TK_ERR_NO_DATA;
    std::vector<std::string> codes;
    for (const BoardMember& member : members) codes.push_back(member.code);
    DataRecordBuilder builder;
    if (int code = builder.Create(estimate)) return code;
    // The codes go in with the rows' order and their duplicates, which keeps code r in line with
    // cells 2 × r and 2 × r + 1.
    if (int code = builder.CopyCodes(codes)) return code;
    if (int code = builder.CopyIndicators(MemberIndicators())) return code;
    // The board request carries no date, so the record is stamped with the local date of the call.
    if (int code = builder.CopyDates({GetLocalDateString()})) return code;
    if (int code = builder.AllocValues(rows * 2)) return code;
    for (int64_t r = 0; r < rows; ++r) {
        if (int code = RawTextCell(builder.Arena(), members[r].code, builder.Record()->valueArray[2 * r])) return code;
        if (int code = RawTextCell(builder.Arena(), members[r].name, builder.Record()->valueArray[2 * r + 1]))
            return code;
    }
    *out = builder.Release();
    return TK_SUCCESS;
}

}  // namespace

// ---- csector ---------------------------------------------------------------------------------

csector::csector() {
    SetName("sector");
    SetServerType(kServerZBFW);
}

int csector::BuildRequest(void**, std::string& request, const char* sectorCode, const char*, const char* date,
                          const char*, const char* options, const void*, int) {
    if (sectorCode == nullptr || *sectorCode == '\0') return TK_ERR_IN_PARAM_NULL;
    std::string code(sectorCode);
    // Removes spaces anywhere in the code, not just at the ends: " 12 34" becomes "1234". A code
    // of spaces alone is then empty and gets the same error as a null one.
    code.erase(std::remove(code.begin(), code.end(), ' '), code.end());
    if (code.empty()) return TK_ERR_IN_PARAM_NULL;
    if (date == nullptr) return TK_ERR_DATE_FORMAT;
    std::string tradeDate;
    if (int result = ResolveMacroDate(date, tradeDate, options, nullptr)) return result;
    std::string unused;
    // Called for its check alone: options it rejects stop the request, while the text it produces
    // is not sent.
    if (int result = ResolveDateOptions(options, unused)) return result;

    request = RequestText(RequestKind::Rpt)
                  .Name("ZR_AB_PUBLISHHISTORYMRMBERS")
                  .Line("publishCode", code)
                  .Pair("tradeDate", tradeDate)
                  .Text();
    return TK_SUCCESS;
}

int csector::ParseAnswer(void** result, const char* answer, int64_t answerLength) {
    if (result == nullptr) {
        LogAssertFalse();
        return TK_ERR_INTERNAL;
    }
    if (int code = CheckAnswerBody(answer, answerLength)) return code;
    int64_t position = kAnswerHeadBytes;
    while (position < answerLength) {
        void* record = nullptr;
        // `position` is passed by reference and comes back at the end of the block. If a later
        // block fails, its code is returned while `*result` still holds the record of the block
        // before it.
        if (int code = DecodeSectorBlock(answer, answerLength, position, &record)) return code;
        // A later block replaces the record of an earlier one.
        clistchunkwraper::ReleaseRecord(*result);
        *result = record;
    }
    return TK_SUCCESS;
}

// ---- Fund-valuation boards -------------------------------------------------------------------

int FundBoardNumber(const char* sectorCode) {
    static const char* const kBoards[] = {"kovr-s", "kovr-h", "kovr-a", "kovr-g"};
    if (sectorCode == nullptr || !HasPrefixNoCase(sectorCode, "kovr-")) return -1;
    const std::string_view code(sectorCode);
    for (int board = 0; board < 4; ++board) {
        // Equal length plus equal prefix amounts to a full comparison that ignores case. "KOVR-H"
        // gives 1, while "kovr-hx" passes the first prefix test but has 7 characters instead of 6
        // and gives -1.
        if (code.size() == std::strlen(kBoards[board]) && HasPrefixNoCase(code, kBoards[board])) return board;
    }
    return -1;
}

void PackBoardRequest(uint16_t board, char (&out)[kBoardRequestBytes]) {
    QuoteReqHead head;
    head.bodyLength = kBoardRequestBytes - kQuoteReqHeadBytes;
    head.msgType = kBoardListMessage;
    head.serialId = 1;
    head.WriteTo(out);
    out[kQuoteReqHeadBytes] = 1;
    // The board number goes out low byte first, whatever the host's byte order: board 2 becomes
    // the bytes 2 and 0.
    out[kQuoteReqHeadBytes + 1] = static_cast<char>(board & 0xFF);
    out[kQuoteReqHeadBytes + 2] = static_cast<char>(board >> 8);
}

int ReadBoardMembers(const char* body, int64_t length, std::vector<BoardMember>& members) {
    members.clear();
    if (length < 4) return TK_ERR_PARSE_DATA;
    int32_t count = 0;
    std::memcpy(&count, body, sizeof count);
    if (count <= 0) return TK_ERR_NO_DATA;
    int64_t at = 4;
    // Each row is a length byte, the name, a length byte and the code. With a 6-byte name and a
    // 6-byte code the first row starts at 4, its code length is at 11 and the next row starts at
    // 18. The loop ends at the announced count or at the end of the body, whichever comes first.
    while (static_cast<int64_t>(members.size()) < count && at < length) {
        // Read as unsigned, since a length above 127 would turn negative where char is signed and
        // move the cursor backwards.
        const int64_t nameLength = static_cast<uint8_t>(body[at]);
        if (at + 1 + nameLength >= length) break;  // no room left for the code's length byte
        const int64_t codeAt = at + 1 + nameLength;
        const int64_t codeLength = static_cast<uint8_t>(body[codeAt]);
        if (codeAt + 1 + codeLength > length) break;  // a row cut short ends the list
        BoardMember member;
        member.name.assign(body + at + 1, static_cast<size_t>(nameLength));
        member.code.assign(body + codeAt + 1, static_cast<size_t>(codeLength));
        UpperInPlace(&member.code[0], codeLength);
        members.push_back(std::move(member));
        at = codeAt + 1 + codeLength;
    }
    return TK_SUCCESS;
}

int SectorJjgzList(int board, _tagTKDATA** out) {
    if (out == nullptr) return TK_ERR_OUT_PARAM_NULL;
    *out = nullptr;
    // The list costs a code-information lookup: it is the session's like every other call.
    if (int code = GetLoginInfoMgr().GetLoginError()) return code;
    std::unique_ptr<char[]> body;
    int64_t length = 0;
    if (int code = FetchBoardBody(board, body, length)) return code;
    std::vector<BoardMember> members;
    if (int code = ReadBoardMembers(body.get(), length, members)) return code;
    // The members own copies of their bytes, so the body can be freed before the lookup and the
    // record take more memory.
    body.reset();
    if (members.empty()) return TK_ERR_NO_DATA;
    if (int code = KeepSupportedMembers(members)) return code;
    return BuildBoardRecord(members, out);
}

}  // namespace tavrin
