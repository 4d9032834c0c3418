#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace quelm {

// Appends one time-stamped line to <base>/quelm.log when the option word
// `log` is given. Control characters of the message are written as \xNN,
// so that no text from a client can forge or disturb a line. Never throws;
// a line that cannot be written is lost.
void WriteLog(std::string_view message);

// The last lines given to WriteLog (at most 20, oldest first, with their
// time), kept in memory also when the log file is off.
std::vector<std::string> RecentLogLines();

// Renames quelm.log in the current directory to quelm.dd.mm.yyyy.log once at
// process start; leaves both files alone when the target exists already.
void RotateLog();

// The date and time of a log line: regional short date, a blank and the
// regional long time, the time left out at exactly midnight.
std::string LogStamp(const std::tm& local);

}  // namespace quelm
