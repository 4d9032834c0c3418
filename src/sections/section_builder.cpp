#include "sections/section_builder.h"

#include <algorithm>
#include <stdexcept>

namespace quelm::sections {
namespace {

void PutU16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void PutU24(Bytes& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// A length-prefixed loop: 4 reserved bits and a 12-bit length.
void PutLoop(Bytes& out, const Bytes& loop) {
  PutU16(out, static_cast<uint16_t>(0xF000 | loop.size()));
  out.insert(out.end(), loop.begin(), loop.end());
}

}  // namespace

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

uint32_t MpegCrc32(const uint8_t* data, std::size_t size) {
  // Bitwise on purpose: an independent check of the decoder's table-driven CRC.
  uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

void FixCrc(Bytes& section) {
  if (section.size() < 4) throw std::invalid_argument("section too short for a CRC");
  uint32_t crc = MpegCrc32(section.data(), section.size() - 4);
  for (int i = 0; i < 4; ++i) section[section.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

Bytes LongSection(uint8_t tableId, uint16_t extension, uint8_t version, uint8_t sectionNumber,
                  uint8_t lastSectionNumber, const Bytes& body, bool currentNext) {
  const std::size_t sectionLength = 5 + body.size() + 4;
  if (sectionLength > 4093) throw std::invalid_argument("section too long");
  Bytes section;
  section.push_back(tableId);
  PutU16(section, static_cast<uint16_t>(0xB000 | sectionLength));
  PutU16(section, extension);
  section.push_back(static_cast<uint8_t>(0xC0 | ((version & 0x1F) << 1) | (currentNext ? 1 : 0)));
  section.push_back(sectionNumber);
  section.push_back(lastSectionNumber);
  section.insert(section.end(), body.begin(), body.end());
  section.insert(section.end(), 4, 0);
  FixCrc(section);
  return section;
}

Bytes Pat(uint16_t transportStreamId, uint8_t version, const std::vector<std::pair<uint16_t, uint16_t>>& programs,
          uint8_t sectionNumber, uint8_t lastSectionNumber) {
  Bytes body;
  for (const auto& [number, pid] : programs) {
    PutU16(body, number);
    PutU16(body, static_cast<uint16_t>(0xE000 | pid));
  }
  return LongSection(0x00, transportStreamId, version, sectionNumber, lastSectionNumber, body);
}

Bytes Pmt(uint16_t programNumber, uint8_t version, uint16_t pcrPid, const Bytes& programInfo,
          const std::vector<PmtStream>& streams) {
  Bytes body;
  PutU16(body, static_cast<uint16_t>(0xE000 | pcrPid));
  PutLoop(body, programInfo);
  for (const auto& stream : streams) {
    body.push_back(stream.type);
    PutU16(body, static_cast<uint16_t>(0xE000 | stream.pid));
    PutLoop(body, stream.descriptors);
  }
  return LongSection(0x02, programNumber, version, 0, 0, body);
}

Bytes Cat(uint8_t version, const Bytes& descriptors) { return LongSection(0x01, 0xFFFF, version, 0, 0, descriptors); }

Bytes Sdt(uint16_t transportStreamId, uint8_t version, uint8_t sectionNumber, uint8_t lastSectionNumber,
          const std::vector<SdtService>& services, uint16_t originalNetworkId) {
  Bytes body;
  PutU16(body, originalNetworkId);
  body.push_back(0xFF);
  for (const auto& service : services) {
    PutU16(body, service.serviceId);
    body.push_back(0xFC);  // EIT flags off
    // running_status 4 (running), free_CA_mode 0, then the loop length.
    PutU16(body, static_cast<uint16_t>(0x8000 | service.descriptors.size()));
    body.insert(body.end(), service.descriptors.begin(), service.descriptors.end());
  }
  return LongSection(0x42, transportStreamId, version, sectionNumber, lastSectionNumber, body);
}

Bytes Eit(uint8_t tableId, uint16_t serviceId, uint8_t version, uint8_t sectionNumber, uint8_t lastSectionNumber,
          uint8_t lastTableId, const std::vector<EitEvent>& events) {
  Bytes body;
  PutU16(body, 1);                    // transport_stream_id
  PutU16(body, 1);                    // original_network_id
  body.push_back(lastSectionNumber);  // segment_last_section_number
  body.push_back(lastTableId);
  for (const auto& event : events) {
    PutU16(body, event.eventId);
    PutU16(body, event.mjd);
    PutU24(body, event.startBcd);
    PutU24(body, event.durationBcd);
    PutU16(body, static_cast<uint16_t>(0x8000 | event.descriptors.size()));
    body.insert(body.end(), event.descriptors.begin(), event.descriptors.end());
  }
  return LongSection(tableId, serviceId, version, sectionNumber, lastSectionNumber, body);
}

Bytes Descriptor(uint8_t tag, const Bytes& body) {
  if (body.size() > 255) throw std::invalid_argument("descriptor too long");
  Bytes out = {tag, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes ServiceDescriptor(uint8_t serviceType, const std::string& provider, const std::string& name) {
  Bytes body = {serviceType, static_cast<uint8_t>(provider.size())};
  body.insert(body.end(), provider.begin(), provider.end());
  body.push_back(static_cast<uint8_t>(name.size()));
  body.insert(body.end(), name.begin(), name.end());
  return Descriptor(0x48, body);
}

Bytes LanguageDescriptor(const std::string& code, uint8_t audioType) {
  Bytes body = Text(code.substr(0, 3));
  body.push_back(audioType);
  return Descriptor(0x0A, body);
}

Bytes CaDescriptor(uint16_t caSystemId, uint16_t caPid) {
  Bytes body;
  PutU16(body, caSystemId);
  PutU16(body, static_cast<uint16_t>(0xE000 | caPid));
  return Descriptor(0x09, body);
}

Bytes SubtitlingDescriptor(const std::vector<std::string>& languages) {
  Bytes body;
  for (const auto& language : languages) {
    Bytes entry = Text(language.substr(0, 3));
    entry.push_back(0x10);  // subtitling_type
    PutU16(entry, 1);       // composition_page_id
    PutU16(entry, 1);       // ancillary_page_id
    body.insert(body.end(), entry.begin(), entry.end());
  }
  return Descriptor(0x59, body);
}

Bytes TeletextDescriptor(const std::string& language) {
  Bytes body = Text(language.substr(0, 3));
  body.push_back(0x09);  // initial page, magazine 1
  body.push_back(0x00);
  return Descriptor(0x56, body);
}

Bytes Ac3Descriptor() { return Descriptor(0x6A, {0x00}); }

Bytes StreamIdentifierDescriptor(uint8_t componentTag) { return Descriptor(0x52, {componentTag}); }

Bytes ShortEventDescriptor(const std::string& language, const std::string& name, const std::string& text) {
  Bytes body = Text(language.substr(0, 3));
  body.push_back(static_cast<uint8_t>(name.size()));
  body.insert(body.end(), name.begin(), name.end());
  body.push_back(static_cast<uint8_t>(text.size()));
  body.insert(body.end(), text.begin(), text.end());
  return Descriptor(0x4D, body);
}

Bytes ExtendedEventDescriptor(uint8_t number, uint8_t last, const std::string& language,
                              const std::vector<std::pair<std::string, std::string>>& items, const std::string& text) {
  Bytes itemBytes;
  for (const auto& [description, item] : items) {
    itemBytes.push_back(static_cast<uint8_t>(description.size()));
    itemBytes.insert(itemBytes.end(), description.begin(), description.end());
    itemBytes.push_back(static_cast<uint8_t>(item.size()));
    itemBytes.insert(itemBytes.end(), item.begin(), item.end());
  }
  Bytes body = {static_cast<uint8_t>((number << 4) | (last & 0x0F))};
  Bytes code = Text(language.substr(0, 3));
  body.insert(body.end(), code.begin(), code.end());
  body.push_back(static_cast<uint8_t>(itemBytes.size()));
  body.insert(body.end(), itemBytes.begin(), itemBytes.end());
  body.push_back(static_cast<uint8_t>(text.size()));
  body.insert(body.end(), text.begin(), text.end());
  return Descriptor(0x4E, body);
}

std::vector<TsPacket> Packetise(uint16_t pid, const Bytes& section, uint8_t& continuityCounter, const Bytes& lead) {
  if (lead.size() > 182) throw std::invalid_argument("lead does not fit in one packet");
  Bytes payload = {static_cast<uint8_t>(lead.size())};
  payload.insert(payload.end(), lead.begin(), lead.end());
  payload.insert(payload.end(), section.begin(), section.end());

  std::vector<TsPacket> packets;
  std::size_t offset = 0;
  while (offset < payload.size()) {
    TsPacket packet;
    packet.fill(0xFF);
    packet[0] = 0x47;
    packet[1] = static_cast<uint8_t>((offset == 0 ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
    packet[2] = static_cast<uint8_t>(pid);
    packet[3] = static_cast<uint8_t>(0x10 | (continuityCounter++ & 0x0F));
    std::size_t n = std::min<std::size_t>(184, payload.size() - offset);
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(offset), n, packet.begin() + 4);
    offset += n;
    packets.push_back(packet);
  }
  return packets;
}

TsPacket RawPacket(uint16_t pid, bool payloadUnitStart, uint8_t adaptationFieldControl, const Bytes& rest) {
  TsPacket packet;
  packet.fill(0xFF);
  packet[0] = 0x47;
  packet[1] = static_cast<uint8_t>((payloadUnitStart ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
  packet[2] = static_cast<uint8_t>(pid);
  packet[3] = static_cast<uint8_t>((adaptationFieldControl & 0x03) << 4);
  std::copy_n(rest.begin(), std::min<std::size_t>(rest.size(), 184), packet.begin() + 4);
  return packet;
}

}  // namespace quelm::sections
