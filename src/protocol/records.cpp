#include "protocol/records.h"

#include <algorithm>

#include "protocol/byte_order.h"

namespace quelm {

namespace {

struct TFieldSpan {
  std::size_t Offset;
  std::size_t Size;
};

// Every field must start where the previous one ends and the last one must
// end at the record size, so a wrong table fails the build, not the clients.
template <std::size_t N>
constexpr bool Packed(const std::array<TFieldSpan, N>& layout, std::size_t wireSize) {
  std::size_t next = 0;
  for (const TFieldSpan& field : layout) {
    if (field.Offset != next) return false;
    next = field.Offset + field.Size;
  }
  return next == wireSize;
}

enum TTransponderField { kSatellite, kFrequency, kPolarisation, kSymbolRate, kFec };

constexpr std::array<TFieldSpan, 5> kTransponderLayout{{
    {0, 2},   // Satellite
    {2, 4},   // Frequency
    {6, 1},   // Polarisation
    {7, 4},   // SymbolRate
    {11, 4},  // Fec
}};
static_assert(Packed(kTransponderLayout, TTransponder::WireSize));

constexpr std::size_t kPidListSize = kListSlots * 2;
constexpr std::size_t kLanguageEntrySize = 4;
constexpr std::size_t kLanguageListSize = kListSlots * kLanguageEntrySize;
constexpr std::size_t kNameCapacity = 64;

enum TChannelField {
  kTransponder,
  kProgramIndex,
  kProgramNumber,
  kPmtPid,
  kPcrPid,
  kVideoPids,
  kAudioPids,
  kTeletextPids,
  kSubtitlePids,
  kAudioLanguages,
  kSubtitleLanguages,
  kCaPids,
  kCaSystemIds,
  kName,
};

constexpr std::array<TFieldSpan, 14> kChannelLayout{{
    {0, TTransponder::WireSize},
    {15, 1},
    {16, 2},
    {18, 2},
    {20, 2},
    {22, kPidListSize},
    {222, kPidListSize},
    {422, kPidListSize},
    {622, kPidListSize},
    {822, kLanguageListSize},
    {1222, kLanguageListSize},
    {1622, kPidListSize},
    {1822, kPidListSize},
    {2022, 1 + kNameCapacity},
}};
static_assert(Packed(kChannelLayout, TChannel::WireSize));

void PutU16(uint8_t* out, uint16_t value) { PutLe16(out, value); }
void PutI32(uint8_t* out, int32_t value) { PutLe32(out, static_cast<uint32_t>(value)); }
uint16_t GetU16(const uint8_t* in) { return GetLe16(in); }
int32_t GetI32(const uint8_t* in) { return static_cast<int32_t>(GetLe32(in)); }

void PutPids(uint8_t* out, const TPidList& list) {
  for (std::size_t i = 0; i < kListSlots; ++i) PutU16(out + 2 * i, list[i]);
}

TPidList GetPids(const uint8_t* in) {
  TPidList list{};
  for (std::size_t i = 0; i < kListSlots; ++i) list[i] = GetU16(in + 2 * i);
  return list;
}

void PutLanguages(uint8_t* out, const TLanguageList& list) {
  for (std::size_t i = 0; i < kListSlots; ++i) {
    uint8_t* entry = out + kLanguageEntrySize * i;
    entry[0] = list[i].Length;
    for (std::size_t c = 0; c < 3; ++c) entry[1 + c] = static_cast<uint8_t>(list[i].Chars[c]);
  }
}

TLanguageList GetLanguages(const uint8_t* in) {
  TLanguageList list{};
  for (std::size_t i = 0; i < kListSlots; ++i) {
    const uint8_t* entry = in + kLanguageEntrySize * i;
    // A foreign length byte must not make Text() read past the entry.
    list[i].Length = std::min<uint8_t>(entry[0], 3);
    for (std::size_t c = 0; c < 3; ++c) list[i].Chars[c] = static_cast<char>(entry[1 + c]);
  }
  return list;
}

}  // namespace

// --- records ---------------------------------------------------------------

void TTransponder::Write(std::span<uint8_t, WireSize> out) const {
  uint8_t* base = out.data();
  PutU16(base + kTransponderLayout[kSatellite].Offset, Satellite);
  PutI32(base + kTransponderLayout[kFrequency].Offset, Frequency);
  base[kTransponderLayout[kPolarisation].Offset] = static_cast<uint8_t>(Polarisation);
  PutI32(base + kTransponderLayout[kSymbolRate].Offset, SymbolRate);
  PutI32(base + kTransponderLayout[kFec].Offset, Fec);
}

TTransponder TTransponder::Read(std::span<const uint8_t, WireSize> in) {
  const uint8_t* base = in.data();
  TTransponder t;
  t.Satellite = GetU16(base + kTransponderLayout[kSatellite].Offset);
  t.Frequency = GetI32(base + kTransponderLayout[kFrequency].Offset);
  t.Polarisation = static_cast<char>(base[kTransponderLayout[kPolarisation].Offset]);
  t.SymbolRate = GetI32(base + kTransponderLayout[kSymbolRate].Offset);
  t.Fec = GetI32(base + kTransponderLayout[kFec].Offset);
  return t;
}

std::string TLanguage::Text() const { return std::string(Chars.data(), std::min<std::size_t>(Length, Chars.size())); }

TLanguage TLanguage::Of(std::string_view text) {
  TLanguage entry;
  const std::size_t n = std::min(text.size(), entry.Chars.size());
  entry.Length = static_cast<uint8_t>(n);
  std::copy_n(text.begin(), n, entry.Chars.begin());
  return entry;
}

std::string TChannel::Name() const {
  return std::string(NameChars.data(), std::min<std::size_t>(NameLength, NameChars.size()));
}

void TChannel::SetName(std::string_view name) {
  const std::size_t n = std::min(name.size(), NameChars.size());
  NameLength = static_cast<uint8_t>(n);
  std::copy_n(name.begin(), n, NameChars.begin());
}

void TChannel::Write(std::span<uint8_t, WireSize> out) const {
  uint8_t* base = out.data();
  Transponder.Write(out.subspan<0, TTransponder::WireSize>());
  base[kChannelLayout[kProgramIndex].Offset] = ProgramIndex;
  PutU16(base + kChannelLayout[kProgramNumber].Offset, ProgramNumber);
  PutU16(base + kChannelLayout[kPmtPid].Offset, PmtPid);
  PutU16(base + kChannelLayout[kPcrPid].Offset, PcrPid);
  PutPids(base + kChannelLayout[kVideoPids].Offset, VideoPids);
  PutPids(base + kChannelLayout[kAudioPids].Offset, AudioPids);
  PutPids(base + kChannelLayout[kTeletextPids].Offset, TeletextPids);
  PutPids(base + kChannelLayout[kSubtitlePids].Offset, SubtitlePids);
  PutLanguages(base + kChannelLayout[kAudioLanguages].Offset, AudioLanguages);
  PutLanguages(base + kChannelLayout[kSubtitleLanguages].Offset, SubtitleLanguages);
  PutPids(base + kChannelLayout[kCaPids].Offset, CaPids);
  PutPids(base + kChannelLayout[kCaSystemIds].Offset, CaSystemIds);
  uint8_t* name = base + kChannelLayout[kName].Offset;
  name[0] = NameLength;
  for (std::size_t i = 0; i < kNameCapacity; ++i) name[1 + i] = static_cast<uint8_t>(NameChars[i]);
}

TChannel TChannel::Read(std::span<const uint8_t, WireSize> in) {
  const uint8_t* base = in.data();
  TChannel c;
  c.Transponder = TTransponder::Read(in.subspan<0, TTransponder::WireSize>());
  c.ProgramIndex = base[kChannelLayout[kProgramIndex].Offset];
  c.ProgramNumber = GetU16(base + kChannelLayout[kProgramNumber].Offset);
  c.PmtPid = GetU16(base + kChannelLayout[kPmtPid].Offset);
  c.PcrPid = GetU16(base + kChannelLayout[kPcrPid].Offset);
  c.VideoPids = GetPids(base + kChannelLayout[kVideoPids].Offset);
  c.AudioPids = GetPids(base + kChannelLayout[kAudioPids].Offset);
  c.TeletextPids = GetPids(base + kChannelLayout[kTeletextPids].Offset);
  c.SubtitlePids = GetPids(base + kChannelLayout[kSubtitlePids].Offset);
  c.AudioLanguages = GetLanguages(base + kChannelLayout[kAudioLanguages].Offset);
  c.SubtitleLanguages = GetLanguages(base + kChannelLayout[kSubtitleLanguages].Offset);
  c.CaPids = GetPids(base + kChannelLayout[kCaPids].Offset);
  c.CaSystemIds = GetPids(base + kChannelLayout[kCaSystemIds].Offset);
  const uint8_t* name = base + kChannelLayout[kName].Offset;
  c.NameLength = std::min<uint8_t>(name[0], kNameCapacity);
  for (std::size_t i = 0; i < kNameCapacity; ++i) c.NameChars[i] = static_cast<char>(name[1 + i]);
  return c;
}

}  // namespace quelm
