#!/usr/bin/env bash
# Fetches and unpacks one of Debian's source packages through apt with a private source list,
# state and cache below <dir> (deb-src twins of the machine's own entries); the machine's apt
# configuration is left as it is. Used by the scripts that build a library for Windows from the
# very source of the library the Linux build links.
#   tools/fetch_debian_source.sh <package> <version> <dir>
# unpacks into <dir>/src and prints the unpacked source folder.
set -euo pipefail
PACKAGE=$1
VERSION=$2
DIR=$(realpath -m "$3")
mkdir -p "$DIR/apt/lists/partial" "$DIR/apt/cache/archives/partial" "$DIR/src"

# deb-src entries for every deb entry of the machine's own sources, one-line and deb822 alike.
{
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$list" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list"
  done
} >"$DIR/apt/sources.list"
mkdir -p "$DIR/apt/sources.list.d"
for sources in /etc/apt/sources.list.d/*.sources; do
  [ -f "$sources" ] || continue
  sed 's/^Types:.*/Types: deb-src/' "$sources" >"$DIR/apt/sources.list.d/$(basename "$sources")"
done

APT_OPTIONS=(
  -o "Dir::Etc::SourceList=$DIR/apt/sources.list"
  -o "Dir::Etc::SourceParts=$DIR/apt/sources.list.d"
  -o "Dir::State=$DIR/apt"
  -o "Dir::State::Lists=$DIR/apt/lists"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "Dir::Cache=$DIR/apt/cache"
  -o "Debug::NoLocking=1"
  # The files land in a folder apt's own download user may not write to.
  -o "APT::Sandbox::User=root"
)
# Sources that hold no source packages (a vendor's binary-only pool) only warn here.
apt-get "${APT_OPTIONS[@]}" -qq update >"$DIR/apt/update.log" 2>&1 || true
(cd "$DIR/src" && apt-get "${APT_OPTIONS[@]}" -qq source "$PACKAGE=$VERSION" >"$DIR/apt/source.log" 2>&1) || {
  cat "$DIR/apt/update.log" "$DIR/apt/source.log" >&2
  echo "$PACKAGE $VERSION: the source package could not be fetched" >&2
  exit 1
}
SRC=$(find "$DIR/src" -mindepth 1 -maxdepth 1 -type d -name "$PACKAGE-*" | head -n 1)
[ -n "$SRC" ] || { echo "$PACKAGE $VERSION: no unpacked source in $DIR/src" >&2; exit 1; }
printf '%s\n' "$SRC"
