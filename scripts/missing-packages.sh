# Sourced by the install scripts: missing_packages NAME... prints, one a
# line, the named Debian packages that are not installed. One dpkg-query
# for all of them, so that a second `make run` checks in a blink.
missing_packages() {
  local installed
  installed=$(dpkg-query -W -f='${Package}:${Architecture} ${Package} ${Status}\n' "$@" 2>/dev/null |
    awk '/ install ok installed$/ { print $1; print $2 }')
  local p
  for p in "$@"; do
    grep -qxF "$p" <<<"$installed" || echo "$p"
  done
}
