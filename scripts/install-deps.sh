#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, test and run.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential
  cmake
  ninja-build
  pkg-config
  libfmt-dev
  libssl-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  # MySQL store: client library; private test server and its client
  libmariadb-dev
  # TCP control server
  libasio-dev
  mariadb-server
  mariadb-client
  # service host: the service manager's notify protocol, logind for reboots;
  # systemd-analyze checks the units the installer writes
  libsystemd-dev
  systemd
  # tray host: the notification-area icon, and a virtual desktop to test it
  libayatana-appindicator3-dev
  xvfb
  trayer
  xdotool
  x11-apps
  dbus
  dbus-x11
  # tests on real streams
  ffmpeg
  # the status page in a real browser (headless)
  chromium
  # fuzzing (make fuzz): clang with libFuzzer and the sanitizer runtimes
  clang
  libfuzzer-14-dev
  libclang-rt-14-dev
  python3
)

source "$(dirname "$0")/missing-packages.sh"
mapfile -t missing < <(missing_packages "${PACKAGES[@]}")

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq

# Package scripts must not start a system MariaDB: the tests' private server
# needs 127.0.0.1:3306. A policy-rc.d answering 101 forbids starting services,
# only for this install and only when no policy of the machine is in place.
POLICY=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$POLICY" >/dev/null
  "${SUDO[@]}" chmod 755 "$POLICY"
  own_policy=1
fi
remove_policy() { if [ "$own_policy" = 1 ]; then "${SUDO[@]}" rm -f "$POLICY"; fi; }
trap remove_policy EXIT

"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

# The package also enables the system service for the next boot; keep it off
# when this script brought it, so that a reboot does not take the port either.
if [[ " ${missing[*]} " == *" mariadb-server "* ]] && command -v systemctl >/dev/null; then
  "${SUDO[@]}" systemctl disable mariadb >/dev/null 2>&1 || true
fi
