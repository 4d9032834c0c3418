// Writes seed inputs for control_session_fuzz into the folder given: a
// local login with a current version followed by each command with a
// plausible payload, a password login, and a few broken streams. Built for
// the sky target, it adds sessions that switch between the sky's channels,
// send DiSEqC texts and band lines, tune directly and scan.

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

void PutLe(Bytes& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A transponder record: satellite, MHz, polarisation, kS/s, FEC.
Bytes Transponder(uint16_t satellite, uint32_t frequency, char polarisation, uint32_t symbolRate) {
  Bytes out;
  PutLe(out, satellite, 2);
  PutLe(out, frequency, 4);
  out.push_back(static_cast<uint8_t>(polarisation));
  PutLe(out, symbolRate, 4);
  out.push_back(34);
  out.insert(out.end(), 3, 0);
  return out;
}

// A direct tuning: MHz, local oscillator, polarisation, kS/s, tone.
Bytes LnbTuning(uint32_t frequency, uint32_t lo, char polarisation, uint32_t symbolRate, bool tone) {
  Bytes out;
  PutLe(out, frequency, 4);
  PutLe(out, lo, 4);
  out.push_back(static_cast<uint8_t>(polarisation));
  PutLe(out, symbolRate, 4);
  out.push_back(tone ? 1 : 0);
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
#ifdef QUELM_FUZZ_SKY
  // The sky's channels, one not in the sky, and the band lines they meet.
  const std::vector<std::string> keys = {key, "192,11493,V,22000,102,4096,256,256,257",
                                         "130,11000,V,27500,1,100,101,102,103", "3592,11216,V,24500,301,256,512,0,513"};
  Bytes zapping = LocalLoginAndVersion();
  for (const auto& k : keys) Append(zapping, Message(2, 3, Text(k)));
  Append(zapping, Message(2, 3, Text(keys[0])));
  Write(folder, "sky-zapping", zapping);
  const std::vector<std::string> diseqcTexts = {"E0 10 38 F4",   "[E0 10 38 F0] W15 A W15 t", "E0 31 6B 03",
                                                "E0 31 60",      "[E0 10 38 F6] B T",         "W100 X",
                                                "[E0 00 03] W5", "E1 31 6E 01 02 03"};
  for (std::size_t i = 0; i < diseqcTexts.size(); ++i) {
    Bytes one = LocalLoginAndVersion();
    Append(one, Message(19, 3, Text(diseqcTexts[i])));
    Append(one, Message(2, 3, Text(keys[i % keys.size()])));
    Write(folder, "sky-diseqc-" + std::to_string(i), one);
  }
  const std::vector<std::string> bandTexts = {
      "[88C0B24FB2F7]\r\n192 11700 H 9750 V t [E0 10 38 F0] W15 A W15 t\r\n192 11700 V 9750 v T\r\n",
      "[88C0B24FB2F7]\r\n130 12750 V 9750 v t [E0 10 38 F6] B\r\n130 99999 H 10600 V T X\r\n",
      "[88C0B24FB2F7]\r\n;!192,kl\r\n3592 12750 V 9750 v t [E0 31 6B 03] W2000\r\n",
      "[88C0B24FB2F7]\r\n192 11700 H 9750 v t W99999 [E0 10 38 F2 FF FF]\r\n",
  };
  for (std::size_t i = 0; i < bandTexts.size(); ++i) {
    Bytes one = LocalLoginAndVersion();
    Append(one, Message(21, 3, Text(bandTexts[i])));
    Append(one, Message(20, 3));
    for (const auto& k : keys) Append(one, Message(2, 3, Text(k)));
    Write(folder, "sky-bands-" + std::to_string(i), one);
  }
  Bytes scans = LocalLoginAndVersion();
  Append(scans, Message(1, 3, Transponder(192, 11954, 'H', 27500)));
  Append(scans, Message(1, 3, Transponder(192, 11493, 'V', 22000)));
  Append(scans, Message(5, 3, {0xC0, 0x00}));
  Append(scans, Message(5, 3, {0x82, 0x00}));
  Append(scans, Message(8, 3, Text(keys[2])));
  Append(scans, Message(23, 3, {0xC0, 0}));
  Write(folder, "sky-scans", scans);
  Bytes aborted = LocalLoginAndVersion();
  Append(aborted, Message(5, 3, {0xC0, 0x00}));
  Append(aborted, Message(29, 3));
  Append(aborted, Message(2, 3, Text(keys[1])));
  Write(folder, "sky-abort", aborted);
  Bytes direct = LocalLoginAndVersion();
  Append(direct, Message(30, 3, LnbTuning(11954, 10600, 'h', 27500, true)));
  Append(direct, Message(30, 3, LnbTuning(11000, 9750, 'v', 27500, false)));
  Append(direct, Message(9, 3, {0x00, 0x01}));
  Append(direct, Message(33, 3));
  Write(folder, "sky-direct", direct);
#endif
  return 0;
}
