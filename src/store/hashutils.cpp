#include "store/hashutils.h"

#include <array>

#include "platform/sha1.h"

namespace quelm {
namespace {

std::string Hex(const platform::TSha1::TDigest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace

std::string_view TrimControls(std::string_view text) {
  auto isControl = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!text.empty() && isControl(text.front())) text.remove_prefix(1);
  while (!text.empty() && isControl(text.back())) text.remove_suffix(1);
  return text;
}

std::string Sha1Hex(std::string_view text) {
  text = TrimControls(text);
  platform::TSha1 sha1;
  sha1.Update(text.data(), text.size());
  return Hex(sha1.Finish());
}

std::string Sha1HexOfStream(std::istream& stream) {
  platform::TSha1 sha1;
  std::array<char, 65536> buffer;
  while (stream.read(buffer.data(), buffer.size()) || stream.gcount() > 0) {
    sha1.Update(buffer.data(), static_cast<std::size_t>(stream.gcount()));
  }
  return Hex(sha1.Finish());
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at, whatever the first difference.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace quelm
