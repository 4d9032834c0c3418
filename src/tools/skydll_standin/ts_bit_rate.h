#pragma once

#include <cstdint>
#include <vector>

// The bit rate of a transport stream from the PCRs of its first PCR PID;
// streams without two distinct PCRs play at kDefaultTsBitRate.
constexpr double kDefaultTsBitRate = 2'000'000;
double TsBitRate(const std::vector<uint8_t>& packets);
