#!/usr/bin/env bash
# Prepares a demo base folder and starts the server on it: on the simulated
# FlexCop card (two satellites behind a DiSEqC switch), or with CARD=file on
# the file card.
set -euo pipefail
build=${1:-build}
demo=${DEMO_DIR:-$PWD/demo}
port=${PORT:-15536}
# The status page, for this machine only.
http_port=${HTTP_PORT:-8080}

bash "$(dirname "$0")/prepare-demo.sh" "$build" "$demo"

if [ "${CARD:-sim}" = file ]; then
  card="force-file"
else
  card="force-dorsk,simcard=$demo/sky.cfg"
fi
echo "Starting $build/quelm_server ($card) on TCP port $port with the demo folder $demo (log: $demo/quelm.log)."
echo "Status page: http://127.0.0.1:$http_port/"
exec "$build/quelm_server" "$card,log,port=$port,httpport=$http_port,basepath=$demo"
