#pragma once
// Built-in keys, identifiers, hosts and trust anchors of the library, each overridable by an
// environment variable. Two TAVRIN_* variables are read elsewhere, by the module they steer:
// TAVRIN_ANSI_CODEPAGE by AnsiCodePage (platform/codepage.cpp, on every conversion) and
// TAVRIN_TIMING by the timing table (core/timing.cpp, once, on first use).
#include <string>

namespace tavrin {

enum class Setting {
    ConfigAesKey,       // TAVRIN_CONFIG_AES_KEY: AES-256 key of "config.e", "ServerList.json.e", "precentflag.dat"
    ConfigAesIv,        // TAVRIN_CONFIG_AES_IV: its 16-byte initialisation vector
    TokenDesKey,        // TAVRIN_TOKEN_DES_KEY: DES key text of the token file "userInfo"
    TokenDesIvHex,      // TAVRIN_TOKEN_DES_IV: its 8-byte initialisation vector, as 16 hex digits
    AccountRsaPublicKey,// TAVRIN_ACCOUNT_RSA_PUBLIC_KEY: Base64 DER public key of the account service
    ApplicationId,      // TAVRIN_APP_ID: the 18-digit application id sent at login
    ScreeningToken,     // TAVRIN_SCREENING_TOKEN: the 16-digit token that ends screening requests
    UpdateHost,         // TAVRIN_UPDATE_HOST: host (and optional :port) of the update site
    CaFile,             // TAVRIN_CA_FILE: PEM file of trusted CAs for HTTPS; empty for the system store
    DocumentationSite,  // TAVRIN_DOC_SITE: documentation site named in the latest-version log line
    SmsShortNumber,     // TAVRIN_SMS_NUMBER: the service's SMS number that confirms a phone ("SXDL")
    CrashHandler,       // TAVRIN_CRASH_HANDLER: "1" installs the crash filter at load (text backtrace)
    RHomes,             // TAVRIN_R_HOMES: further R homes for the setup program, separated by ":"
    KeepMemoryMb,       // TAVRIN_KEEP_MEMORY_MB: MiB of freed large blocks kept for the next answers
};

// The setting's value: its environment variable when set (even to an empty text), else its default.
// Read on every call, so a change of the environment takes effect at once.
std::string GetSetting(Setting setting);

// The environment variable that overrides a setting, e.g. "TAVRIN_APP_ID".
const char* SettingVariable(Setting setting);

}  // namespace tavrin
