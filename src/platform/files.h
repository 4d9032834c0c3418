#pragma once

// Whole-file text access and the few file-system operations the stores and
// the log need. Paths are plain text; nothing here throws.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelm::platform {

// Lines of a text; CR LF, LF and CR all end a line, and a final line end
// does not start another line.
std::vector<std::string> SplitLines(std::string_view text);
// Every line followed by CR LF, the last one too.
std::string JoinLines(const std::vector<std::string>& lines);

std::optional<std::string> ReadFile(const std::string& path);
std::optional<std::vector<std::string>> LoadLines(const std::string& path);

// Replaces the file as a whole: the content goes to a new file in the same
// folder, which is then renamed over the old one. On any failure the old
// file stays as it was and the result is false.
bool WriteFileAtomic(const std::string& path, std::string_view content);
bool SaveLines(const std::string& path, const std::vector<std::string>& lines);

// Appends in a single write to a file opened for shared appending, creating
// it when missing.
bool AppendToFile(const std::string& path, std::string_view data);

// Size and last change (nanoseconds since an epoch of the system's) of the
// file behind an open stream; false when the system cannot tell.
bool OpenFileStamp(std::FILE* file, uint64_t& size, int64_t& changedNs);

bool FileExists(const std::string& path);
bool RemoveFile(const std::string& path);
// Gives the file a second name; the target must not exist.
bool LinkFile(const std::string& from, const std::string& to);
// Renames only when the target does not exist.
bool RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace quelm::platform
