/*
 * Windows file functions on CreateFile handles, wrapped in THandle, which closes them at the end
 * of their scope. Reads and appends open files with full sharing, and the temporary file of an
 * atomic replace opens with none. MoveFileEx then puts the new content under the old name in one
 * step. A mutex makes the appends of this process take turns.
 */
#include "platform/files.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace quelm::platform {
namespace {

// Closes the handle when it goes out of scope.
class THandle {
 public:
  explicit THandle(HANDLE handle) : handle_(handle) {}
  ~THandle() { Close(); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return handle_; }
  // Closing twice is harmless: the handle is marked invalid after the first close, and an invalid
  // handle reports success.
  bool Close() {
    if (!Valid()) return true;
    const bool ok = ::CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE handle_;
};

bool WriteAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a DWORD count, so data over 1 GiB goes in pieces; a short write continues
    // from the first byte not written.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

std::string TempNameFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp." + std::to_string(::GetCurrentProcessId()) + "." + std::to_string(counter++);
}

// Shared so that a log file stays readable, appendable and renamable while open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::optional<std::string> ReadFile(const std::string& path) {
  THandle file(
      ::CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return std::nullopt;
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    // A read error drops what was read so far and gives nullopt.
    if (!::ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    content.append(buffer, got);
  }
  return content;
}

bool WriteFileAtomic(const std::string& path, std::string_view content) {
  std::string temp;
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    temp = TempNameFor(path);
    // Without sharing, no one else can open the temporary file while it is being written.
    // CREATE_NEW fails on an existing name, and the loop then tries the next name.
    handle = ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  THandle file(handle);
  if (!file.Valid()) return false;
  bool ok = WriteAll(file.Get(), content) && ::FlushFileBuffers(file.Get());
  ok = file.Close() && ok;
  // MOVEFILE_WRITE_THROUGH returns only once the move is on disk. On any failure the temporary
  // file is deleted and the target is left alone.
  if (ok && ::MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  ::DeleteFileA(temp.c_str());
  return false;
}

bool AppendToFile(const std::string& path, std::string_view data) {
  // Wine's append-only handles let the appends of two threads overwrite each
  // other (2 lines of 800 lost, measured): the process appends one at a time.
  static std::mutex appending;
  std::lock_guard lock(appending);
  // FILE_APPEND_DATA alone: every write lands at the end, whoever else appends.
  THandle file(
      ::CreateFileA(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return false;
  bool ok = WriteAll(file.Get(), data);
  return file.Close() && ok;
}

bool OpenFileStamp(std::FILE* file, uint64_t& size, int64_t& changedNs) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info)) return false;
  // The two halves form one 64-bit size: high 1 and low 16 give 4294967312 bytes.
  size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const uint64_t ticks =
      (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  changedNs = static_cast<int64_t>(ticks * 100);  // 100 ns ticks since 1601
  return true;
}

bool FileExists(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  // A folder is not a file here, so a folder's path gives false.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool RemoveFile(const std::string& path) { return ::DeleteFileA(path.c_str()) != 0; }

bool LinkFile(const std::string& from, const std::string& to) {
  // The API takes the new name first and the existing file second.
  return ::CreateHardLinkA(to.c_str(), from.c_str(), nullptr) != 0;
}

// MoveFile without MOVEFILE_REPLACE_EXISTING refuses an existing target.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  return ::MoveFileExA(from.c_str(), to.c_str(), 0) != 0;
}

}  // namespace quelm::platform
