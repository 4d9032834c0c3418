// The floor under the server's CPU cost while a client watches: the same
// work pattern in a bare loop (a block of 512 packets from memory every
// 15 ms, the wanted packets copied into 64-packet datagrams and sent to
// 127.0.0.1:12345), with no server around it. What this costs per GB on a
// machine is what no server can undercut there.
//   watch_floor STREAM SECONDS PID...
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bitset>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: watch_floor STREAM SECONDS PID...\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::size_t kBlock = 512 * 188;
  if (data.size() < kBlock) return 2;
  std::bitset<8192> wanted;
  for (int i = 3; i < argc; ++i) wanted.set(static_cast<std::size_t>(std::atoi(argv[i])) & 0x1FFF);

  const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(12345);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<unsigned char> datagram(64 * 188);
  std::size_t fill = 0, position = 0;
  double played = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  while (std::chrono::steady_clock::now() < end) {
    if (position + kBlock > data.size()) position = 0;
    for (std::size_t i = 0; i < 512; ++i) {
      const unsigned char* p = data.data() + position + i * 188;
      if (p[0] != 0x47 || !wanted.test(static_cast<std::size_t>((p[1] & 0x1F) << 8 | p[2]))) continue;
      std::memcpy(datagram.data() + fill, p, 188);
      fill += 188;
      if (fill == datagram.size()) {
        ::sendto(sock, datagram.data(), fill, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        fill = 0;
      }
    }
    position += kBlock;
    played += kBlock;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("%.0f %.3f\n", played, cpu);
  return 0;
}
