/*
 * Turns EPG payloads of UTF-16LE lines into events. ParseEpg splits CRLF lines into service,
 * marker, start and duration fields plus an escaped text, groups the lines of one event under the
 * key of service, start and duration, and files each text by its marker. MergeEpg folds later
 * payloads into a running list. UnixTime, LocalTimeText and DurationText turn the day-based times
 * into seconds and text.
 */
#include "client/epg.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <tuple>

#include "platform/ansi_text.h"
#include "protocol/byte_order.h"

namespace quelm::client {
namespace {

// Turns \0, \t, \n and \r into their characters and any other escaped character into itself, so an
// escaped backslash gives one backslash. A backslash as the very last character is kept as it is.
std::u16string Unescape(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char16_t next = text[++i];
    switch (next) {
      case u'0': out.push_back(u'\0'); break;
      case u't': out.push_back(u'\t'); break;
      case u'n': out.push_back(u'\n'); break;
      case u'r': out.push_back(u'\r'); break;
      default: out.push_back(next); break;  // the quotes and the backslash itself
    }
  }
  return out;
}

// Numbers are written with the server's decimal separator.
bool ParseNumber(std::u16string_view text, double& value) {
  // Swaps every comma for a dot and rejects any non-ASCII character, so "1,5" reads as 1.5. The
  // text must be used up completely and give a finite value; empty text fails.
  std::string ascii;
  for (char16_t c : text) {
    if (c == u',') c = u'.';
    if (c > 0x7F) return false;
    ascii.push_back(static_cast<char>(c));
  }
  if (ascii.empty()) return false;
  char* end = nullptr;
  value = std::strtod(ascii.c_str(), &end);
  return end == ascii.c_str() + ascii.size() && std::isfinite(value);
}

using TEventKey = std::tuple<uint16_t, double, double>;

}  // namespace

// Each line holds four colon-separated numbers (service id, marker, start, duration) and then the
// escaped text, which may itself contain colons. A line with too few fields, a bad number or a
// service id outside 0 to 65535 is skipped.
std::vector<TEpgEvent> ParseEpg(const std::vector<uint8_t>& payload) {
  const std::u16string text = Utf16LeText(payload);

  std::map<TEventKey, TEpgEvent> events;
  std::u16string_view rest(text);
  while (!rest.empty()) {
    // A last line without CRLF is still read; rest then becomes empty and the loop ends.
    const std::size_t end = rest.find(u"\r\n");
    const std::u16string_view line = rest.substr(0, end);
    rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 2);

    std::u16string_view fields[4];
    std::u16string_view tail = line;
    bool complete = true;
    for (auto& field : fields) {
      const std::size_t colon = tail.find(u':');
      if (colon == std::u16string_view::npos) {
        complete = false;
        break;
      }
      field = tail.substr(0, colon);
      tail.remove_prefix(colon + 1);
    }
    double service = 0, marker = 0, start = 0, duration = 0;
    if (!complete || !ParseNumber(fields[0], service) || !ParseNumber(fields[1], marker) ||
        !ParseNumber(fields[2], start) || !ParseNumber(fields[3], duration) || service < 0 || service > 65535)
      continue;
    const std::string entry = platform::Utf16ToUtf8(Unescape(tail));
    // The map key gathers every line of one event, so a title line and a text line of the same
    // event fill one TEpgEvent. It also orders the result by service, start, then duration.
    TEpgEvent& event = events[{static_cast<uint16_t>(service), start, duration}];
    event.ServiceId = static_cast<uint16_t>(service);
    event.Start = start;
    event.Duration = duration;
    // Marker 1 sets the title, 2 the short text, 3 opens an item with its description, 4 fills the
    // text of the last item and 5 appends to the extended text; other markers only create the
    // event. A 4 with no open item, or after an item whose text is set, starts an item with an
    // empty description.
    switch (static_cast<int>(marker)) {
      case 1: event.Title = entry; break;
      case 2: event.ShortText = entry; break;
      case 3: event.Items.emplace_back(entry, ""); break;
      case 4:
        if (event.Items.empty() || !event.Items.back().second.empty()) event.Items.emplace_back("", "");
        event.Items.back().second = entry;
        break;
      case 5: event.Text += entry; break;
      default: break;
    }
  }
  std::vector<TEpgEvent> list;
  for (auto& [key, event] : events) list.push_back(std::move(event));
  return list;
}

// Finds an earlier event with equal service, start and duration and replaces it whole; otherwise
// the event is appended. The stable sort by service and start keeps events that tie on both in
// their former order.
void MergeEpg(std::vector<TEpgEvent>& into, const std::vector<TEpgEvent>& more) {
  for (const TEpgEvent& event : more) {
    auto same = std::find_if(into.begin(), into.end(), [&](const TEpgEvent& e) {
      return e.ServiceId == event.ServiceId && e.Start == event.Start && e.Duration == event.Duration;
    });
    if (same != into.end()) {
      *same = event;
    } else {
      into.push_back(event);
    }
  }
  std::stable_sort(into.begin(), into.end(), [](const TEpgEvent& a, const TEpgEvent& b) {
    return std::tie(a.ServiceId, a.Start) < std::tie(b.ServiceId, b.Start);
  });
}

// Days count from 1899-12-30, and 25569 of them reach 1970-01-01, so 25570.5 gives 1.5 days, which
// is 129600 seconds.
int64_t UnixTime(double days) { return std::llround((days - 25569.0) * 86400.0); }

// Goes through UnixTime, then localtime_r for the local zone, then strftime into a buffer that is
// large enough for this format.
std::string LocalTimeText(double days) {
  const std::time_t when = static_cast<std::time_t>(UnixTime(days));
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// Rounds days times 1440 to whole minutes, so 0.0625 days is 90 minutes, then splits them into
// hours and two-digit minutes.
std::string DurationText(double days) {
  const int64_t minutes = std::llround(days * 1440.0);
  return fmt::format("{}:{:02}", minutes / 60, minutes % 60);
}

}  // namespace quelm::client
