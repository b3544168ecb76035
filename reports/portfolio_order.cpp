/*
 * Builds the batch order import for a portfolio's account and holds the helpers that the other
 * portfolio operations share for encoding text, metering and judging answers. A batch passes
 * through in stages: line checks that need no lookup, then the code check that supplies security
 * types and ids, then the rules of the order mode, and finally one text line per order in data1 or
 * data2. The order mode steers nearly every later step: what the volume means, which fields are
 * sent and which checks apply. The first failing line ends the call, and the request is assigned
 * only after the last line has succeeded.
 */
#include "reports/portfolio_order.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "core/dates.h"
#include "core/log_writer.h"
#include "core/sendable_number.h"
#include "core/text_helpers.h"
#include "interface/code_info_mgr.h"
#include "interface/option_text.h"
#include "platform/codepage.h"
#include "requests/request_text.h"
#include "session/flow_objects.h"
#include "session/login_info_mgr.h"
#include "session/server_types.h"

namespace tavrin {
namespace {

// Security type of repurchase agreements: only plain quantities (order mode 0) may name them.
constexpr int kRepoSecurityType = 19;
// The market-type values of the configuration's "getSpecialType" table.
constexpr int kWholeUnitMarket = 1;  // quantities in whole units
constexpr int kRateMarket = 2;       // order types 3 and 4, with a rate
// Orders outside the session, or of an earlier day, are booked at the close.
constexpr int kSessionOpen = 93000;
// Times are compared as HHMMSS integers, so 93000 is half past nine; both limits belong to the
// session.
constexpr int kSessionClose = 150000;
constexpr const char* kCloseTime = "150000";
// The data lines of one value are separated by this character (GBK bytes, converted on use).
constexpr const char* kDataLineSeparatorGbk = "\xA1\xF3";

constexpr double kZeroVolume = 0.000001;
// Costs and rates closer to zero than this are treated as not given.
constexpr float kZeroAmount = 0.00001f;

// The option values that must be one of a few texts; anything else falls back to "0".
std::string ChoiceOption(const std::string& options, const char* key, const char* allowed,
                         const char* infoLine) {
    std::string value = GetOption(options, key, "0");
    // The length test must come first: strchr also finds the terminating zero, so an empty value
    // would otherwise pass as allowed. It also stops "12", whose first character alone would
    // match.
    if (value.size() != 1 || std::strchr(allowed, value[0]) == nullptr) {
        LogInfo("%s", infoLine);
        value = "0";
    }
    return value;
}

// The options of one batch, read once; after construction the modes hold only values the request
// allows.
struct OrderOptions {
    int combinStyle = 1;
    std::string quoteTime;  // empty for 0
    std::string autoAddCash;
    int orderMode = 0;
    std::string priceMode;

