#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "capture/dvb_threads.h"

namespace quelm {

// Fake card that plays a transport stream file in an endless loop: the file
// of the option tsfile, else sf2.ts in the base folder.
class TDVBFileThread final : public TDVBBaseThread {
 public:
  using TDVBBaseThread::TDVBBaseThread;
  ~TDVBFileThread() override;

  // Throws when the file cannot be opened.
  bool Open(int cardNumber) override;
  void Close() override;
  bool GetStatus(TSignalStatus& status) override;
  bool Tune(const TTransponder& transponder, int attempt) override;
  void TuneDirect(const TLnbTuning&) override {}
  void SendDiseqc(const std::string&) override {}
  void GetCardId(std::string& cardId) override { cardId = "File00000000"; }

  static std::string SourceFileName();

 protected:
  // Throws on a read error, which ends the thread.
  void Execute(std::stop_token stop) override;

 private:
  struct TFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, TFileCloser> SourceFile;
  int SlotIndex = 0;
  uint64_t fileSize_ = 0;  // taken at Open
  uint64_t position_ = 0;
};

// The fixed status of the fake kinds: locked, strength 80..99.
TSignalStatus FakeCardStatus();

}  // namespace quelm
