#include "capture/card_selection.h"

#include <string>

#include "capture/file_thread.h"
#include "capture/flexcop_dorsk_thread.h"
#include "capture/linuxdvb_thread.h"
#include "capture/null_thread.h"
#include "capture/skydll_thread.h"
#include "store/dbutils.h"
#include "store/log_file.h"

namespace quelm {

namespace {

std::unique_ptr<TDVBBaseThread> MakeDorsk() { return std::make_unique<TDVBFlexcopDorskThread>(); }
std::unique_ptr<TDVBBaseThread> MakeSkyDll() { return std::make_unique<TDVBSkyDllThread>(); }
std::unique_ptr<TDVBBaseThread> MakeLinuxDvb() { return std::make_unique<TDVBLinuxDvbThread>(); }
std::unique_ptr<TDVBBaseThread> MakeFile() { return std::make_unique<TDVBFileThread>(); }
std::unique_ptr<TDVBBaseThread> MakeNull() { return std::make_unique<TDVBNullThread>(); }

}  // namespace

const std::array<TDVBThreadType, 5> DvbThreadTypes{{
    {"force-dorsk", "Can't initialize Dorsk-driven card", "MDorsk's driver mode, MAC: ", true, MakeDorsk},
    {"force-skydll", "Can't initialize Skydll.dll driven card", "TT/VoZi driver mode, CardId: ", true, MakeSkyDll},
    {"force-linuxdvb", "Can't initialize Linux DVB card", "Linux DVB mode, CardId: ", true, MakeLinuxDvb},
    {"force-file", "Can't initialize fake, file-driven card", "Fake mode, CardId: ", false, MakeFile},
    {"force-null", "Can't initialize fake, null-driven card", "Fake mode, CardId: ", false, MakeNull},
}};

TSelectedCard SelectCardThread(std::span<const TDVBThreadType> types) {
  const int cardNumber = OptionNumber("cardno", -1);
  auto tryOpen = [&](const TDVBThreadType& type) -> TSelectedCard {
    TSelectedCard selected{type.ThreadClass(), &type};
    SetCardThread(selected.Thread.get());
    if (selected.Thread->Open(cardNumber)) return selected;
    return {};  // frees the object, which clears CardThread
  };

  for (const TDVBThreadType& type : types) {
    if (!HasOption(type.ForceSwitch)) continue;
    TSelectedCard selected = tryOpen(type);
    if (selected.Thread) return selected;
    const std::string message = std::string(type.InitError) + ", exiting.";
    WriteLog(message);
    throw EDVBCardError(message);
  }
  for (const TDVBThreadType& type : types) {
    if (!type.AutoDetect) continue;
    TSelectedCard selected = tryOpen(type);
    if (selected.Thread) return selected;
  }
  const std::string message = "Can't find supported DVB card, exiting.";
  WriteLog(message);
  throw EDVBCardError(message);
}

}  // namespace quelm
