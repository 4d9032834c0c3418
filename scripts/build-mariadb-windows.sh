#!/usr/bin/env bash
# build-mariadb-windows.sh ARCH PREFIX [SOURCE_DIR]
#
# MariaDB Connector/C for the Windows build, made from Debian's source of
# MariaDB (its libmariadb/ folder): static, TLS through the system (Schannel),
# installed into PREFIX (lib/libmariadbclient.a, include/mariadb/). ARCH is
# x86_64 or i686. The source is fetched once into SOURCE_DIR (default: a
# mariadb-source folder beside PREFIX) and kept, like the built library, so
# later builds find both and skip this work.
#
# apt works on a private sources list (deb-src lines for the Debian mirrors the
# machine's deb lines use) with private package lists and cache, so the
# system's apt configuration and state stay as they are.
set -euo pipefail

die() { echo "build-mariadb-windows: $*" >&2; exit 1; }

[ $# -ge 2 ] || die "usage: $0 x86_64|i686 PREFIX [SOURCE_DIR]"
ARCH=$1
case "$ARCH" in x86_64 | i686) ;; *) die "unknown processor $ARCH" ;; esac
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mkdir -p "$2"
PREFIX=$(cd "$2" && pwd)
SOURCE_DIR=${3:-$(dirname "$PREFIX")/mariadb-source}
mkdir -p "$SOURCE_DIR"
SOURCE_DIR=$(cd "$SOURCE_DIR" && pwd)
TOOLCHAIN="$ROOT/cmake/mingw-$ARCH.cmake"

# A library built by another version of this script is built again.
STAMP=$(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)
if [ -f "$PREFIX/.complete" ] && [ "$(cat "$PREFIX/.complete")" = "$STAMP" ]; then
  exit 0
fi

# deb-src twins of the machine's Debian deb entries, one line per mirror and suite.
source_lines() {
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  local options=""
  [ -f "$keyring" ] && options="[signed-by=$keyring] "
  local format='$(REPO_URI) $(RELEASE) $(COMPONENT)'
  local entries
  entries=$(apt-get indextargets --format "$format" 'Created-By: Packages' 'Origin: Debian' | sort -u)
  # Before the machine's first apt-get update the origin is not known yet.
  if [ -z "$entries" ]; then
    entries=$(apt-get indextargets --format "$format" 'Created-By: Packages' | sort -u)
  fi
  [ -n "$entries" ] || die "no deb entries in the machine's apt sources"
  while read -r uri release component; do
    echo "deb-src ${options}$uri $release $component"
  done <<<"$entries"
}

fetch_source() {
  local apt_dir="$SOURCE_DIR/apt"
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  source_lines >"$apt_dir/sources.list"
  local apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
  )
  echo "build-mariadb-windows: fetching the source of mariadb ($(tr '\n' ';' <"$apt_dir/sources.list"))"
  apt-get "${apt_options[@]}" update -qq
  # Newest first; a mirror may list a version whose files it does not hold.
  local versions version fetched=""
  versions=$(apt-cache "${apt_options[@]}" madison mariadb | awk -F'|' '$3 ~ /Sources$/ { gsub(/ /, "", $2); print $2 }')
  [ -n "$versions" ] || die "no source of mariadb on the mirrors of $apt_dir/sources.list"
  for version in $versions; do
    rm -rf "$SOURCE_DIR/tree"
    mkdir -p "$SOURCE_DIR/tree"
    if (cd "$SOURCE_DIR/tree" && apt-get "${apt_options[@]}" source -qq "mariadb=$version" >/dev/null); then
      fetched=$version
      break
    fi
    echo "build-mariadb-windows: mariadb $version could not be fetched, trying an older one" >&2
  done
  [ -n "$fetched" ] || die "no version of the source of mariadb could be fetched"
  # Only Connector/C (and the package's licence and changes) is kept of the
  # unpacked tree: a few MB instead of more than 600.
  find "$SOURCE_DIR/tree" -maxdepth 1 -type f -delete
  rm -rf "$apt_dir"
  local tree
  tree=$(find "$SOURCE_DIR/tree" -mindepth 1 -maxdepth 1 -type d -name 'mariadb-*' | head -n 1)
  [ -n "$tree" ] && [ -f "$tree/libmariadb/CMakeLists.txt" ] || die "no libmariadb/ in the source of mariadb"
  find "$tree" -mindepth 1 -maxdepth 1 ! -name libmariadb ! -name debian -exec rm -rf {} +
  echo "$tree" >"$SOURCE_DIR/.complete"
}

if [ ! -f "$SOURCE_DIR/.complete" ]; then
  fetch_source
fi
TREE=$(cat "$SOURCE_DIR/.complete")

# The variadic mysql_load_plugin is defined __stdcall but declared without:
# MSVC lets a variadic function keep cdecl, 32-bit gcc calls the types
# conflicting. The definition follows its declaration.
perl -0pi -e 's/\* STDCALL\n(mysql_load_plugin\(MYSQL \*mysql, const char \*name, int type, int argc, \.\.\.\))/*\n$1/' \
  "$TREE/libmariadb/libmariadb/ma_client_plugin.c.in"

BUILD="$PREFIX/build"
rm -rf "$BUILD"
LOG="$PREFIX/build.log"
echo "build-mariadb-windows: building Connector/C for $ARCH from $TREE (log: $LOG)"
# Static, with the authentication plugins MariaDB and MySQL 8 servers ask for
# built in: a static program cannot load plugin DLLs it was not shipped with.
{
  cmake -S "$TREE/libmariadb" -B "$BUILD" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DWITH_SSL=SCHANNEL -DWITH_UNIT_TESTS=OFF -DWITH_CURL=OFF -DWITH_EXTERNAL_ZLIB=OFF \
    -DCLIENT_PLUGIN_CACHING_SHA2_PASSWORD=STATIC -DCLIENT_PLUGIN_SHA256_PASSWORD=STATIC \
    -DCLIENT_PLUGIN_CLIENT_ED25519=STATIC -DCLIENT_PLUGIN_MYSQL_CLEAR_PASSWORD=OFF &&
    cmake --build "$BUILD" --target mariadbclient &&
    cmake --install "$BUILD" --component Development
} >"$LOG" 2>&1 || { tail -n 30 "$LOG" >&2; die "building Connector/C failed (log: $LOG)"; }
[ -f "$PREFIX/lib/mariadb/libmariadbclient.a" ] && [ -f "$PREFIX/include/mariadb/mysql.h" ] ||
  die "Connector/C did not install where expected (log: $LOG)"
rm -rf "$BUILD"
echo "$STAMP" >"$PREFIX/.complete"
