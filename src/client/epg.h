#pragma once

// The EPG lines the server pushes (UTF-16LE, one EventLine per text entry
// of an event) put back together as events.

#include <cstdint>
#include <string>
#include <vector>

namespace quelm::client {

struct TEpgEvent {
  uint16_t ServiceId = 0;
  double Start = 0;     // days since 1899-12-30, UTC
  double Duration = 0;  // days
  std::string Title;    // UTF-8, from here on
  std::string ShortText;
  std::vector<std::pair<std::string, std::string>> Items;  // description, text
  std::string Text;                                        // extended text
};

// Lines that do not parse are skipped; events come sorted by service and
// start, entries of one event joined in their order.
std::vector<TEpgEvent> ParseEpg(const std::vector<uint8_t>& payload);
// Adds the events of a later message; an event seen before keeps its place
// and takes the newer texts.
void MergeEpg(std::vector<TEpgEvent>& into, const std::vector<TEpgEvent>& more);

// "2026-12-12 20:15" in the local time zone.
std::string LocalTimeText(double days);
// "1:30" (hours and minutes).
std::string DurationText(double days);
// Seconds since 1970 (UTC).
int64_t UnixTime(double days);

}  // namespace quelm::client
