#pragma once

// The SkyStar2 vendor library, loaded at run time: skydll.dll, or the file
// the option skydll names (any library exporting the same fifteen functions).
// The first argument of every adapter function is the adapter number, 0.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/dynamic_library.h"

namespace quelm {

// The vendor's functions take their arguments on the stack and leave their
// removal to the caller; only a 32-bit Windows build names that.
#if defined(_WIN32) && defined(_M_IX86)
#define QUELM_SKY_CALL __cdecl
#else
#define QUELM_SKY_CALL
#endif

extern "C" {
using TSkyOpen = int32_t(QUELM_SKY_CALL*)(int32_t);
using TSkyGetNumAvailAdapters = int32_t(QUELM_SKY_CALL*)(int32_t* count);
using TSkyAdapterGetHandle = int32_t(QUELM_SKY_CALL*)(int32_t adapter, int32_t* value);
// Record functions: the adapter, the record and its size in bytes.
using TSkyRecordCall = int32_t(QUELM_SKY_CALL*)(int32_t adapter, void* record, int32_t size);
using TSkyAdapterGetRing3QueueAddr = int32_t(QUELM_SKY_CALL*)(int32_t adapter, int32_t queue, void** ringBase);
using TSkyClose = int32_t(QUELM_SKY_CALL*)(int32_t);
}

struct TSkyDllFunctions {
  TSkyOpen SkyOpen = nullptr;
  TSkyGetNumAvailAdapters SkyGetNumAvailAdapters = nullptr;
  TSkyAdapterGetHandle SkyAdapterGetHandle = nullptr;
  TSkyRecordCall SkyAdapterOpenStreams = nullptr;
  TSkyAdapterGetRing3QueueAddr SkyAdapterGetRing3QueueAddr = nullptr;
  TSkyRecordCall SkyAdapterMaskPidSet = nullptr;
  TSkyRecordCall SkyAdapterMaskPidGet = nullptr;
  TSkyRecordCall SkyAdapterStreamingStart = nullptr;
  TSkyRecordCall SkyAdapterCloseStreams = nullptr;
  TSkyRecordCall SkyAdapterStreamingStop = nullptr;
  TSkyClose SkyClose = nullptr;
  TSkyRecordCall SkyAdapterGetPerformInfo = nullptr;
  // Resolved so that a library without it counts as incomplete; never called.
  TSkyRecordCall SkyAdapterGetStreamState = nullptr;
  TSkyRecordCall SkyAdapterTunerGet = nullptr;
  TSkyRecordCall SkyAdapterTunerSet = nullptr;
};

constexpr const char* kDefaultSkyDll = "skydll.dll";

// The library file the options name: skydll=PATH, else skydll.dll.
std::string SkyDllFileName();

// The loaded library of the process, or nullptr when it is unavailable: the
// file does not load or one of the fifteen functions is missing (the
// library is released again then). Loaded on first use and again when the
// file name changes; released at program end. Any thread.
std::shared_ptr<const TSkyDllFunctions> SkyDll();
// Releases the library now; the next SkyDll() loads it again.
void ReleaseSkyDll();

}  // namespace quelm
