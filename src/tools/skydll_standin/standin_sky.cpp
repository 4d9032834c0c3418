#include "tools/skydll_standin/standin_sky.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

// To be merged with the simulated card's sky reader: until then a minimal
// reading of lines "transponder MHz polarisation kS/s file" behind a
// universal LNB (LO 9750 MHz, 10600 MHz with the tone).

namespace {

constexpr uint32_t kLowLoKHz = 9'750'000, kHighLoKHz = 10'600'000;
// How far the tuner may be off the transponder and still lock.
constexpr int64_t kCaptureKHz = 4'000;
constexpr int64_t kMinIfKHz = 950'000, kMaxIfKHz = 2'150'000;

int64_t Distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::string FindSkyTransponder(const std::string& skyFile, const TStandInTuning& tuning) {
  std::ifstream in(skyFile);
  std::string line;
  const int64_t lnbLo = tuning.Tone ? kHighLoKHz : kLowLoKHz;
  const int64_t tunerIf = Distance(tuning.FrequencyKHz, tuning.LoKHz);
  if (tunerIf < kMinIfKHz || tunerIf > kMaxIfKHz) return {};
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word, polarisation, file;
    int64_t mhz = 0, symbolRate = 0;
    if (!(fields >> word >> mhz >> polarisation >> symbolRate >> file) || word != "transponder") continue;
    const char p = static_cast<char>(std::toupper(static_cast<unsigned char>(polarisation[0])));
    const uint32_t voltage = p == 'V' || p == 'R' ? 1 : 0;
    const int64_t transponderIf = Distance(mhz * 1000, lnbLo);
    if (voltage == tuning.Voltage && Distance(transponderIf, tunerIf) <= kCaptureKHz &&
        Distance(symbolRate, tuning.SymbolRate) * 100 <= symbolRate) {
      return file;
    }
  }
  return {};
}
