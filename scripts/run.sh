#!/usr/bin/env bash
# Starts the server from the given build folder. Until the server program is
# part of the build, says so and shows how it will be started.
set -euo pipefail
build=${1:-build}

if [ -x "$build/quelm_server" ]; then
  exec "$build/quelm_server" "force-file,log,basepath=$PWD/demo"
fi

cat <<TXT
The libraries and tests are built in $build/, but the server program
(quelm_server) is not part of this version yet, so there is nothing to start.

Once it is, 'make run' will prepare a demo base folder and start:

  $build/quelm_server force-file,log,basepath=<demo folder>

which plays the demo stream through the file card and listens on TCP port 15536.
TXT
