#pragma once

// Replacing a program file in place so that its name always holds a whole
// program, the old or the new one, whatever moment the machine stops at.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quelm::platform {

// The permission bits of the file, or nothing when it cannot be read.
std::optional<uint32_t> FileMode(const std::string& path);

// Creates the file (which must not exist) with the bytes and the permission
// bits and makes it durable. False on any failure, with errno set.
bool CreateDurableFile(const std::string& path, std::span<const uint8_t> bytes, uint32_t mode);

// Gives the file the permission bits and makes that durable. False on
// failure, with errno set. Files without permission bits (Windows) pass.
bool SetDurableFileMode(const std::string& path, uint32_t mode);

// Moves `from` over `to` in one step and makes the folder's new state
// durable. False on failure, with errno set; `to` is untouched then.
bool ReplaceFile(const std::string& from, const std::string& to);

// Whether the bytes start like a program this system can run.
bool LooksLikeProgram(std::span<const uint8_t> bytes);

}  // namespace quelm::platform
