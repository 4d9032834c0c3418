// Transport stream sources: the rate from PCRs and the endless loop.
#include <gtest/gtest.h>

#include <vector>

#include "sim/sky/sim_ts_source.h"
#include "support/temp_dir.h"

namespace quelm::sim {
namespace {

// A packet of PID 0x100 carrying a PCR of `pcr` (27 MHz units).
std::vector<uint8_t> PcrPacket(int64_t pcr) {
  std::vector<uint8_t> p(188, 0xFF);
  p[0] = 0x47;
  p[1] = 0x01;
  p[2] = 0x00;
  p[3] = 0x30;
  p[4] = 7;
  p[5] = 0x10;
  const int64_t base = pcr / 300;
  const int64_t extension = pcr % 300;
  p[6] = static_cast<uint8_t>(base >> 25);
  p[7] = static_cast<uint8_t>(base >> 17);
  p[8] = static_cast<uint8_t>(base >> 9);
  p[9] = static_cast<uint8_t>(base >> 1);
  p[10] = static_cast<uint8_t>((base & 1) << 7 | 0x7E | extension >> 8);
  p[11] = static_cast<uint8_t>(extension);
  return p;
}

TEST(SimTsSource, BitRateFromPcrs) {
  // 100 packets from the first PCR to the last, 10 ms apart: 15.04 Mbit/s.
  std::vector<uint8_t> stream = PcrPacket(27000000);
  for (int i = 1; i < 100; ++i) stream.insert(stream.end(), 188, 0x47);
  const auto last = PcrPacket(27000000 + 270000);
  stream.insert(stream.end(), last.begin(), last.end());
  EXPECT_EQ(BitRateFromPcr(stream), 100 * 188 * 8 * 100);
  EXPECT_EQ(BitRateFromPcr(std::vector<uint8_t>(188 * 4, 0x47)), 0);
}

TEST(SimTsSource, LoopsAndSkips) {
  test::TempDir dir;
  dir.Write("s.ts", "abcdefgh");
  TSimTsSource source(dir.Base() + "s.ts", 1000);
  EXPECT_EQ(source.BitRate(), 1000);
  std::vector<uint8_t> out(11);
  source.Read(out);
  EXPECT_EQ(std::string(out.begin(), out.end()), "abcdefghabc");
  source.Skip(6);
  std::vector<uint8_t> two(2);
  source.Read(two);
  EXPECT_EQ(std::string(two.begin(), two.end()), "bc");

  dir.Write("empty.ts", "");
  EXPECT_THROW(TSimTsSource(dir.Base() + "empty.ts", 0), std::runtime_error);
  EXPECT_THROW(TSimTsSource(dir.Base() + "missing.ts", 0), std::runtime_error);
  EXPECT_EQ(TSimTsSource(dir.Base() + "s.ts", 0).BitRate(), kDefaultBitRate);
}

}  // namespace
}  // namespace quelm::sim
