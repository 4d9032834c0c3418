// Writes seed inputs for control_session_fuzz into the folder given: a
// local login with a current version followed by each command with a
// plausible payload, a password login, and a few broken streams.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes Message(int32_t kind, int32_t param, const Bytes& payload = {}) {
  Bytes out;
  for (int32_t field : {kind, param, static_cast<int32_t>(payload.size())}) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(field) >> shift));
  }
  Append(out, payload);
  return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes LocalLoginAndVersion() {
  Bytes out = {0x00};  // flags: local peer
  Append(out, Message(14, 2));
  const double version = 38732.0;
  Bytes bytes(8);
  std::memcpy(bytes.data(), &version, 8);
  Append(out, Message(31, 3, bytes));
  return out;
}

void Write(const std::string& folder, const std::string& name, const Bytes& bytes) {
  std::ofstream(folder + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) return 2;
  const std::string folder = argv[1];
  const std::string key = "192,11954,H,27500,101,4096,256,256,257";
  const Bytes transponder = {0xC0, 0x00, 0xB2, 0x2E, 0x00, 0x00, 'H', 0x6C, 0x6B, 0x00, 0x00, 0x22, 0, 0, 0};
  Bytes digest = {40};
  Append(digest, Text(std::string(40, 'a')));
  digest.push_back(static_cast<uint8_t>(key.size()));
  Append(digest, Text(key));
  Bytes protection = {0xD2, 0x04, 0, 0, static_cast<uint8_t>(key.size())};
  Append(protection, Text(key));
  const std::vector<std::pair<int32_t, Bytes>> commands = {
      {1, transponder},
      {2, Text(key)},
      {5, {0xC0, 0x00}},
      {6, {}},
      {7, {}},
      {8, Text(key)},
      {9, {0x00, 0x01}},
      {11, {0x00, 0x01}},
      {12, {}},
      {13, Text("prefs")},
      {15, {0}},
      {16, protection},
      {17, digest},
      {19, Text("[E0 10 38 F0]")},
      {20, {}},
      {21, Text("[Null00000000]\r\n;!192,kl\r\n")},
      {22, {}},
      {23, {0xC0, 0}},
      {26, {}},
      {27, Text("old")},
      {28, Text("new\r\n" + std::string(40, 'b') + "\r\n1")},
      {29, {}},
      {30, Bytes(14, 1)},
      {32, {}},
      {33, {}},
  };
  Bytes all = LocalLoginAndVersion();
  for (const auto& [kind, payload] : commands) {
    Bytes one = LocalLoginAndVersion();
    Append(one, Message(kind, 3, payload));
    Write(folder, "command-" + std::to_string(kind), one);
    Append(all, Message(kind, 3, payload));
  }
  Write(folder, "all-commands", all);
  // A password login from a remote peer (the key is unknown in advance, so
  // the scrambled text cannot be right; the fuzzer finds its way from here).
  Bytes remote = {0x01};
  Append(remote, Message(0, 2, Text("fuzz:fuzz")));
  Write(folder, "remote-login", remote);
  Bytes broken = LocalLoginAndVersion();
  Append(broken, Message(13, 3, Text("short")));
  broken.resize(broken.size() - 3);
  Write(folder, "partial-payload", broken);
  Bytes negative = LocalLoginAndVersion();
  Append(negative, Message(7, 3));
  negative[negative.size() - 4] = 0xFF;
  Write(folder, "negative-length", negative);
  return 0;
}
