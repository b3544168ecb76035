#pragma once
// The request record "Command.txt": while switched on and marked, every data request appends its
// text (secrets masked) to the file in the data folder. Records are serialised by the recorder's
// lock; any thread may call.
#include <initializer_list>
#include <string>

#include "core/text_helpers.h"

namespace tavrin {

constexpr const char* kRecordFileName = "Command.txt";
constexpr const char* kRecordMarkerName = "RECORDCOMMAND";

// The process-wide recorder (its lock and format buffer), built at load and never destroyed.
RecordWriter& GetCommandRecorder();

// The recorder's switch, set by every login from "RECORDCOMMAND=" (1 = on). Atomic.
void SetRecordCommandSwitch(int on);
int GetRecordCommandSwitch();

// Appends one record of a request to "Command.txt" in the data folder while the switch is 1 and
// the marker "RECORDCOMMAND" exists there. The session token and the screening token are written
// as asterisks. Never fails the request: any obstacle leaves no record.
void RecordCommand(const std::string& name, const std::string& text, int serverType);

// The text with every occurrence of each non-empty secret replaced by as many asterisks.
std::string MaskSecrets(std::string text, std::initializer_list<std::string> secrets);

}  // namespace tavrin
