/*
 * Appends one readable block per request to a text file, once an in-memory switch, a known folder
 * and a marker file have all let it through. The tokens are fetched first and blanked out in a
 * copy of the request, so the text that reaches the recorder is already masked.
 */
#include "interface/request_record.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>

#include "core/lasting_instance.h"
#include "core/log_writer.h"
#include "core/settings.h"
#include "core/text_helpers.h"
#include "platform/clock.h"
#include "session/login_info_mgr.h"
#include "session/server_list_mgr.h"

namespace tavrin {
namespace {

std::atomic<int> g_recordSwitch{0};

bool PathExists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

RecordWriter& GetCommandRecorder() {
    // Never destructed: a host thread may still record a request while the process exits.
    return LastingInstance<RecordWriter>();
}

// A 2 or -1 is stored as 1, the one value RecordCommand lets through.
void SetRecordCommandSwitch(int on) { g_recordSwitch.store(on != 0 ? 1 : 0); }

int GetRecordCommandSwitch() { return g_recordSwitch.load(); }

void RecordCommand(const std::string& name, const std::string& text, int serverType) {
    if (GetRecordCommandSwitch() != 1) return;
    const std::string folder = GetServerListMgr().GetServerListPath();
    // Folder and file name are joined without a separator, so the folder text must end with its
    // own.
    if (folder.empty() || !PathExists(folder + kRecordMarkerName)) return;

    // Read from the store before the recorder's lock is taken (the store's lock is outer).
    CLoginInfoMgr& store = GetLoginInfoMgr();
    const std::string uniqueId = store.GetUniqueId();
    const std::string token = store.GetToken();
    const std::string maskedText = MaskSecrets(text, {token, GetSetting(Setting::ScreeningToken)});
    const std::string maskedToken(token.size(), '*');

    const LocalTime now = GetLocalTime();
    char timeText[64];
    std::snprintf(timeText, sizeof timeText, "%d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);
    // The request goes in as an argument for %s, so a percent sign in it is not read as a format.
    AppendFormatToFile(GetCommandRecorder(), (folder + kRecordFileName).c_str(),
                       "\r\nFunction[%s] Time[%s] uid[%s] Token[%s] ServerType[%d]\r\n"
                       "-------------------------------\r\n%s\r\n-------------------------------\r\n",
                       name.c_str(), timeText, uniqueId.c_str(), maskedToken.c_str(), serverType, maskedText.c_str());
}

std::string MaskSecrets(std::string text, std::initializer_list<std::string> secrets) {
    for (const std::string& secret : secrets) {
        // An empty secret hides nothing and would match at every position; "abc12" becomes
        // "*****", so the text keeps its length.
        if (!secret.empty()) StringReplaceAll(text, secret, std::string(secret.size(), '*'));
    }
    return text;
}

}  // namespace tavrin
