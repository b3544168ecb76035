#pragma once
// The user's own blocks, reached through the export sector:
//
//   ccustblock          the list of the user's blocks ("SELFBLOCK=1" in the options): command
//                       "1001" to "UserBlockService" with {"SearchType":1}
//   ccustblockelement   the members of one block (a code ending in ".U"): command "1002" to
//                       "UserStockService" with {"BlockId":"<code>"}
//
// Both go to server type 22 as a short message of fields joined by the separator U+25CE (GBK
// bytes A1 F2, converted with the rest of the message on sending), behind a frame head of request
// type 513 and class 0. The answer is JSON: {"Code":"0","Msg":"","Data":{"BlockList":[...]}} with
// items {"BlockId","BlockName"}, or "StockList" with {"SecuCode","SecuName"}. The record holds one
// code per item, the indicators SECUCODE and SECURITYSHORTNAME, today's date and two texts per
// item. Every call is authorised with the account service ("ZR_SECTOR") before it is sent, and
// authorised and counted once after a decoded answer.
//
// The request objects live on the caller's stack; the calls run on the caller's thread.
#include <cstdint>
#include <memory>
#include <string>

#include "interface/quant_business.h"

namespace tavrin {

// The request type of the user-block frame head (class byte 0).
constexpr uint64_t kUserBlockRequestType = 513;

class ccustblock : public cquantbusiness {
public:
    ccustblock();

    int BuildRequest(void** result, std::string& request, const char* arg1, const char* arg2, const char* arg3,
                     const char* arg4, const char* options, const void* arg6, int arg7) override;
    // The user-block frame: request type 513, class byte 0.
    int PackRequest(const std::string& request, std::unique_ptr<char[]>& frame, int64_t& frameLength) override;
    int CheckFlow() override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;

protected:
    // The message: command, user id, service, "api", "1" and the JSON argument, joined by the
    // separator in the ANSI code page.
    static std::string ComposeMessage(const char* command, const char* service, const std::string& argument);
    // The record of a JSON answer whose "Data" holds the array `listName` of items with `idName`
    // and `nameName`.
    int DecodeList(void** result, const char* answer, const char* listName, const char* idName,
                   const char* nameName) const;
};

class ccustblockelement : public ccustblock {
public:
    // Position 1 the block code (".U" included).
    int BuildRequest(void** result, std::string& request, const char* blockId, const char* arg2, const char* arg3,
                     const char* arg4, const char* options, const void* arg6, int arg7) override;
    int ParseAnswer(void** result, const char* answer, int64_t answerLength) override;
};

// The separator U+25CE in the ANSI code page.
std::string UserBlockSeparator();

}  // namespace tavrin
