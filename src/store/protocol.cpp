#include "store/protocol.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/regional.h"
#include "store/log_file.h"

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

void PutU16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

void PutI32(uint8_t* out, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

uint16_t GetU16(const uint8_t* in) {
  return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

int32_t GetI32(const uint8_t* in) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(in[i]) << (8 * i);
  return static_cast<int32_t>(bits);
}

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

std::atomic<int> packetSize{24064};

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

std::string TLanguage::Text() const {
  return std::string(Chars.data(), std::min<std::size_t>(Length, Chars.size()));
}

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

std::array<uint8_t, kSatelliteEntrySize> SatelliteListEntry(uint16_t position,
                                                            std::string_view name) {
  constexpr std::size_t kCapacity = kSatelliteEntrySize - 3;
  std::array<uint8_t, kSatelliteEntrySize> entry{};
  PutU16(entry.data(), position);
  const std::size_t n = std::min(name.size(), kCapacity);
  entry[2] = static_cast<uint8_t>(n);
  std::copy_n(name.begin(), n, entry.begin() + 3);
  return entry;
}

// --- numbers as text -------------------------------------------------------

std::string FloatText(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";

  constexpr int kPrecision = 15;
  // "%.*e" rounds to 15 significant digits without any locale influence on
  // the digits we pick out; the separator is put in by hand below.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*e", kPrecision - 1, value);
  std::string_view text(buffer);
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);

  std::string digits;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != 'e'; ++i)
    if (text[i] >= '0' && text[i] <= '9') digits += text[i];
  const int exponent = std::atoi(text.data() + i + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  const char separator = platform::DecimalSeparator();
  std::string out = negative ? "-" : "";
  const int leftDigits = exponent + 1;
  if (leftDigits <= kPrecision && exponent >= -5) {
    if (exponent >= 0) {
      const auto whole = static_cast<std::size_t>(leftDigits);
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
      } else {
        out.append(digits, 0, whole);
        out += separator;
        out.append(digits, whole);
      }
    } else {
      out += '0';
      out += separator;
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += separator;
    out.append(digits, 1);
  }
  out += 'E';
  out += std::to_string(exponent);
  return out;
}

std::string PositionText(uint16_t position) {
  if (position < 1800) return FloatText(position / 10.0) + "E";
  if (position < 3600) return FloatText((3600 - position) / 10.0) + "W";
  return "";
}

std::u16string EscapeText(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    char16_t code = 0;
    switch (c) {
      case u'\0': code = u'0'; break;
      case u'\t': code = u't'; break;
      case u'\n': code = u'n'; break;
      case u'\r': code = u'r'; break;
      case u'\'':
      case u'"':
      case u'\\': code = c; break;
      default: break;
    }
    if (code != 0) {
      out += u'\\';
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

std::u16string Widen(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char c : text) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

}  // namespace

std::u16string EventLine(uint16_t programNumber, uint8_t marker, double start, double duration,
                         std::u16string_view text) {
  std::u16string line = Widen(std::to_string(programNumber));
  line += u':';
  line += Widen(std::to_string(marker));
  line += u':';
  line += Widen(FloatText(start));
  line += u':';
  line += Widen(FloatText(duration));
  line += u':';
  line += EscapeText(text);
  return line;
}

// --- datagram size ---------------------------------------------------------

int PacketSize() { return packetSize.load(); }

bool SetPacketSize(int packets) {
  constexpr int kTsPacket = 188;
  constexpr int kBlockPackets = 512;  // the card thread's block must split evenly
  if (packets < 8 || packets > 256 || kBlockPackets % packets != 0) return false;
  const int bytes = packets * kTsPacket;
  packetSize.store(bytes);
  WriteLog("Setting packet size to " + std::to_string(bytes));
  return true;
}

}  // namespace quelm
