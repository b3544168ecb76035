#pragma once
// csd and css take either security codes or portfolio codes (codes ending in ".PF"), never both in
// one call. Portfolio codes are looked up first (cpquery3): the request then asks for the
// portfolios' ids, and the caller's codes are put back into the result afterwards.
//
//   std::string codes; int kind; PortfolioCodeMap map;
//   int code = ResolvePortfolioCodes(text, options, codes, kind, map, kPortfolioKeyById);
//   ... run the request on `codes` ...
//   if (code == 0 && kind == kCodeKindPortfolio) code = MapCodesToPortfolios(&record, map);
//
// Runs on the data call's thread.
#include <map>
#include <string>

#include "interface/TavrinAPI.h"

namespace tavrin {

// Request code (a portfolio id, or "id-level") to the caller's portfolio code.
using PortfolioCodeMap = std::map<std::string, std::string>;

// How the map is keyed: csd answers by portfolio id, css by the whole "id-level" key.
enum PortfolioKeyForm : int {
    kPortfolioKeyById = 0,
    kPortfolioKeyWithLevel = 1,
};

// The code list's kind (kCodeKindSecurity or kCodeKindPortfolio) and the codes to request: the
// security codes without blanks, or the portfolios' "id-level" keys joined by ",". 10003001 for a
// null, empty or blank list; 10003018 for a mix of both kinds; a failed portfolio lookup's code.
int ResolvePortfolioCodes(const char* codes, const char* options, std::string& codesOut, int& kind,
                          PortfolioCodeMap& map, int keyForm);

// Replaces every code of the record by its portfolio code. A null record, a null code, a code the
// map lacks or a failed copy frees the record, nulls `*record` and gives its code (10000007 for
// the first three).
int MapCodesToPortfolios(_tagTKDATA** record, const PortfolioCodeMap& map);

}  // namespace tavrin
