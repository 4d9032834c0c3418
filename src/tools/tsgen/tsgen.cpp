// quelm_tsgen: turns a stream made by ffmpeg into a demo transponder. It
// keeps the audio and video packets and replaces the tables with its own:
// three services (two TV, one radio), names in the SDT, a CAT with two CA
// systems, one scrambled-looking service, and a present/following EIT
// around the current time. Each demo satellite has its own line-up (names,
// service ids, PIDs and EPG), so that the two look like different skies.
//
//   quelm_tsgen [--lineup astra|hotbird] input.ts output.ts

#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <string_view>
#include <vector>

#include "protocol/ts_packet.h"
#include "sections/section_builder.h"

namespace {

using quelm::sections::Bytes;
using quelm::sections::TsPacket;
namespace tb = quelm::sections;

constexpr std::size_t kPacket = quelm::kPacketBytes;
// Tables are repeated after this many copied packets (about 10 times a second).
constexpr int kTableInterval = 400;

struct Service {
  uint16_t id;
  uint16_t pmtPid;
  uint16_t videoPid;  // 0 for radio
  uint16_t audioPid;
  const char* language;
  uint8_t type;  // service_type
  const char* name;
  bool scrambled;
  const char* shows[2][3];  // name, short text, extended text
};

struct Lineup {
  const char* name;
  uint16_t transportStreamId;
  uint16_t originalNetworkId;
  const char* provider;
  // Where the input's PIDs (ffmpeg's 0x100.. of the first line-up) go.
  uint16_t pidOffset;
  std::array<Service, 3> services;
};

const std::array<Lineup, 2> kLineups = {{
    {"astra",
     1,
     1,
     "Quelm",
     0,
     {{
         {101,
          0x1000,
          0x100,
          0x101,
          "deu",
          0x01,
          "Quelm One",
          false,
          {{"Tagesschau", "Nachrichten des Tages", "Die wichtigsten Meldungen aus aller Welt."},
           {"Wetter", "Das Wetter morgen",
            "Sonne im S\xFC"
            "den, Regen im Norden."}}},
         {102,
          0x1001,
          0x200,
          0x201,
          "eng",
          0x01,
          "Quelm Two",
          true,
          {{"Test Card Classics", "Colour bars and tones", "An hour of the finest test patterns."},
           {"Late Film", "A film about bars", "Bars meet tones in this late-night drama."}}},
         {103,
          0x1002,
          0,
          0x301,
          "eng",
          0x02,
          "Quelm Radio",
          false,
          {{"Sine Hour", "440 Hz all the way", "A pure tone for your listening pleasure."},
           {"Night Tones", "Softer sines", "Quiet tones until the morning."}}},
     }}},
    {"hotbird",
     2,
     318,
     "Tredici",
     0x20,
     {{
         {201,
          0x1100,
          0x120,
          0x121,
          "ita",
          0x01,
          "Tredici TV",
          false,
          {{"Telegiornale", "Le notizie del giorno", "Dall'Italia e dal mondo."},
           {"Meteo", "Il tempo di domani", "Sole al sud, pioggia al nord."}}},
         {202,
          0x1101,
          0x220,
          0x221,
          "ita",
          0x01,
          "Tredici Cinema",
          true,
          {{"Barre a colori", "Un classico", "Barre e toni in prima serata."},
           {"Film della notte", "Toni nel buio", "Un dramma di mezzanotte."}}},
         {203,
          0x1102,
          0,
          0x321,
          "ita",
          0x02,
          "Tredici Musica",
          false,
          {{"Ora sinusoidale", "Sempre 330 Hz", "Un tono puro per chi ascolta."},
           {"Toni notturni", "Toni dolci", "Toni tranquilli fino al mattino."}}},
     }}},
}};

constexpr uint16_t kEcmPid = 0x1FF0;

uint32_t Bcd(int hours, int minutes, int seconds) {
  auto two = [](int v) { return static_cast<uint32_t>((v / 10) << 4 | (v % 10)); };
  return two(hours) << 16 | two(minutes) << 8 | two(seconds);
}

// Start (MJD and BCD time, UTC) of a moment given in seconds since 1970.
std::pair<uint16_t, uint32_t> MjdTime(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  return {static_cast<uint16_t>(t / 86400 + 40587), Bcd(utc.tm_hour, utc.tm_min, utc.tm_sec)};
}

std::vector<Bytes> Tables(const Lineup& lineup, std::time_t now) {
  const auto& services = lineup.services;
  std::vector<Bytes> tables;
  std::vector<std::pair<uint16_t, uint16_t>> programs = {{0, 0x0010}};
  std::vector<tb::SdtService> sdt;
  for (const auto& s : services) {
    programs.push_back({s.id, s.pmtPid});
    sdt.push_back({s.id, tb::ServiceDescriptor(s.type, lineup.provider, s.name)});
  }
  tables.push_back(tb::Pat(lineup.transportStreamId, 0, programs));
  tables.push_back(tb::Cat(0, tb::Concat({tb::CaDescriptor(0x0B00, 0x1FA0), tb::CaDescriptor(0x0100, 0x1FA1)})));
  for (const auto& s : services) {
    std::vector<tb::PmtStream> streams;
    if (s.videoPid != 0) streams.push_back({0x02, s.videoPid, {}});
    streams.push_back({0x03, s.audioPid, tb::LanguageDescriptor(s.language)});
    Bytes programInfo = s.scrambled ? tb::CaDescriptor(0x0B00, kEcmPid) : Bytes{};
    tables.push_back(tb::Pmt(s.id, 0, s.videoPid != 0 ? s.videoPid : s.audioPid, programInfo, streams));
  }
  tables.push_back(tb::Sdt(lineup.transportStreamId, 0, 0, 0, sdt, lineup.originalNetworkId));

  // Present started ten minutes ago and runs 30 minutes; following comes next.
  const std::time_t presentStart = now - 10 * 60;
  for (const auto& s : services) {
    for (int section = 0; section < 2; ++section) {
      const std::time_t start = presentStart + section * 30 * 60;
      auto [mjd, time] = MjdTime(start);
      const auto& show = s.shows[section];
      Bytes descriptors = tb::Concat({tb::ShortEventDescriptor(s.language, show[0], show[1]),
                                      tb::ExtendedEventDescriptor(0, 0, s.language, {{"Genre", "Demo"}}, show[2])});
      tables.push_back(tb::Eit(0x4E, s.id, static_cast<uint8_t>(now / 600 % 32), static_cast<uint8_t>(section), 1, 0x4E,
                               {{static_cast<uint16_t>(section + 1), mjd, time, Bcd(0, 30, 0), descriptors}}));
    }
  }
  return tables;
}

}  // namespace

