#!/usr/bin/env bash
# Prepares a demo base folder and starts the server on it with the file card.
set -euo pipefail
build=${1:-build}
demo=${DEMO_DIR:-$PWD/demo}
port=${PORT:-15536}

bash "$(dirname "$0")/prepare-demo.sh" "$build" "$demo"

echo "Starting $build/quelm_server on TCP port $port with the demo folder $demo (log: $demo/quelm.log)."
exec "$build/quelm_server" "force-file,log,port=$port,basepath=$demo"
