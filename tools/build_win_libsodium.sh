#!/usr/bin/env bash
# Builds libsodium for 64-bit Windows (mingw-w64, static) from Debian's own source package of
# the libsodium the Linux build links, so that both systems run the same signature check.
#   tools/build_win_libsodium.sh <dir>     -> <dir>/install/{include,lib/libsodium.a}
# The source package is fetched by tools/fetch_debian_source.sh, below <dir>. Built once: a
# later call finds <dir>/install/stamp naming the same version and returns.
set -euo pipefail
DIR=$(realpath -m "$1")
HOST=x86_64-w64-mingw32

# The source version of the installed Linux library (the binary package may carry a binNMU
# suffix that the source package does not).
VERSION=$(dpkg-query -W -f='${source:Version}' libsodium-dev)
if [ -f "$DIR/install/stamp" ] && [ "$(cat "$DIR/install/stamp")" = "$VERSION" ]; then exit 0; fi

began=$SECONDS
rm -rf "$DIR"
mkdir -p "$DIR/build"
SRC=$(bash "$(dirname "$0")/fetch_debian_source.sh" libsodium "$VERSION" "$DIR")

# The library alone, compiled here without its autotools build: that build's configure step runs
# hundreds of serial probes of the cross compiler and took most of the time. What it decides for
# this one host is written out below (the probes' answers for x86_64-w64-mingw32), and the sources
# are the lists of the library's own src/libsodium/Makefile.am, read with its conditions set as
# configure sets them here: 128-bit integers, no amd64 assembly (configure finds none for this
# target), the full library. The SIMD variants are compiled with their instruction sets, as
# their Makefile.am libraries are, and chosen at run time by the processor's features. No
# -march=native: the program runs on other machines.
LIB=$SRC/src/libsodium
OUT=$DIR/build
mkdir -p "$OUT/include/sodium" "$OUT/objects" "$DIR/install/include" "$DIR/install/lib"
conf_value() { sed -n "s/^$1=\([0-9][0-9]*\)\$/\1/p" "$SRC/configure.ac" | head -n 1; }
UPSTREAM=$(sed -n 's/^AC_INIT(\[libsodium\],\[\([^]]*\)\].*/\1/p' "$SRC/configure.ac")
sed -e "s/@VERSION@/$UPSTREAM/" -e "s/@SODIUM_LIBRARY_VERSION_MAJOR@/$(conf_value SODIUM_LIBRARY_VERSION_MAJOR)/" \
  -e "s/@SODIUM_LIBRARY_VERSION_MINOR@/$(conf_value SODIUM_LIBRARY_VERSION_MINOR)/" \
  -e "s/@SODIUM_LIBRARY_MINIMAL_DEF@//" "$LIB/include/sodium/version.h.in" >"$OUT/include/sodium/version.h"

# "<instruction-set flags>|<source>" for every C source the library is made of.
awk -v conds="HAVE_TI_MODE" '
  BEGIN { n = split(conds, c, " "); for (i = 1; i <= n; i++) on[c[i]] = 1; depth = 0; live[0] = 1 }
  function active() { return live[depth] }
  /^if / {
    name = $2; want = 1
    if (substr(name, 1, 1) == "!") { name = substr(name, 2); want = 0 }
    depth++; cond[depth] = ((name in on) == want); live[depth] = live[depth - 1] && cond[depth]; next
  }
  /^else/ { live[depth] = live[depth - 1] && !cond[depth]; next }
  /^endif/ { depth--; next }
  {
    line = $0; cont = sub(/\\$/, "", line)
    if (!reading && match(line, /^[a-z0-9]+_la_(SOURCES|CPPFLAGS)[ \t]*\+?=/)) {
      split(line, parts, /[ \t]*\+?=[ \t]*/); target = parts[1]; line = substr(line, RLENGTH + 1)
      reading = active()
    }
    if (reading) {
      m = split(line, words, /[ \t]+/)
      for (i = 1; i <= m; i++) if (words[i] != "") {
        if (target ~ /_SOURCES$/) { if (words[i] ~ /\.c$/) sources[substr(target, 1, length(target) - 11)] = sources[substr(target, 1, length(target) - 11)] " " words[i] }
        else if (words[i] ~ /^@CFLAGS_/) flags[substr(target, 1, length(target) - 12)] = flags[substr(target, 1, length(target) - 12)] " " words[i]
      }
    }
    if (!cont) reading = 0
  }
  END {
    map["@CFLAGS_SSE2@"] = "-msse2"; map["@CFLAGS_SSSE3@"] = "-mssse3"; map["@CFLAGS_SSE41@"] = "-msse4.1"
    map["@CFLAGS_AVX@"] = "-mavx"; map["@CFLAGS_AVX2@"] = "-mavx2"; map["@CFLAGS_AVX512F@"] = "-mavx512f"
    map["@CFLAGS_AESNI@"] = "-maes"; map["@CFLAGS_PCLMUL@"] = "-mpclmul"; map["@CFLAGS_RDRAND@"] = "-mrdrnd"
    for (lib in sources) {
      f = ""; k = split(flags[lib], fl, " ")
      for (i = 1; i <= k; i++) { if (!(fl[i] in map)) { print "unknown flag " fl[i] > "/dev/stderr"; exit 1 } f = f " " map[fl[i]] }
      k = split(sources[lib], src, " ")
      for (i = 1; i <= k; i++) print f "|" src[i]
    }
  }' "$LIB/Makefile.am" >"$OUT/sources.txt"
