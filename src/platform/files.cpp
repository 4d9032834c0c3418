/*
 * POSIX file functions. Whole files are read with read(). A file is replaced through a temporary
 * file that is synced, renamed over the target and followed by a sync of its folder. Appends use
 * O_APPEND, and RenameNoReplace relies on link() with a fallback. read and write are retried when
 * a signal interrupts them.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace quelm::platform {
namespace {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data; the loop goes on from the first unwritten byte.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string TempNameFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  // The process id keeps processes apart and the counter keeps the calls of one process apart,
  // e.g. "a.ini.tmp.412.0" and then "a.ini.tmp.412.1".
  return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

// The rename is durable only once the folder's entry is on disk too.
void SyncFolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // "data.ini" gives ".", "/data.ini" gives "/", and "conf/data.ini" gives "conf".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

bool WriteFileAtomic(const std::string& path, std::string_view content) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = TempNameFor(path);
    // O_EXCL never reuses a file left over from an earlier run. Only a name clash (EEXIST) moves
    // on to the next name, up to 16 names, and any other error gives up at once.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // A replaced file keeps its permissions.
  struct stat old {};
  // Only the permission bits are copied; a new file keeps 0666 less the umask.
  if (::stat(path.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
  bool ok = WriteAll(fd, content) && ::fsync(fd) == 0;
  // close can report a late write error, so its result counts too.
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) {
    SyncFolderOf(path);
    return true;
  }
  ::unlink(temp.c_str());
  return false;
}

bool AppendToFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data);
  ok = (::close(fd) == 0) && ok;
  return ok;
}

bool OpenFileStamp(std::FILE* file, uint64_t& size, int64_t& changedNs) {
  struct stat info {};
  if (::fstat(::fileno(file), &info) != 0) return false;
  size = static_cast<uint64_t>(info.st_size);
  // Seconds and nanoseconds combine into one count: 1 s and 5 ns give 1000000005.
  changedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool LinkFile(const std::string& from, const std::string& to) { return ::link(from.c_str(), to.c_str()) == 0; }

bool RenameNoReplace(const std::string& from, const std::string& to) {
  // link() refuses an existing target, which makes the check and the rename one step.
  if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()) == 0;
  // EEXIST means the target exists and ENOENT that the source is missing; the fallback would not
  // change either answer.
  if (errno == EEXIST || errno == ENOENT) return false;
  // File systems without hard links: fall back to a checked rename.
  struct stat st {};
  if (::stat(to.c_str(), &st) == 0) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace quelm::platform
