#pragma once

// The STV0299B demodulator on I2C port 1: register access, the initial
// table, symbol rate, 22 kHz tone, spectral inversion, DiSEqC and the signal
// readings. Every transfer holds the process-wide I2C lock, so the card
// thread, the executor and the timer never interleave transfers.

#include <cstdint>
#include <mutex>
#include <span>

#include "capture/flexcop/flexcop_driver.h"

namespace quelm {

// Recursive: a tuner write holds it across the repeater's register write.
std::recursive_mutex& I2cLock();

bool ReadDemodRegister(TDeviceHandle handle, uint8_t reg, uint8_t& value);
bool WriteDemodRegister(TDeviceHandle handle, uint8_t reg, uint8_t value);

// Writes the initial table, stopping at the first failure.
bool InitDemodulator(TDeviceHandle handle);

inline constexpr long double kMasterClockStep = 83.92333984375L;  // 88 MHz / 2^20
inline constexpr int64_t kMaxSymbolRate = 88000000;               // S/s

// kS/s; refused above 88000.
bool SetSymbolRate(TDeviceHandle handle, int64_t kiloSymbols);
bool SetToneOn(TDeviceHandle handle);
bool SetToneOff(TDeviceHandle handle);
// Writes only when the bit changes.
bool SetInversion(TDeviceHandle handle, bool on);

enum class TDiseqcKind { Nothing, BurstA, BurstB, Message };
bool DiseqcSend(TDeviceHandle handle, TDiseqcKind kind, std::span<const uint8_t> bytes = {});

// Percent, 0..100 (a real number; the signal report takes its integer part).
bool ReadStrength(TDeviceHandle handle, double& percent);
// Percent, 0..100.
bool ReadQuality(TDeviceHandle handle, int& percent);
// dB.
bool ReadSnr(TDeviceHandle handle, double& decibels);
// VSTATUS: full lock is carrier, Viterbi and sync together.
bool ReadLockStatus(TDeviceHandle handle, uint8_t& vstatus);
bool IsFullLock(uint8_t vstatus);

}  // namespace quelm
