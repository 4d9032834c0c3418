#include "capture/skydll/skydll.h"

#include <mutex>

#include "store/dbutils.h"

namespace quelm {

namespace {

// The functions hold the library through this, so that a release while a
// card still uses them waits for the card.
struct TLoadedSkyDll {
  platform::TDynamicLibrary Library;
  TSkyDllFunctions Functions;
};

std::mutex loadMutex;
std::string loadedName;
bool tried = false;
std::shared_ptr<const TLoadedSkyDll> loaded;

template <typename Function>
bool Resolve(const platform::TDynamicLibrary& library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(library.Symbol(name));
  return function != nullptr;
}

std::shared_ptr<const TLoadedSkyDll> Load(const std::string& fileName) {
  auto result = std::make_shared<TLoadedSkyDll>();
  if (!result->Library.Open(fileName)) return nullptr;
  const auto& l = result->Library;
  auto& f = result->Functions;
  const bool complete =
      Resolve(l, "SkyOpen", f.SkyOpen) && Resolve(l, "SkyGetNumAvailAdapters", f.SkyGetNumAvailAdapters) &&
      Resolve(l, "SkyAdapterGetHandle", f.SkyAdapterGetHandle) &&
      Resolve(l, "SkyAdapterOpenStreams", f.SkyAdapterOpenStreams) &&
      Resolve(l, "SkyAdapterGetRing3QueueAddr", f.SkyAdapterGetRing3QueueAddr) &&
      Resolve(l, "SkyAdapterMaskPidSet", f.SkyAdapterMaskPidSet) &&
      Resolve(l, "SkyAdapterMaskPidGet", f.SkyAdapterMaskPidGet) &&
      Resolve(l, "SkyAdapterStreamingStart", f.SkyAdapterStreamingStart) &&
      Resolve(l, "SkyAdapterCloseStreams", f.SkyAdapterCloseStreams) &&
      Resolve(l, "SkyAdapterStreamingStop", f.SkyAdapterStreamingStop) && Resolve(l, "SkyClose", f.SkyClose) &&
      Resolve(l, "SkyAdapterGetPerformInfo", f.SkyAdapterGetPerformInfo) &&
      Resolve(l, "SkyAdapterGetStreamState", f.SkyAdapterGetStreamState) &&
      Resolve(l, "SkyAdapterTunerGet", f.SkyAdapterTunerGet) && Resolve(l, "SkyAdapterTunerSet", f.SkyAdapterTunerSet);
  if (!complete) return nullptr;  // releases the library
  return result;
}

}  // namespace

std::string SkyDllFileName() {
  std::string name = OptionValue("skydll");
  return name.empty() ? kDefaultSkyDll : name;
}

std::shared_ptr<const TSkyDllFunctions> SkyDll() {
  const std::string fileName = SkyDllFileName();
  std::lock_guard lock(loadMutex);
  if (!tried || fileName != loadedName) {
    loaded.reset();
    loaded = Load(fileName);
    loadedName = fileName;
    tried = true;
  }
  if (!loaded) return nullptr;
  // Shares the library's lifetime with the functions handed out.
  return std::shared_ptr<const TSkyDllFunctions>(loaded, &loaded->Functions);
}

void ReleaseSkyDll() {
  std::lock_guard lock(loadMutex);
  loaded.reset();
  tried = false;
}

}  // namespace quelm
