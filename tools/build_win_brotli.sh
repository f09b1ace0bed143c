#!/usr/bin/env bash
# Builds Brotli's decoder for 64-bit Windows (mingw-w64, static) from Debian's own source package
# of the Brotli the Linux build links, so that both systems decompress the embedded web UI with
# the same code (the encoder runs on the build machine alone, in tools/embed_assets).
#   tools/build_win_brotli.sh <dir>     -> <dir>/install/{include/brotli,lib/libbrotlidec.a}
# The source package is fetched by tools/fetch_debian_source.sh, below <dir>. Built once: a
# later call finds <dir>/install/stamp naming the same version and returns.
set -euo pipefail
DIR=$(realpath -m "$1")
HOST=x86_64-w64-mingw32

# The source version of the installed Linux library (the binary package may carry a binNMU
# suffix that the source package does not).
VERSION=$(dpkg-query -W -f='${source:Version}' libbrotli-dev)
if [ -f "$DIR/install/stamp" ] && [ "$(cat "$DIR/install/stamp")" = "$VERSION" ]; then exit 0; fi

began=$SECONDS
rm -rf "$DIR"
SRC=$(bash "$(dirname "$0")/fetch_debian_source.sh" brotli "$VERSION" "$DIR")

# The decoder is the common part and the dec part, plain C without a configure step: the
# upstream build compiles the same files with these flags.
OUT=$DIR/build
mkdir -p "$OUT" "$DIR/install/include" "$DIR/install/lib"
sources=("$SRC"/c/common/*.c "$SRC"/c/dec/*.c)
[ ${#sources[@]} -gt 5 ] || { echo "brotli: too few decoder sources in $SRC/c" >&2; exit 1; }
export HOST OUT SRC
compile_one() {
  local object=$OUT/$(basename "$(dirname "$1")")_$(basename "$1" .c).o
  $HOST-gcc-posix -O2 -g0 -fno-asynchronous-unwind-tables -I"$SRC/c/include" -c "$1" -o "$object"
}
export -f compile_one
if ! printf '%s\n' "${sources[@]}" | xargs -d '\n' -P "$(nproc)" -I{} bash -c 'compile_one "$@"' _ {} \
  >"$OUT/compile.log" 2>&1; then
  tail -n 30 "$OUT/compile.log" >&2
  exit 1
fi
$HOST-ar rcs "$DIR/install/lib/libbrotlidec.a" "$OUT"/*.o
cp -r "$SRC/c/include/brotli" "$DIR/install/include/"
printf '%s\n' "$VERSION" >"$DIR/install/stamp"
echo "brotli $VERSION (decoder) for $HOST built in $((SECONDS - began)) s" >&2
