// quelm_client: the command-line client of the Quelm server.

#include <cstdio>
#include <string>
#include <vector>

#include "client/cli.h"

int main(int argc, char** argv) {
  quelm::client::TCli cli(stdout, stderr);
  return cli.Run(std::vector<std::string>(argv + 1, argv + argc));
}
