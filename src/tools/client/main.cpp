// quelm_client: the command-line client of the Quelm server.

#include <cstdio>
#include <string>
#include <vector>

#include "client/cli.h"
#include "platform/terminal.h"

int main(int argc, char** argv) {
  // Texts and streams go out byte for byte, the same on every system.
  quelm::platform::UseBinaryOutput();
  quelm::client::TCli cli(stdout, stderr);
  return cli.Run(std::vector<std::string>(argv + 1, argv + argc));
}