[ "$(wc -l <"$OUT/sources.txt")" -gt 100 ] || { echo "libsodium: too few sources read from Makefile.am" >&2; exit 1; }

# What configure finds for this host and these sources.
DEFINES=(-DCONFIGURED=1 -DNATIVE_LITTLE_ENDIAN=1 -DHAVE_TI_MODE=1 -DHAVE_CPUID=1 -DHAVE_INLINE_ASM=1
  -DCPU_UNALIGNED_ACCESS=1 -DHAVE_ATOMIC_OPS=1 -DHAVE_ALLOCA=1 -DHAVE_C_VARARRAYS=1 "-DTLS=_Thread_local"
  -DHAVE_MMINTRIN_H=1 -DHAVE_EMMINTRIN_H=1 -DHAVE_PMMINTRIN_H=1 -DHAVE_TMMINTRIN_H=1
  -DHAVE_SMMINTRIN_H=1 -DHAVE_AVXINTRIN_H=1 -DHAVE_AVX2INTRIN_H=1 -DHAVE_AVX512FINTRIN_H=1
  -DHAVE_WMMINTRIN_H=1 -DHAVE_RDRAND=1 -DHAVE_INTRIN_H=1 -DHAVE_PTHREAD=1 -DHAVE_PTHREAD_PRIO_INHERIT=1
  -DHAVE_MPROTECT=1 -DHAVE_GETPID=1 -DHAVE_NANOSLEEP=1 -DHAVE_STDINT_H=1 -DHAVE_INTTYPES_H=1
  -DHAVE_UNISTD_H=1 -DHAVE_WCHAR_H=1 -D_GNU_SOURCE=1 -D_FORTIFY_SOURCE=2)
CFLAGS=(-O2 -g0 -pthread -fvisibility=hidden -fno-strict-aliasing -fno-strict-overflow
  -fno-asynchronous-unwind-tables -ftls-model=local-dynamic)
export HOST LIB OUT
compile_one() {
  local flags=${1%%|*} source=${1#*|}
  local object=$OUT/objects/${source//\//_}.o
  # shellcheck disable=SC2086
  $HOST-gcc-posix "${@:2}" $flags -I"$LIB/include/sodium" -I"$OUT/include/sodium" \
    -c "$LIB/$source" -o "$object"
}
export -f compile_one
if ! xargs -a "$OUT/sources.txt" -d '\n' -P "$(nproc)" -I{} \
  bash -c 'compile_one "$@"' _ {} "${DEFINES[@]}" "${CFLAGS[@]}" >"$OUT/compile.log" 2>&1; then
  tail -n 30 "$OUT/compile.log" >&2
  exit 1
fi
rm -f "$DIR/install/lib/libsodium.a"
$HOST-ar rcs "$DIR/install/lib/libsodium.a" "$OUT"/objects/*.o
cp -r "$LIB/include/sodium.h" "$LIB/include/sodium" "$DIR/install/include/"
cp "$OUT/include/sodium/version.h" "$DIR/install/include/sodium/version.h"
# The installed headers only: no template, no private ones.
rm -rf "$DIR/install/include/sodium/version.h.in" "$DIR/install/include/sodium/private"
printf '%s\n' "$VERSION" >"$DIR/install/stamp"
echo "libsodium $VERSION for $HOST built in $((SECONDS - began)) s" >&2
