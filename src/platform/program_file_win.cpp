#include "platform/program_file.h"

#include <windows.h>
// windows.h makes ReplaceFile a name of its own.
#undef ReplaceFile

#include <algorithm>
#include <cerrno>

namespace quelm::platform {
namespace {

// The callers report failures through errno.
bool Fail() {
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: errno = EACCES; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
    default: errno = EIO;
  }
  return false;
}

}  // namespace

// Windows files carry no permission bits worth copying: any existing file is 0.
std::optional<uint32_t> FileMode(const std::string& path) {
  if (::GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    Fail();
    return std::nullopt;
  }
  return 0;
}

bool SetDurableFileMode(const std::string&, uint32_t) { return true; }

bool CreateDurableFile(const std::string& path, std::span<const uint8_t> bytes, uint32_t) {
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail();
  bool ok = true;
  while (ok && !bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    ok = ::WriteFile(file, bytes.data(), chunk, &written, nullptr) != 0 && written > 0;
    if (ok) bytes = bytes.subspan(written);
  }
  ok = ok && ::FlushFileBuffers(file) != 0;
  if (!ok) Fail();
  const int saved = errno;
  ::CloseHandle(file);
  errno = saved;
  return ok;
}

bool ReplaceFile(const std::string& from, const std::string& to) {
  constexpr DWORD kReplace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (::MoveFileExA(from.c_str(), to.c_str(), kReplace)) return true;
  if (::GetLastError() != ERROR_ACCESS_DENIED && ::GetLastError() != ERROR_SHARING_VIOLATION) return Fail();
  // The running program's file cannot be overwritten, only renamed: it moves
  // aside and goes at the next start of the machine.
  const std::string aside = to + ".replaced";
  ::DeleteFileA(aside.c_str());
  if (!::MoveFileExA(to.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) return Fail();
  if (!::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    Fail();
    const int saved = errno;
    ::MoveFileExA(aside.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
    errno = saved;
    return false;
  }
  if (!::DeleteFileA(aside.c_str())) ::MoveFileExA(aside.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  return true;
}

// An MS-DOS stub header starts every program Windows can run.
bool LooksLikeProgram(std::span<const uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
}

}  // namespace quelm::platform
