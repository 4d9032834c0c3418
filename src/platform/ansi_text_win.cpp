#include "platform/ansi_text.h"

#include <windows.h>

namespace quelm::platform {

namespace {

// The system turns each half of a surrogate pair into a '?' of its own; a
// character outside the code page is one '?' on every system.
std::u16string OnePerCharacter(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const bool pair =
        c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
    out.push_back(pair ? u'?' : c);
    if (pair) ++i;
  }
  return out;
}

}  // namespace

std::string Utf16ToAnsi(std::u16string_view text) {
  if (text.empty()) return {};
  const std::u16string single = OnePerCharacter(text);
  const auto* wide = reinterpret_cast<const wchar_t*>(single.data());
  const int length = static_cast<int>(single.size());
  // No best fit: a character the code page lacks becomes '?', never a look-alike.
  const int size = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, length, nullptr, 0, "?", nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, length, out.data(), size, "?", nullptr);
  return out;
}

std::u16string AnsiToUtf16(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = ::MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
  std::u16string out(static_cast<std::size_t>(size), u'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), length, reinterpret_cast<wchar_t*>(out.data()), size);
  return out;
}

}  // namespace quelm::platform
