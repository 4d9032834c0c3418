/*
 * Checks that an account can write the given folders and run a program. It forks a child that
 * takes the account's uid, primary gid and groups plus video, then lets access() judge each path.
 * The child reports through its exit status, which the parent turns into a std::runtime_error
 * naming the first path refused.
 */
#include "platform/service_account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace quelm::platform {
namespace {

// Exit status of a child that could not take the identity; the path checks use 1 up to
// folders.size()+1.
constexpr int kNoIdentity = 255;

}  // namespace

void CheckServiceAccount(const std::string& user, const std::vector<std::string>& folders, const std::string& program) {
  const passwd* account = ::getpwnam(user.c_str());
  if (account == nullptr) throw std::runtime_error("There is no user " + user);
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  const group* video = ::getgrnam("video");
  if (video == nullptr) throw std::runtime_error("There is no group video");
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // A list longer than 64 makes getgrouplist fail and store the needed count in count, so the
  // vector grows and the call is repeated.
  if (::getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(user.c_str(), gid, groups.data(), &count);
  }
  groups.resize(static_cast<std::size_t>(count));
  groups.push_back(video->gr_gid);

  // The rights are the kernel's to judge: a child takes the account's
  // identity and asks. Only calls that are safe after fork run in it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      ::_exit(kNoIdentity);
    }
    for (std::size_t i = 0; i < folders.size(); ++i)
      if (::access(folders[i].c_str(), W_OK | X_OK) != 0) ::_exit(static_cast<int>(i) + 1);
    ::_exit(::access(program.c_str(), X_OK) == 0 ? 0 : static_cast<int>(folders.size()) + 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == kNoIdentity)
    throw std::runtime_error("Can't check the rights of the user " + user);
  const auto failed = static_cast<std::size_t>(WEXITSTATUS(status));
  if (failed == 0) return;
  if (failed <= folders.size()) throw std::runtime_error("The user " + user + " can't write to " + folders[failed - 1]);
  throw std::runtime_error("The user " + user + " can't run " + program);
}

}  // namespace quelm::platform
