#include "hosts/flexcop_driver_choice.h"

#include <memory>
#include <string>

#include "capture/flexcop/FlexCopIoControl.h"
#include "capture/flexcop/system_flexcop_driver.h"
#include "sim/flexcop/sim_driver.h"
#include "store/dbutils.h"
#include "store/log_file.h"

namespace quelm {

TFlexCopDriverChoice::TFlexCopDriverChoice() {
  const std::string skyFile = OptionValue("simcard");
  if (skyFile.empty()) {
    DiscoverFlexCopDevices(std::make_shared<TSystemFlexCopDriver>());
    return;
  }
  auto sky = std::make_shared<const sim::TSimSky>(sim::TSimSky::Load(skyFile));
  DiscoverFlexCopDevices(std::make_shared<sim::TSimFlexCopDriver>(std::move(sky)));
  WriteLog("Simulated FlexCop card on the sky of " + skyFile);
}

TFlexCopDriverChoice::~TFlexCopDriverChoice() { DiscoverFlexCopDevices(nullptr); }

}  // namespace quelm
