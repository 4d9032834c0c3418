// Transponder, satellite and channel scans.

#include "server/commands.h"

namespace quelm {

void AddScanCommands(TCommandTable& /*table*/) {}

}  // namespace quelm
