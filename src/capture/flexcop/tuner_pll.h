#pragma once

// The PLL tuner behind the demodulator's I2C repeater: an SL1935 /
// TSA5059-type synthesiser programmed with four bytes.

#include <array>
#include <cstdint>

#include "capture/flexcop/flexcop_driver.h"

namespace quelm {

inline constexpr std::array<uint8_t, 4> kTunerAddresses{0xC0, 0xC2, 0xC4, 0xC6};
// Hz per reference divider code; 0 where the code has no step.
inline constexpr std::array<int64_t, 16> kTunerReferenceSteps{2000000, 1000000, 500000, 250000, 125000, 62500,
                                                              31250,   15625,   0,      800000, 400000, 200000,
                                                              100000,  50000,   25000,  12500};
inline constexpr uint8_t kTunerReferenceCode = 4;  // 125 kHz
inline constexpr int64_t kTunerBandSwitchHz = 1500000000;

// The four bytes for an intermediate frequency in kHz.
std::array<uint8_t, 4> TunerBytes(int64_t ifKilohertz);

// Programs the tuner at kTunerAddresses[tunerIndex] (0..3) and restarts the
// demodulator's carrier search.
bool SetTunerFrequency(TDeviceHandle handle, int64_t ifKilohertz, int tunerIndex);

}  // namespace quelm
