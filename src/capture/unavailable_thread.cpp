#include "capture/unavailable_thread.h"

namespace quelm {

bool TUnavailableCardThread::Open(int cardNumber) {
  SetCardNumber(cardNumber);
  return false;
}

bool TUnavailableCardThread::GetStatus(TSignalStatus& status) {
  status = {};
  return false;
}

}  // namespace quelm
