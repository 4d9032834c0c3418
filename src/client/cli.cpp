#include "client/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "client/output.h"
#include "platform/ansi_text.h"
#include "platform/terminal.h"
#include "platform/text_case.h"

namespace quelm::client {
namespace {

const TOptionInfo* FindOption(const std::vector<TOptionInfo>& list, const std::string& name) {
  for (const TOptionInfo& option : list)
    if (name == option.Name) return &option;
  return nullptr;
}

std::string ShortToLong(char c) {
  switch (c) {
    case 'h': return "help";
    case 'o': return "output";
    case 'u': return "user";
    default: return "";
  }
}

std::string LowerUtf8(const std::string& text) { return platform::AnsiToUtf8(LowerText(platform::Utf8ToAnsi(text))); }

}  // namespace

std::string TCli::Value(const std::string& option, const std::string& fallback) const {
  auto found = options_.find(option);
  return found == options_.end() || found->second.empty() ? fallback : found->second.back();
}

std::vector<std::string> TCli::Values(const std::string& option) const {
  auto found = options_.find(option);
  return found == options_.end() ? std::vector<std::string>{} : found->second;
}

long TCli::Number(const std::string& option, long fallback, long low, long high) const {
  if (!Has(option)) return fallback;
  const std::string text = Value(option);
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || errno != 0 || value < low || value > high)
    throw EClientError(kExitUsage, fmt::format("--{} needs a whole number from {} to {}", option, low, high));
  return value;
}

