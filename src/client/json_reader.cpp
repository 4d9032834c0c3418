#include "client/json_reader.h"

#include <cstdlib>

namespace quelm::client {
namespace {

// Deepest nesting accepted; Value fails above it, so the recursion depth stays bounded.
constexpr int kMaxDepth = 64;

class TParser {
 public:
  explicit TParser(std::string_view text) : text_(text) {}

  std::optional<TJson> Document() {
    TJson value;
    if (!Value(value, 0)) return std::nullopt;
    Blanks();
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  // JSON allows only these four blank characters between tokens.
  void Blanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  // Leaves pos_ unchanged on a mismatch, so Value can try one word after another at the same spot.
  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // The first character picks the reader. null leaves out as it came, whose Kind defaults to Null,
  // and anything else must be a number.
  bool Value(TJson& out, int depth) {
    if (depth > kMaxDepth) return false;
    Blanks();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '{') return Object(out, depth);
    if (c == '[') return Array(out, depth);
    if (c == '"') {
      out.Kind = TJson::TKind::String;
      return String(out.String);
    }
    if (Literal("true") || Literal("false")) {
      out.Kind = TJson::TKind::Bool;
      // Only true starts with t, so the first character tells which literal matched.
      out.Bool = c == 't';
      return true;
    }
    if (Literal("null")) return true;
    return Number(out);
  }

  // Enters on the opening brace. Each name must be a string followed by a colon. Members are kept
  // in document order, and a repeated name is stored again, not merged. A trailing comma before
  // the brace fails, since a name must follow every comma.
  bool Object(TJson& out, int depth) {
    out.Kind = TJson::TKind::Object;
    ++pos_;
    Blanks();
    if (pos_ < text_.size() && text_[pos_] == '}') return ++pos_, true;
    for (;;) {
      Blanks();
      std::string name;
      if (pos_ >= text_.size() || text_[pos_] != '"' || !String(name)) return false;
      Blanks();
      if (pos_ >= text_.size() || text_[pos_++] != ':') return false;
      TJson value;
      if (!Value(value, depth + 1)) return false;
      out.Members.emplace_back(std::move(name), std::move(value));
      Blanks();
      if (pos_ >= text_.size()) return false;
      const char next = text_[pos_++];
      if (next == '}') return true;
      if (next != ',') return false;
    }
  }

  // Same shape as Object without names; "[1,]" fails because Value finds no value before the
  // bracket.
  bool Array(TJson& out, int depth) {
    out.Kind = TJson::TKind::Array;
    ++pos_;
    Blanks();
    if (pos_ < text_.size() && text_[pos_] == ']') return ++pos_, true;
    for (;;) {
      TJson value;
      if (!Value(value, depth + 1)) return false;
      out.Items.push_back(std::move(value));
      Blanks();
      if (pos_ >= text_.size()) return false;
      const char next = text_[pos_++];
      if (next == ']') return true;
      if (next != ',') return false;
    }
  }

  // Needs four hex digits of either case; too few remaining characters or any other character
  // fails.
  bool Hex4(unsigned& value) {
    if (pos_ + 4 > text_.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      value <<= 4;
      if (h >= '0' && h <= '9')
        value |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        value |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        value |= static_cast<unsigned>(h - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // Picks one to four UTF-8 bytes by the size of the code point, so 0xE9 becomes 0xC3 0xA9.
  static void Utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // Called at the opening quote; it returns true just past the closing one. Raw control characters
  // fail, other bytes are copied unchanged, and escapes are decoded.
  bool String(std::string& out) {
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = 0;
          if (!Hex4(code)) return false;
          if (code >= 0xD800 && code < 0xDC00) {
            unsigned low = 0;
            if (!Literal("\\u") || !Hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code < 0xE000) {
            return false;
          }
          Utf8(out, code);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // Checks the JSON number grammar before converting. A leading 0 takes no more digits, so "01"
  // stops after the 0 and the leftover 1 fails in the caller. A fraction and an exponent each need
  // at least one digit. strtod then reads exactly the checked span.
  bool Number(TJson& out) {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    out.Kind = TJson::TKind::Number;
    out.Number = std::strtod(std::string(text_.substr(start, pos_ - start)).c_str(), nullptr);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Searches linearly in document order, so with a repeated name the first member wins. Members is
// empty for any non-object, which gives nullptr.
const TJson* TJson::Find(std::string_view name) const {
  for (const auto& [key, value] : Members) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<TJson> ParseJson(std::string_view text) { return TParser(text).Document(); }

}  // namespace quelm::client
