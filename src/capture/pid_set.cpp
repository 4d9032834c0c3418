#include "capture/pid_set.h"

#include <algorithm>

namespace quelm {

bool TPidSet::Add(uint16_t pid) {
  if (std::find(pids_.begin(), pids_.end(), pid) != pids_.end()) return false;
  pids_.push_back(pid);
  if (pid < wanted_.size()) wanted_.set(pid);
  return true;
}

bool TPidSet::Remove(uint16_t pid) {
  auto it = std::find(pids_.begin(), pids_.end(), pid);
  if (it == pids_.end()) return false;
  pids_.erase(it);
  if (pid < wanted_.size()) wanted_.reset(pid);
  return true;
}

void TPidSet::Clear() {
  pids_.clear();
  wanted_.reset();
}

}  // namespace quelm
