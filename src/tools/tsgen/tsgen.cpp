// quelm_tsgen: turns a stream made by ffmpeg into the demo transponder. It
// keeps the audio and video packets and replaces the tables with its own:
// three services (two TV, one radio), names in the SDT, a CAT with two CA
// systems, one scrambled-looking service, and a present/following EIT
// around the current time.
//
//   quelm_tsgen input.ts output.ts

#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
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

const std::array<Service, 3> kServices = {{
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

std::vector<Bytes> Tables(std::time_t now) {
  std::vector<Bytes> tables;
  std::vector<std::pair<uint16_t, uint16_t>> programs = {{0, 0x0010}};
  std::vector<tb::SdtService> sdt;
  for (const auto& s : kServices) {
    programs.push_back({s.id, s.pmtPid});
    sdt.push_back({s.id, tb::ServiceDescriptor(s.type, "Quelm", s.name)});
  }
  tables.push_back(tb::Pat(1, 0, programs));
  tables.push_back(tb::Cat(0, tb::Concat({tb::CaDescriptor(0x0B00, 0x1FA0), tb::CaDescriptor(0x0100, 0x1FA1)})));
  for (const auto& s : kServices) {
    std::vector<tb::PmtStream> streams;
    if (s.videoPid != 0) streams.push_back({0x02, s.videoPid, {}});
    streams.push_back({0x03, s.audioPid, tb::LanguageDescriptor(s.language)});
    Bytes programInfo = s.scrambled ? tb::CaDescriptor(0x0B00, kEcmPid) : Bytes{};
    tables.push_back(tb::Pmt(s.id, 0, s.videoPid != 0 ? s.videoPid : s.audioPid, programInfo, streams));
  }
  tables.push_back(tb::Sdt(1, 0, 0, 0, sdt));

  // Present started ten minutes ago and runs 30 minutes; following comes next.
  const std::time_t presentStart = now - 10 * 60;
  for (const auto& s : kServices) {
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
  if (argc != 3) {
    std::cerr << "usage: quelm_tsgen input.ts output.ts\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  if (!in || !out) {
    std::cerr << "quelm_tsgen: cannot open " << (!in ? argv[1] : argv[2]) << "\n";
    return 1;
  }
  std::set<uint16_t> kept;
  for (const auto& s : kServices) {
    if (s.videoPid != 0) kept.insert(s.videoPid);
    kept.insert(s.audioPid);
  }

  // One continuity counter per table PID, kept across repetitions.
  std::array<uint8_t, 0x2000> continuity{};
  const auto tables = Tables(std::time(nullptr));
  // The PID of each table, in the order Tables() makes them.
  std::vector<uint16_t> pids = {0x0000, 0x0001};
  for (const auto& s : kServices) pids.push_back(s.pmtPid);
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
    if (packet[0] != 0x47 || !kept.count(quelm::PacketPid(packet.data()))) continue;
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
