/*
 * Resolves a setting to text by finding its row in a constant table and letting the row's
 * environment variable override the default. Both public functions go through Row, so the variable
 * that is read and the one that is reported cannot differ. Values are returned unparsed; numbers
 * and flags are text here too.
 */
#include "core/settings.h"

#include <cstdlib>

namespace tavrin {
namespace {

struct SettingRow {
    Setting setting;
    const char* variable;
    const char* defaultValue;
};

// The one table of settings and their defaults.
constexpr SettingRow kSettings[] = {
    {Setting::ConfigAesKey, "TAVRIN_CONFIG_AES_KEY", "pqwlzrkhvbnmxcjdgtfsa7396wyuoeik"},
    {Setting::ConfigAesIv, "TAVRIN_CONFIG_AES_IV", "zkqv4761wmxhrjlb"},
    {Setting::TokenDesKey, "TAVRIN_TOKEN_DES_KEY", "KESTRALU"},
    {Setting::TokenDesIvHex, "TAVRIN_TOKEN_DES_IV", "5a52a7c03e91d468"},
    // The service operators' key; the simulated service writes its own into its settings file.
    {Setting::AccountRsaPublicKey, "TAVRIN_ACCOUNT_RSA_PUBLIC_KEY", ""},
    {Setting::ApplicationId, "TAVRIN_APP_ID", "582046617725318864"},
    {Setting::ScreeningToken, "TAVRIN_SCREENING_TOKEN", "4096271835061742"},
    {Setting::UpdateHost, "TAVRIN_UPDATE_HOST", "update.tavrin.example"},
    {Setting::CaFile, "TAVRIN_CA_FILE", ""},
    {Setting::DocumentationSite, "TAVRIN_DOC_SITE", "https://docs.tavrin.example/"},
    {Setting::SmsShortNumber, "TAVRIN_SMS_NUMBER", "10690000"},
    {Setting::CrashHandler, "TAVRIN_CRASH_HANDLER", "0"},
    {Setting::RHomes, "TAVRIN_R_HOMES", ""},
    {Setting::KeepMemoryMb, "TAVRIN_KEEP_MEMORY_MB", "256"},
};

// Searches by enumerator, so the order of the rows is free, but a new enumerator needs its own
// row.
const SettingRow& Row(Setting setting) {
    for (const SettingRow& row : kSettings) {
        if (row.setting == setting) return row;
    }
    return kSettings[0];  // unreachable: every enumerator has a row
}

}  // namespace

std::string GetSetting(Setting setting) {
    const SettingRow& row = Row(setting);
    const char* value = std::getenv(row.variable);
    // Copied into a string at once, since a later change of the environment may invalidate the
    // pointer from getenv.
    return value != nullptr ? std::string(value) : std::string(row.defaultValue);
}

const char* SettingVariable(Setting setting) { return Row(setting).variable; }

}  // namespace tavrin
