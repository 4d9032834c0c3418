#include "capture/linuxdvb_reception.h"

// Windows has no Linux DVB demux or DVR devices.

namespace quelm {

bool TLinuxDvbReception::Open(const std::string&) {
  Close();
  return false;
}

void TLinuxDvbReception::Close() {
  demux_ = -1;
  dvr_ = -1;
}

}  // namespace quelm
