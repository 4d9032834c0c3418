#pragma once

// Card kinds whose driver this build does not have.

#include <string>

#include "capture/dvb_threads.h"

namespace quelm {

// A card kind whose driver this build does not have: it never opens.
class TUnavailableCardThread : public TDVBBaseThread {
 public:
  using TDVBBaseThread::TDVBBaseThread;
  ~TUnavailableCardThread() override { Close(); }
  bool Open(int cardNumber) override;
  void Close() override { StopThread(); }
  bool GetStatus(TSignalStatus& status) override;
  void TuneDirect(const TLnbTuning&) override {}
  void SendDiseqc(const std::string&) override {}
  void GetCardId(std::string& cardId) override { cardId.clear(); }

 protected:
  void Execute(std::stop_token) override {}
};

// FlexCop card driven directly through its kernel driver.
class TDVBFlexcopDorskThread final : public TUnavailableCardThread {
 public:
  using TUnavailableCardThread::TUnavailableCardThread;
};

}  // namespace quelm
