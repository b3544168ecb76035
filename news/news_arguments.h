#pragma once
// The selection texts of the news calls turned into the fields of the information server's
// requests: content types ("companynews,report" -> "27,29"), block-menu ids, and the time range
// or count of a news query. Bad input gives the call's result code and changes nothing else.
#include <string>
#include <vector>

namespace tavrin {

// The content-type code of sector news, which selects by block-menu ids and stands alone.
constexpr const char* kSectorNewsType = "35";

// Names (any case, blanks ignored) to their codes joined by ",". 10003001 empty, 10003010 a name
// outside the table or sector news with another type, 10003022 a name given twice.
int ParseContentTypes(const char* text, std::string& codes);
// Codes to names joined by ","; unknown codes are dropped. 10003001 for an empty text.
int ContentTypeNames(std::string& names, const std::string& codes);
// Block-menu ids upper-cased, blanks removed. 10003001 empty; 10003008 an id above 19 characters
// (listed in `malformed`); 10003026 an id given twice.
int ParseMenuIdList(const char* text, std::string& ids, std::vector<std::string>& malformed);
// "starttime=", "endtime=" and "count=" of the options for mode "1" (time range) or "2" (count).
int ParseNewsOptions(const char* options, const std::string& mode, std::string& startTime, std::string& endTime,
                     std::string& count);
// Every id (upper-cased) must be one of the leaf ids as received: 10003023 otherwise, 10003001
// for an empty text.
int CheckMenuIds(const std::string& ids, const std::vector<std::string>& leafIds);

}  // namespace tavrin
