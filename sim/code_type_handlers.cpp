/*
 * Answers a code list with one table of text rows: registration ties the request grammar to the
 * handler, which looks up each code in turn, so a code requested twice gets two rows.
 */
#include "sim/code_type_handlers.h"

#include "sim/table_encoder.h"
#include "sim/text_helpers.h"

namespace tavrin_sim {

void RegisterCodeTypeHandlers(HandlerRegistry& registry) {
    registry.Add(RequestGrammar("rpt", "Code_Type").Line("secucode", Value::Codes).Fixed("type", "0"), AnswerCodeType);
}

Answer AnswerCodeType(const BusinessRequest& request, const Market& market) {
    TableEncoder table("Code_Type");
    table.AddColumn("SECUCODE", WireType::Utf8)
        .AddColumn("SECURITYID", WireType::Utf8)
        .AddColumn("SECURITYTYPE", WireType::Utf8);
    for (const std::string& code : SplitFields(request.text.Param("secucode"), ',')) {
        // The lookup uses the upper-cased code, while the row carries the market's own spelling of
        // it.
        const Security* security = market.Find(Upper(code));
        if (security == nullptr) continue;  // unknown codes are simply not answered
        table.AddRow({CellValue::Text(security->code), CellValue::Text(std::to_string(security->securityId)),
                      CellValue::Text(std::to_string(security->securityType))});
    }
    return Answer::Data(EncodeAnswerBody({table}), false);
}

}  // namespace tavrin_sim
