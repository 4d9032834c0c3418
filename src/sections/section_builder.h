#pragma once

// Builds PSI/SI sections (with their CRC) and cuts them into TS packets, so
// that tests, the fuzzer and the demo stream maker can feed the decoder exactly the
// stream they need.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quelm::sections {

using Bytes = std::vector<uint8_t>;
using TsPacket = std::array<uint8_t, 188>;

Bytes Concat(std::initializer_list<Bytes> parts);
Bytes Text(const std::string& text);

// A long-form section: header, body and CRC_32; section_length is computed.
Bytes LongSection(uint8_t tableId, uint16_t extension, uint8_t version, uint8_t sectionNumber,
                  uint8_t lastSectionNumber, const Bytes& body, bool currentNext = true);

// Recomputes the CRC after a test changed a section's bytes.
void FixCrc(Bytes& section);
uint32_t MpegCrc32(const uint8_t* data, std::size_t size);

// Tables -------------------------------------------------------------------------

// (program_number, PID) pairs; program_number 0 names the network PID.
Bytes Pat(uint16_t transportStreamId, uint8_t version, const std::vector<std::pair<uint16_t, uint16_t>>& programs,
          uint8_t sectionNumber = 0, uint8_t lastSectionNumber = 0);

struct PmtStream {
  uint8_t type;
  uint16_t pid;
  Bytes descriptors;
};
Bytes Pmt(uint16_t programNumber, uint8_t version, uint16_t pcrPid, const Bytes& programInfo,
          const std::vector<PmtStream>& streams);

Bytes Cat(uint8_t version, const Bytes& descriptors);

struct SdtService {
  uint16_t serviceId;
  Bytes descriptors;
};
Bytes Sdt(uint16_t transportStreamId, uint8_t version, uint8_t sectionNumber, uint8_t lastSectionNumber,
          const std::vector<SdtService>& services, uint16_t originalNetworkId = 1);

struct EitEvent {
  uint16_t eventId;
  uint16_t mjd;
  uint32_t startBcd;     // hhmmss as six BCD digits, e.g. 0x200000
  uint32_t durationBcd;  // hhmmss
  Bytes descriptors;
};
Bytes Eit(uint8_t tableId, uint16_t serviceId, uint8_t version, uint8_t sectionNumber, uint8_t lastSectionNumber,
          uint8_t lastTableId, const std::vector<EitEvent>& events);

// Descriptors -------------------------------------------------------------------------

Bytes Descriptor(uint8_t tag, const Bytes& body);
Bytes ServiceDescriptor(uint8_t serviceType, const std::string& provider, const std::string& name);
Bytes LanguageDescriptor(const std::string& code, uint8_t audioType = 0);
Bytes CaDescriptor(uint16_t caSystemId, uint16_t caPid);
Bytes SubtitlingDescriptor(const std::vector<std::string>& languages);
Bytes TeletextDescriptor(const std::string& language);
Bytes Ac3Descriptor();
Bytes StreamIdentifierDescriptor(uint8_t componentTag);
Bytes ShortEventDescriptor(const std::string& language, const std::string& name, const std::string& text);
Bytes ExtendedEventDescriptor(uint8_t number, uint8_t last, const std::string& language,
                              const std::vector<std::pair<std::string, std::string>>& items, const std::string& text);

// Packets -------------------------------------------------------------------------

// Cuts one section into packets of `pid`: PUSI and pointer_field on the first,
// 0xFF stuffing after the end. `lead` bytes (the tail of an earlier section)
// go between the pointer_field and the section.
std::vector<TsPacket> Packetise(uint16_t pid, const Bytes& section, uint8_t& continuityCounter, const Bytes& lead = {});

// A packet with free header fields, for the packet-level edge cases.
TsPacket RawPacket(uint16_t pid, bool payloadUnitStart, uint8_t adaptationFieldControl, const Bytes& rest);

}  // namespace quelm::sections
