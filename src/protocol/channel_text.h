#pragma once

// The channel line stored by the stores and sent to clients, and the keys
// that identify channels and transponders.

#include <string>
#include <string_view>

#include "protocol/records.h"

namespace quelm {

// Channel line: seventeen ":"-separated fields, the name last.
std::string ChannelToText(const TChannel& channel);
// Fills `channel` field by field; on failure the record is partly written.
bool TextToChannel(std::string_view line, TChannel& channel);
// The first four fields (Satellite, Frequency, Polarisation, SymbolRate).
bool TextToTransponder(std::string_view line, TTransponder& transponder);

std::string ChannelKey(const TChannel& channel);
std::string ChannelKeyOfText(std::string_view line);  // empty when the line does not parse
std::string TransponderKey(const TTransponder& transponder);

}  // namespace quelm
