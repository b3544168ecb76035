#pragma once
// The security-code lookup of the client's code-information cache:
//   "$-rpt" "Code_Type"  "$secucode=A.SH,B.SZ" then "$type=0": one table of three text columns
//                        (code, security id, security type) with a row for each requested code
//                        the market knows, in request order; unknown codes get no row.
#include "sim/business_server.h"

namespace tavrin_sim {

void RegisterCodeTypeHandlers(HandlerRegistry& registry);

Answer AnswerCodeType(const BusinessRequest& request, const Market& market);

}  // namespace tavrin_sim
