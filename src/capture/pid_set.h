#pragma once

// The PIDs the card thread streams: kept in the order they were added (the
// client sees that order) and mirrored in a bit set for the packet loop.

#include <bitset>
#include <cstdint>
#include <vector>

namespace quelm {

using TPidsToSend = std::vector<uint16_t>;

// Not locked: the card thread's stream lock guards it.
class TPidSet {
 public:
  bool Add(uint16_t pid);     // false when present already
  bool Remove(uint16_t pid);  // false when absent; the others keep their order
  void Clear();
  const TPidsToSend& Values() const { return pids_; }
  bool Empty() const { return pids_.empty(); }
  bool Wants(uint16_t pid) const { return pid < wanted_.size() && wanted_.test(pid); }

 private:
  TPidsToSend pids_;
  std::bitset<8192> wanted_;  // the same set, for a constant-time lookup
};

}  // namespace quelm