int main(int argc, char* argv[]) {
  const Lineup* lineup = &kLineups[0];
  if (argc == 5 && std::string_view(argv[1]) == "--lineup") {
    lineup = nullptr;
    for (const auto& each : kLineups)
      if (argv[2] == std::string_view(each.name)) lineup = &each;
    argc -= 2;
    argv += 2;
  }
  if (argc != 3 || lineup == nullptr) {
    std::cerr << "usage: quelm_tsgen [--lineup astra|hotbird] input.ts output.ts\n";
    return 2;
  }
  const auto& services = lineup->services;
  std::ifstream in(argv[1], std::ios::binary);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  if (!in || !out) {
    std::cerr << "quelm_tsgen: cannot open " << (!in ? argv[1] : argv[2]) << "\n";
    return 1;
  }
  // The input's PID of each kept output PID.
  std::map<uint16_t, uint16_t> kept;
  for (const auto& s : services) {
    if (s.videoPid != 0) kept[static_cast<uint16_t>(s.videoPid - lineup->pidOffset)] = s.videoPid;
    kept[static_cast<uint16_t>(s.audioPid - lineup->pidOffset)] = s.audioPid;
  }

  // One continuity counter per table PID, kept across repetitions.
  std::array<uint8_t, 0x2000> continuity{};
  const auto tables = Tables(*lineup, std::time(nullptr));
  // The PID of each table, in the order Tables() makes them.
  std::vector<uint16_t> pids = {0x0000, 0x0001};
  for (const auto& s : services) pids.push_back(s.pmtPid);
  pids.push_back(0x0011);
  pids.resize(tables.size(), 0x0012);
  auto writeTables = [&] {
    for (std::size_t index = 0; index < tables.size(); ++index) {
      const auto& section = tables[index];
      const uint16_t pid = pids[index];
      for (const auto& packet : tb::Packetise(pid, section, continuity[pid])) {
        out.write(reinterpret_cast<const char*>(packet.data()), kPacket);
      }
    }
  };

  std::array<uint8_t, kPacket> packet{};
  long copied = 0;
  long total = 0;
  writeTables();
  while (in.read(reinterpret_cast<char*>(packet.data()), kPacket)) {
    ++total;
    if (packet[0] != 0x47) continue;
    const auto to = kept.find(quelm::PacketPid(packet.data()));
    if (to == kept.end()) continue;
    packet[1] = static_cast<uint8_t>((packet[1] & 0xE0) | to->second >> 8);
    packet[2] = static_cast<uint8_t>(to->second & 0xFF);
    out.write(reinterpret_cast<const char*>(packet.data()), kPacket);
    if (++copied % kTableInterval == 0) writeTables();
  }
  if (!out) {
    std::cerr << "quelm_tsgen: writing " << argv[2] << " failed\n";
    return 1;
  }
  std::cerr << "quelm_tsgen: " << copied << " of " << total << " packets kept, tables added\n";
  return copied > 0 ? 0 : 1;
}
