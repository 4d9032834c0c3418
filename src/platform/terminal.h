#pragma once

// What an interactive command-line program needs of its terminal: secrets
// read without echo, and Ctrl-C turned into a flag the program looks at.

#include <optional>
#include <string>

namespace quelm::platform {

bool IsTerminal(int fd);

// Standard output and error carry bytes as written: no line-end translation
// (Windows' C runtime would turn every LF into CR LF).
void UseBinaryOutput();

// Prompts on the controlling terminal and reads one line without echo;
// nothing when there is no terminal or input ended.
std::optional<std::string> ReadSecret(const std::string& prompt);

// From now on SIGINT and SIGTERM only count (and SIGPIPE is ignored, so a
// closed pipe shows as a write error). System calls they interrupt return
// with EINTR instead of restarting.
void CatchInterrupts();
// How many interrupts arrived since CatchInterrupts.
int InterruptCount();

}  // namespace quelm::platform
