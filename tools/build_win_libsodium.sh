#!/usr/bin/env bash
# Builds libsodium for 64-bit Windows (mingw-w64, static) from Debian's own source package of
# the libsodium the Linux build links, so that both systems run the same signature check.
#   tools/build_win_libsodium.sh <dir>     -> <dir>/install/{include,lib/libsodium.a}
# The source package is fetched through apt with a private source list, state and cache below
# <dir> (deb-src twins of the machine's own entries); the machine's apt configuration is left as
# it is. Built once: a later call finds <dir>/install/stamp naming the same version and returns.
set -euo pipefail
DIR=$(realpath -m "$1")
HOST=x86_64-w64-mingw32

# The source version of the installed Linux library (the binary package may carry a binNMU
# suffix that the source package does not).
VERSION=$(dpkg-query -W -f='${source:Version}' libsodium-dev)
if [ -f "$DIR/install/stamp" ] && [ "$(cat "$DIR/install/stamp")" = "$VERSION" ]; then exit 0; fi

began=$SECONDS
rm -rf "$DIR"
mkdir -p "$DIR/apt/lists/partial" "$DIR/apt/cache/archives/partial" "$DIR/src" "$DIR/build"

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
(cd "$DIR/src" && apt-get "${APT_OPTIONS[@]}" -qq source "libsodium=$VERSION" >"$DIR/apt/source.log" 2>&1) || {
  cat "$DIR/apt/update.log" "$DIR/apt/source.log" >&2
  echo "libsodium $VERSION: the source package could not be fetched" >&2
  exit 1
}
SRC=$(find "$DIR/src" -mindepth 1 -maxdepth 1 -type d -name 'libsodium-*' | head -n 1)
[ -n "$SRC" ] || { echo "libsodium $VERSION: no unpacked source in $DIR/src" >&2; exit 1; }

# The library alone: no tests, no shared library, portable code paths chosen by the compiler's
# flags (no -march=native: the program runs on other machines).
(cd "$SRC" && autoreconf -fi >"$DIR/build/autoreconf.log" 2>&1)
(cd "$DIR/build" && "$SRC/configure" --host=$HOST CC=$HOST-gcc-posix \
  --prefix="$DIR/install" --disable-shared --enable-static --disable-ssp --disable-pie \
  --disable-debug CFLAGS="-O2 -g0" >configure.log 2>&1) || {
  tail -n 30 "$DIR/build/configure.log" >&2
  exit 1
}
make -C "$DIR/build/src/libsodium" -j "$(nproc)" install >"$DIR/build/make.log" 2>&1 || {
  tail -n 30 "$DIR/build/make.log" >&2
  exit 1
}
printf '%s\n' "$VERSION" >"$DIR/install/stamp"
echo "libsodium $VERSION for $HOST built in $((SECONDS - began)) s" >&2