std::string TCli::Secret(const std::string& option, const std::string& prompt, bool confirm) const {
  if (Has(option + "-file")) {
    const std::string path = Value(option + "-file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EClientError(kExitUsage, "cannot read " + path + ": " + std::strerror(errno));
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (Has(option + "-env")) {
    const std::string name = Value(option + "-env");
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) throw EClientError(kExitUsage, "environment variable " + name + " is not set");
    return value;
  }
  std::optional<std::string> typed = platform::ReadSecret(prompt);
  if (!typed)
    throw EClientError(kExitUsage, fmt::format("no terminal to ask on: give --{0}-file or --{0}-env", option));
  if (confirm) {
    std::optional<std::string> again = platform::ReadSecret("Again: ");
    if (!again || *again != *typed) throw EClientError(kExitUsage, "the two entries differ");
  }
  return *typed;
}

TClientSession& TCli::LogIn() {
  TLoginOptions login;
  login.Host = Value("host", "127.0.0.1");
  login.Port = static_cast<uint16_t>(Number("port", 15536, 1, 65535));
  login.Timeout = timeout_;
  if (Has("user")) {
    login.Local = false;
    login.User = platform::Utf8ToAnsi(Value("user"));
    if (login.User.empty() || login.User.find(':') != std::string::npos)
      throw EClientError(kExitUsage, "--user needs a name without \":\"");
    login.Password =
        platform::Utf8ToAnsi(Secret("password", "Password for " + Value("user") + "@" + login.Host + ": "));
  } else if (Has("password-file") || Has("password-env")) {
    throw EClientError(kExitUsage, "a password needs --user");
  }
  session_.Open(login);
  if (Has("verbose")) Note(platform::AnsiToUtf8(session_.GreetingText()));
  session_.OnStatus = [this](const std::string& line) {
    if (Has("verbose")) Note(platform::AnsiToUtf8(line));
  };
  return session_;
}

std::vector<TChannelRow> TCli::FetchChannels() {
  session_.Send(kCommandChannelList);
  std::string lines;
  for (const TMessage& message : session_.Sync(timeout_))
    if (message.Kind == kChannelLines) lines += message.Text();
  return ParseChannelLines(lines);
}

TChannelRow TCli::FindChannel(const std::string& keyOrName) {
  std::vector<TChannelRow> channels = FetchChannels();
  const std::string ansiKey = platform::Utf8ToAnsi(keyOrName);
  for (const TChannelRow& row : channels)
    if (row.Key == ansiKey) return row;
  const std::string wanted = LowerUtf8(keyOrName);
  std::vector<const TChannelRow*> exact, partial;
  for (const TChannelRow& row : channels) {
    const std::string name = LowerUtf8(row.Name);
    if (name == wanted)
      exact.push_back(&row);
    else if (name.find(wanted) != std::string::npos)
      partial.push_back(&row);
  }
  const std::vector<const TChannelRow*>& found = exact.empty() ? partial : exact;
  if (found.size() == 1) return *found.front();
  if (found.empty())
    throw EClientError(kExitUsage, "no channel named \"" + keyOrName + "\" (see: quelm_client channels)");
  std::string list;
  for (const TChannelRow* row : found) list += "\n  " + row->Name + "  (key " + row->Key + ")";
  throw EClientError(kExitUsage, "\"" + keyOrName + "\" names several channels; give one of these keys:" + list);
}

void TCli::Progress(const std::string& text) {
  if (platform::IsTerminal(fileno(Err))) {
    fmt::print(Err, "\r\033[K{}", TerminalText(text));
    liveLine_ = true;
  } else {
    fmt::print(Err, "{}\n", TerminalText(text));
  }
  std::fflush(Err);
}

void TCli::Note(const std::string& text) {
  EndProgress();
  fmt::print(Err, "{}\n", TerminalText(text));
  std::fflush(Err);
}

void TCli::EndProgress() {
  if (!liveLine_) return;
  fmt::print(Err, "\n");
  liveLine_ = false;
}

void TCli::PrintHelp(const TCommandInfo* command) const {
  std::string text;
  auto optionLines = [&](const std::vector<TOptionInfo>& list) {
    for (const TOptionInfo& option : list) {
      std::string left = std::string("--") + option.Name + (option.Value ? std::string(" ") + option.Value : "");
      text += fmt::format("  {:<26} {}\n", left, option.Help);
    }
  };
  if (command == nullptr) {
    text +=
        "Usage: quelm_client [OPTIONS] COMMAND [ARGUMENTS]\n\n"
        "Controls a Quelm satellite server: lists, scans, watching channels, EPG and\n"
        "administration. Without --user it logs in without a password, which the\n"
        "server allows only from its own machine.\n\nCommands:\n";
    for (const TCommandInfo& c : Commands()) text += fmt::format("  {:<18} {}\n", c.Name, c.Summary);
    text += "\nConnection options (every command):\n";
    optionLines(ConnectionOptions());
    text +=
        "\nRun \"quelm_client COMMAND --help\" for a command's arguments and options.\n\n"
        "Channels are named by their key (as \"channels\" shows it) or by their name;\n"
        "a unique part of a name will do. Positions read 19.2E, 5W or, in tenths of\n"
        "a degree, 192.\n\n"
        "Exit status: 0 done; 1 the server reported failure; 2 bad arguments;\n"
        "3 no server to connect to; 4 the server is held by another client or busy;\n"
        "5 login failed; 6 no reply in time; 7 connection lost or protocol error;\n"
        "8 not allowed with this login's rights; 130 interrupted.\n";
  } else {
    text += fmt::format("Usage: quelm_client [OPTIONS] {}{}{}\n\n{}\n\n{}\n", command->Name,
                        *command->Arguments ? " " : "", command->Arguments, command->Summary, command->Details);
    if (!command->Options.empty()) {
      text += "\nOptions:\n";
      optionLines(command->Options);
    }
    text += "\nConnection options:\n";
    optionLines(ConnectionOptions());
  }
  fmt::print(Out, "{}", text);
}

int TCli::Run(const std::vector<std::string>& arguments) {
  try {
    const TCommandInfo* command = nullptr;
    std::vector<std::string> rest;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::string& argument = arguments[i];
      if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
        if (command == nullptr && rest.empty()) {
          for (const TCommandInfo& c : Commands())
            if (argument == c.Name) command = &c;
          if (command == nullptr) throw EClientError(kExitUsage, "unknown command \"" + argument + "\" (see --help)");
          continue;
        }
        rest.push_back(argument);
        continue;
      }
      if (argument == "--") {
        optionsEnded = true;
        continue;
      }
      std::string name, value;
      bool hasValue = false;
      if (argument[1] == '-') {
        name = argument.substr(2);
        const std::size_t equals = name.find('=');
        if (equals != std::string::npos) {
          value = name.substr(equals + 1);
          name.resize(equals);
          hasValue = true;
        }
      } else {
        name = argument.size() == 2 ? ShortToLong(argument[1]) : "";
        if (name.empty()) throw EClientError(kExitUsage, "unknown option " + argument);
      }
      const TOptionInfo* known = FindOption(ConnectionOptions(), name);
      if (known == nullptr && command != nullptr) known = FindOption(command->Options, name);
      if (known == nullptr) {
        throw EClientError(kExitUsage, "unknown option --" + name +
                                           (command ? std::string(" for ") + command->Name : std::string()) +
                                           " (see --help)");
      }
      if (known->Value != nullptr && !hasValue) {
        if (i + 1 == arguments.size()) throw EClientError(kExitUsage, "--" + name + " needs a value");
        value = arguments[++i];
      } else if (known->Value == nullptr && hasValue) {
        throw EClientError(kExitUsage, "--" + name + " takes no value");
      }
      options_[name].push_back(value);
    }
    if (Has("help") || command == nullptr) {
      PrintHelp(command);
      return command == nullptr && !Has("help") ? kExitUsage : kExitOk;
    }
    Positional = rest;
    if (static_cast<int>(Positional.size()) < command->MinArguments ||
        static_cast<int>(Positional.size()) > command->MaxArguments) {
      throw EClientError(kExitUsage, fmt::format("usage: quelm_client {} {}", command->Name, command->Arguments));
    }
    timeout_ = milliseconds(Number("timeout", 10, 1, 86400) * 1000);
    return Execute(*command);
  } catch (const EClientError& e) {
    EndProgress();
    fmt::print(Err, "quelm_client: {}\n", TerminalText(e.what()));
    return e.ExitCode;
  } catch (const std::exception& e) {
    EndProgress();
    fmt::print(Err, "quelm_client: {}\n", TerminalText(e.what()));
    return kExitFailed;
  }
}

int TCli::Execute(const TCommandInfo& command) {
  platform::CatchInterrupts();
  const int status = command.Run(*this);
  EndProgress();
  std::fflush(Out);
  return status;
}

void WriteOutput(TCli& cli, const std::string& path, const std::string& bytes) {
  if (path.empty() || path == "-") {
    // A file's bytes go out as they are, unless a terminal would act on them.
    const std::string shown = platform::IsTerminal(fileno(cli.Out)) ? TerminalText(bytes) : bytes;
    if (std::fwrite(shown.data(), 1, shown.size(), cli.Out) != shown.size() || std::fflush(cli.Out) != 0)
      throw EClientError(kExitFailed, std::string("cannot write standard output: ") + std::strerror(errno));
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw EClientError(kExitFailed, "cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace quelm::client