    explicit OrderOptions(const char* callerOptions) {
        const std::string options = NormalizeOptions(callerOptions);
        combinStyle = GetOptionInt(options, "COMBINSTYLE=", 1);
        // Text that is not a number reads as 0 and so leaves quoteTime empty.
        const long long quote = std::strtoll(GetOption(options, "QUOTETIME=", "0").c_str(), nullptr, 10);
        if (quote != 0) quoteTime = std::to_string(quote);
        autoAddCash =
            ChoiceOption(options, "AUTOADDCASH=", "012", "AutoAddCash only support 0,1,2, auto set to 0.\n");
        // ChoiceOption returns exactly one character from "0" to "2", which makes taking the first
        // character and subtracting '0' valid.
        orderMode =
            ChoiceOption(options, "ORDERMODE=", "012", "OrderMode only support 0,1,2, auto set to 0.\n")[0] -
            '0';
        // With order mode 0 the PRICEMODE option is not read at all, so a bad value there is not
        // logged either. This relies on orderMode having been set just above.
        priceMode = orderMode == 0 ? "0"
                                   : ChoiceOption(options, "PRICEMODE=", "01",
                                                  "PriceMode only support 0,1, auto set to 0.\n");
    }
};

// Splits YYYYMMDD: 20240230 gives 2024, 2 and 30, and is refused because that February has 29
// days. The lower limit on the year keeps the date text at eight digits and rejects negative
// dates.
bool IsOrderDate(int date) {
    const int year = date / 10000, month = date / 100 % 100, day = date % 100;
    return year >= 1000 && day >= 1 &&
           day <= DaysInMonth(static_cast<unsigned>(year), static_cast<unsigned>(month));
}

std::string Fixed(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// A float as a stream writes it by default: six significant digits, shortest form.
std::string FloatText(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

bool IsZeroAmount(float value) { return value > -kZeroAmount && value < kZeroAmount; }

// The order line's code within its 24-byte field; a field without a terminating zero counts as
// too long.
bool OrderCodeIsWellFormed(const _tagTKOrderInfo& line) {
    // The length is bounded by the field, so a code that fills it without a terminating zero is
    // not read past its end.
    const size_t length = strnlen(line.code, sizeof line.code);
    if (length > kMaxCodeLength) return false;
    return std::memchr(line.code, '.', length) != nullptr;
}

// Bounded in the same way, because the log needs a terminated string and the field need not be
// one.
std::string OrderCodeText(const _tagTKOrderInfo& line) {
    return std::string(line.code, strnlen(line.code, sizeof line.code));
}

// Step 8 of the weights: every weight within 0 to 1, and those of one day together too.
int CheckWeights(const std::vector<OrderCodeEntry>& entries) {
    // Weights are summed per date, whatever the order of the lines: 0.6 and 0.5 on one day reach
    // 1.1 and fail at the second line, while on two different days both pass.
    std::map<int, double> byDate;
    for (const OrderCodeEntry& entry : entries) {
        const _tagTKOrderInfo& line = *entry.orderLine;
        if (line.volume < 0) {
            LogError("volume(importMode 2 weight) %lf error.\n", line.volume);
            return TK_ERR_PARAMETER;
        }
        if (!IsOrderDate(line.date)) return TK_ERR_DATE_FORMAT;
        const std::string date = FormatDateInt(line.date, "%04d%02d%02d");
        // A single weight above 1 is caught before it is added, so the log shows that weight and
        // not the running total.
        if (line.volume > 1) {
            LogError("%s volume(importMode 2 weight) total:%lf bigger than 1.\n", date.c_str(), line.volume);
            return TK_ERR_PARAMETER;
        }
        double& sum = byDate[line.date];
        sum += line.volume;
        if (sum > 1) {
            LogError("%s volume(importMode 2 weight) total:%lf bigger than 1.\n", date.c_str(), sum);
            return TK_ERR_PARAMETER;
        }
    }
    return TK_SUCCESS;
}

// The quantity field of a line; 0 or the line's failure code.
int QuantityText(const OrderCodeEntry& entry, int orderMode, std::string& quantity) {
    const _tagTKOrderInfo& line = *entry.orderLine;
    const bool wholeUnits = GetOrderMarketType(entry) == kWholeUnitMarket;
    // Whole units drop the fraction toward zero, so 150.9 is written as "150"; other markets get
    // six decimals.
    auto write = [&](double value) {
        quantity = wholeUnits ? std::to_string(static_cast<long long>(value)) : Fixed(value);
    };
    // Whole units go out as a count (its sign as given or from the order type, the range alike
    // both ways); weights and every other quantity as a decimal text.
    const int checked = wholeUnits && orderMode != 2 ? CheckSendableInteger<long long>("volume", line.volume)
                                                     : CheckSendableNumber("volume", line.volume);
    // The check has to precede the conversions in this function: casting a double that long long
    // cannot hold is undefined.
    if (checked != TK_SUCCESS) return checked;
    if (orderMode == 2) {
        // Weights are sent as percentages: 0.25 becomes "25.000000".
        quantity = Fixed(line.volume * 100);
        return TK_SUCCESS;
    }
    // In this mode the order type is not consulted, so a negative volume has no meaning and is
    // refused. For whole units the test looks at the value after the fraction is dropped.
    if (orderMode == 1) {
        if (wholeUnits && static_cast<long long>(line.volume) < 0) {
            LogError("volume is %lld\n", static_cast<long long>(line.volume));
            return TK_ERR_PARAMETER;
        }
        if (!wholeUnits && line.volume < 0) {
            LogError("volume is %f\n", line.volume);
            return TK_ERR_PARAMETER;
        }
        write(line.volume);
        return TK_SUCCESS;
    }
    // Only order mode 0 gets here. Type 0 trusts the sign of the volume, while types 1 and 2
    // impose plus and minus: -300 with type 1 is sent as 300, and 300 with type 2 as -300.
    switch (line.optype) {
        case 0:
            write(line.volume);
            return TK_SUCCESS;
        case 1:
            write(std::fabs(line.volume));
            return TK_SUCCESS;
        case 2:
            write(-std::fabs(line.volume));
            return TK_SUCCESS;
        case 3:
        case 4:
            // Types 3 and 4 exist only for securities of the rate market; the type again sets the
            // sign, and the quantity is written as a decimal.
            if (GetOrderMarketType(entry) != kRateMarket) return TK_ERR_UNSUPPORTED_ORDER_TYPE;
            quantity = Fixed(line.optype == 3 ? std::fabs(line.volume) : -std::fabs(line.volume));
            return TK_SUCCESS;
        default:
            return TK_ERR_PARAMETER;
    }
}

// The 14-digit date and time of a line: earlier days, and times outside the session, at the close.
int DateTimeText(const _tagTKOrderInfo& line, int today, std::string& dateTime) {
    if (!IsOrderDate(line.date)) return TK_ERR_DATE_FORMAT;
    // 93005 splits into 9, 30 and 5 and is written back as "093005". Negative times are not tested
    // here because BuildRequest has already refused them.
    const int hour = line.time / 10000, minute = line.time / 100 % 100, second = line.time % 100;
    if (hour > 23 || minute > 59 || second > 59) return TK_ERR_PARAMETER;
    char time[16];
    std::snprintf(time, sizeof time, "%02d%02d%02d", hour, minute, second);
    // An order for today at 91500 is booked at 150000, while one at exactly 93000 or 150000 keeps
    // its time. A later date also keeps a time within the session.
    const bool atClose = line.date < today || line.time < kSessionOpen || line.time > kSessionClose;
    dateTime = FormatDateInt(line.date, "%04d%02d%02d") + (atClose ? kCloseTime : time);
    return TK_SUCCESS;
}

// The data lines of the batch: the quantities, costs and rates of order types 3 and 4 go to
// data2, every other line to data1.
class DataLines {
public:
    // The separator is converted once per batch instead of once per line.
    DataLines() : separator_(GbkToAnsi(kDataLineSeparatorGbk)) {}

    // Every check comes before the first change to the stored text or its counter, so a refused
    // line leaves both values as they were.
    int Add(const OrderCodeEntry& entry, int orderMode, int today) {
        const _tagTKOrderInfo& line = *entry.orderLine;
        std::string quantity;
        if (int code = QuantityText(entry, orderMode, quantity)) return code;
        // Under order modes 1 and 2 the order type plays no part, so their lines go to data1 even
        // with type 3 or 4.
        const bool rateLine = orderMode == 0 && (line.optype == 3 || line.optype == 4);
        if (int code = CheckSendableNumber("price", line.price)) return code;
        // Cost and rate are checked only where they are sent: the cost in order mode 0, the rate
        // on rate lines.
        if (orderMode == 0) {
            if (int code = CheckSendableNumber("cost", line.cost)) return code;
        }
        if (rateLine) {
            if (int code = CheckSendableNumber("rate", line.rate)) return code;
        }
        std::string dateTime;
        if (int code = DateTimeText(line, today, dateTime)) return code;

        // These four fields open every line. A rate line adds cost and rate, another line of order
        // mode 0 adds the cost, and modes 1 and 2 add neither; date-time and line number close it,
        // giving 8, 7 or 6 fields.
        std::vector<std::string> fields = {IntToString(entry.securityType), Int64ToString(entry.securityId),
                                           quantity, Fixed(line.price)};
        if (rateLine) {
            std::string cost = IsZeroAmount(line.cost) ? "" : FloatText(line.cost);
            std::string rate = IsZeroAmount(line.rate) ? "" : FloatText(line.rate);
            // If just one of the two is missing, its field stays empty; if both are, both are sent
            // as "0".
            if (cost.empty() && rate.empty()) cost = rate = "0";
            fields.push_back(cost);
            fields.push_back(rate);
        } else if (orderMode == 0) {
            // Outside the rate lines a missing cost is sent as "-1", not as an empty field.
            fields.push_back(IsZeroAmount(line.cost) ? "-1" : FloatText(line.cost));
        }
        fields.push_back(dateTime);
        Value& value = rateLine ? data2_ : data1_;
        // data1 and data2 number their lines separately, each from 0.
        fields.push_back(IntToString(value.count++));

        // The separator goes between lines only, so neither value starts or ends with one.
        if (!value.text.empty()) value.text += separator_;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) value.text += "|";
            value.text += fields[i];
        }
        return TK_SUCCESS;
    }

    const std::string& Data1() const { return data1_.text; }
    const std::string& Data2() const { return data2_.text; }

private:
    // One of the two growing texts together with the number its next line will get.
    struct Value {
        std::string text;
        int count = 0;
    };
    std::string separator_;
    Value data1_;
    Value data2_;
};

}  // namespace

// The lower-casing runs over the encoded text, turning an escape such as %2F into %2f. The cast to
// unsigned char is needed because tolower is undefined for negative values.
std::string EncodeOperationText(const char* text) {
    std::string encoded = UrlEncodeAll(text);
    for (char& c : encoded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return encoded;
}

// The same meter call as after a successful answer, except that the third argument is 0 here and 1
// there.
int AuthoriseUse(cflowaccess& meter) {
    return FlowAuthAndCount(meter, GetLoginInfoMgr().GetToken().c_str(), 0, 0, nullptr);
}

// Only an answer starting with "1|" is a success: "1|ok" passes, "1" alone and "10|" do not. The
// use is counted after a success only, so a refused operation reaches no count.
int ParseOperationAnswer(const std::string& requestName, const char* answer, int64_t answerLength,
                         cflowaccess& meter, bool countDecides) {
    if (answer == nullptr || answerLength <= 0) return TK_ERR_OPERATION;
    // Copied by length, so the answer needs no terminating zero.
    const std::string text(answer, static_cast<size_t>(answerLength));
    if (text.compare(0, 2, "1|") == 0) {
        const int counted = FlowAuthAndCount(meter, GetLoginInfoMgr().GetToken().c_str(), 1, 0, nullptr);
        // With countDecides false the operation has already taken effect and a failed count is
        // ignored; with true the caller gets the meter's code.
        return countDecides ? counted : TK_SUCCESS;
    }
    std::string shown;
    // The server's text is converted from UTF-8 so that it is readable in the log.
    Utf8BytesToAnsi(text.data(), static_cast<int>(text.size()), shown);
    LogError("[%s] error: %s\n", requestName.c_str(), shown.c_str());
    return TK_ERR_OPERATION;
}

cporder::cporder() {
    SetName("porder");
    SetServerType(kServerDARA);
}

int cporder::BuildRequest(void**, std::string& request, const char* accountId, const char* remark,
                          const char*, const char*, const char* options, const void* batchArgument, int) {
    if (accountId == nullptr || *accountId == '\0') return TK_ERR_IN_PARAM_NULL;
    const OrderBatch* batch = static_cast<const OrderBatch*>(batchArgument);
    // An empty batch is a parameter error, and the size limit is applied before memory is reserved
    // for the lines.
    if (batch == nullptr || batch->lines == nullptr || batch->count <= 0) return TK_ERR_PARAMETER;
    if (batch->count > kMaxOrderLines) return TK_ERR_ORDER_LIMIT;
    const OrderOptions o(options);

    std::vector<OrderCodeEntry> entries;
    entries.reserve(static_cast<size_t>(batch->count));
    // A first pass over the whole batch, so a plainly bad line is found before the code check. A
    // date of 0 is caught here; its full validation waits until the line's text is written.
    for (int i = 0; i < batch->count; ++i) {
        const _tagTKOrderInfo& line = batch->lines[i];
        if (!OrderCodeIsWellFormed(line)) return TK_ERR_INVALID_CODE;
        if (line.date == 0) return TK_ERR_DATE_FORMAT;
        if (line.time < 0) return TK_ERR_PARAMETER;
        // The entry points into the caller's batch and does not copy the line, so the batch must
        // stay valid until this method returns. Type and id start at 0.
        entries.push_back({&line, 0, 0});
    }
    // Security types and ids can be relied on only after this call, so the repo test and the
    // quantity texts have to follow it.
    if (int code = GetCodeInfoMgr().CheckOrderCodes(entries)) return code;
    if (o.orderMode != 0) {
        for (const OrderCodeEntry& entry : entries) {
            if (entry.securityType != kRepoSecurityType) continue;
            LogError("not support repo code:%s when ordermode is %d\n",
                     OrderCodeText(*entry.orderLine).c_str(), o.orderMode);
            return TK_ERR_UNSUPPORTED_ORDER_TYPE;
        }
    }

    RequestText text(RequestKind::Gop);
    text.Name("Group_CompImportBatchOperation")
        .Line("combinStyle", IntToString(o.combinStyle))
        .Pair("accountId", accountId)
        .Pair("importMode", IntToString(o.orderMode))
        .Pair("autoAddCash", o.autoAddCash)
        .Pair("priceMode", o.priceMode)
        .Pair("testMode", "0")
        .Pair("remark", EncodeOperationText(remark))
        .Pair("opUser", GetLoginInfoMgr().GetUniqueId())
        .Pair("quoteTime", o.quoteTime);
    // Weights depend on one another, so they are checked across the batch before a single line is
    // written.
    if (o.orderMode == 2) {
        if (int code = CheckWeights(entries)) return code;
    }

    // Read once, so that the whole batch is measured against the same day even if midnight passes
    // meanwhile.
    const int today = GetTodayInt();
    DataLines lines;
    for (const OrderCodeEntry& entry : entries) {
        if (int code = lines.Add(entry, o.orderMode, today)) return code;
    }
    // A batch without rate lines sends data2 empty; data3 to data5 are sent empty in each request.
    request = text.Pair("data1", lines.Data1())
                  .Pair("data2", lines.Data2())
                  .Pair("data3", "")
                  .Pair("data4", "")
                  .Pair("data5", "")
                  .Text();
    return TK_SUCCESS;
}

int cporder::CheckFlow() { return AuthoriseUse(GetPorderFlowAccess()); }

// The false lets an accepted batch stay a success whatever the count returns.
int cporder::ParseAnswer(void**, const char* answer, int64_t answerLength) {
    return ParseOperationAnswer(Name(), answer, answerLength, GetPorderFlowAccess(), false);
}

}  // namespace tavrin
