#pragma once

#include <filesystem>
#include <string>

namespace quelm::test {

// A private folder under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The folder as a base path: ends with "/".
  std::string Base() const { return path_.string() + "/"; }

  // Helpers for fixtures: write or read a file below the folder.
  void Write(const std::string& relative, const std::string& content) const;
  std::string Read(const std::string& relative) const;
  bool Exists(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace quelm::test
