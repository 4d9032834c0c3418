#include "sim/sky/sim_ts_source.h"

#include <algorithm>
#include <stdexcept>

#include "sim/sky/sim_file.h"
#include "sim/sky/sim_sky.h"

namespace quelm::sim {
namespace {

constexpr std::size_t kPacket = 188;
constexpr int64_t kPcrHz = 27000000;

std::shared_ptr<const std::vector<uint8_t>> ReadStream(const std::string& path) {
  auto data = std::make_shared<const std::vector<uint8_t>>(ReadRegularFile(path, kMaxTsFileBytes));
  if (data->empty()) throw std::runtime_error(path + ": empty");
  return data;
}

}  // namespace

int64_t BitRateFromPcr(std::span<const uint8_t> stream) {
  int pcrPid = -1;
  uint64_t firstOffset = 0, lastOffset = 0;
  int64_t firstPcr = -1, lastPcr = -1;
  for (std::size_t at = 0; at + kPacket <= stream.size(); at += kPacket) {
    const uint8_t* p = stream.data() + at;
    if (p[0] != 0x47 || !(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) continue;
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    if (pcrPid < 0) pcrPid = pid;
    if (pid != pcrPid) continue;
    const int64_t base =
        int64_t{p[6]} << 25 | int64_t{p[7]} << 17 | int64_t{p[8]} << 9 | int64_t{p[9]} << 1 | p[10] >> 7;
    const int64_t pcr = base * 300 + ((p[10] & 1) << 8 | p[11]);
    if (firstPcr < 0) {
      firstPcr = pcr;
      firstOffset = at;
    } else if (pcr > lastPcr) {
      lastPcr = pcr;
      lastOffset = at;
    }
  }
  if (firstPcr < 0 || lastPcr <= firstPcr) return 0;
  return static_cast<int64_t>((lastOffset - firstOffset) * 8 * static_cast<long double>(kPcrHz) / (lastPcr - firstPcr));
}

TSimTsSource::TSimTsSource(const std::string& path, int64_t bitRate) : TSimTsSource(ReadStream(path), bitRate) {}

TSimTsSource::TSimTsSource(const TSkyTransponder& transponder)
    : TSimTsSource(transponder.Stream ? TSimTsSource(transponder.Stream, transponder.BitRate)
                                      : TSimTsSource(transponder.TsFile, transponder.BitRate)) {}

TSimTsSource::TSimTsSource(std::shared_ptr<const std::vector<uint8_t>> data, int64_t bitRate) : data_(std::move(data)) {
  if (!data_ || data_->empty()) throw std::runtime_error("empty transport stream");
  bitRate_ = bitRate > 0 ? bitRate : BitRateFromPcr(*data_);
  if (bitRate_ <= 0) bitRate_ = kDefaultBitRate;
}

void TSimTsSource::Read(std::span<uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const std::size_t run = std::min<std::size_t>(into.size() - done, data_->size() - position_);
    std::copy_n(data_->begin() + static_cast<std::ptrdiff_t>(position_), run,
                into.begin() + static_cast<std::ptrdiff_t>(done));
    done += run;
    position_ = (position_ + run) % data_->size();
  }
}

}  // namespace quelm::sim
