#!/usr/bin/env bash
# Times CI runs as CI makes them: a fresh clone of this checkout's HEAD in a new folder, with a
# copy of ../shared beside it, `CI=true bash .ci/run` with no standard input. Prints the time of
# each run and of each of its stages (from ./dev's "[dev] … (N s since the start)" lines).
#   tools/time_ci_runs.sh [--cpus LIST] [--load] [--runs N] [--keep]
#     --cpus LIST  runs (and loads) only these CPUs, as `taskset -c LIST` (nproc then says so)
#     --load       a CPU-bound load on every one of those CPUs for the whole series
#                  (stress-ng --cpu, installed from Debian when missing), ended at the end
#     --runs N     N runs in a row (1); the series stops at the first failed run
#     --keep       keeps each run's folder (its log is kept either way)
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE=$PWD

cpus="" load=0 runs=1 keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --cpus) cpus=$2; shift 2 ;;
    --load) load=1; shift ;;
    --runs) runs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--cpus LIST] [--load] [--runs N] [--keep]" >&2; exit 2 ;;
  esac
done

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
series=$(mktemp -d "${TMPDIR:-/tmp}/halvoran-ci-XXXXXX")
# Every run of the series is of the commit that was HEAD when it began, whatever is committed
# while it runs.
commit=$(git rev-parse HEAD)
echo "series in $series (HEAD ${commit:0:7}, cpus ${cpus:-all}, load $load)"

load_pid=""
stop_load() { if [ -n "$load_pid" ]; then kill "$load_pid" 2>/dev/null || true; wait "$load_pid" 2>/dev/null || true; fi; }
trap stop_load EXIT
if [ "$load" = 1 ]; then
  if ! command -v stress-ng >/dev/null 2>&1; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq stress-ng >/dev/null
  fi
  # One worker per CPU the runs may use, for as long as the series lasts.
  "${pin[@]}" stress-ng --cpu "$("${pin[@]}" nproc)" --quiet &
  load_pid=$!
fi

status=0
for run in $(seq 1 "$runs"); do
  dir=$series/run-$run
  mkdir -p "$dir"
  git clone -q "$SOURCE" "$dir/main"
  git -C "$dir/main" checkout -q -B main "$commit"
  if [ -d "$SOURCE/../shared" ]; then cp -r "$SOURCE/../shared" "$dir/shared"; chmod -R a-w "$dir/shared"; fi
  began=$(date +%s)
  code=0
  # The run's processor time, its own and that of every process it waited for: what the cores
  # spent on it, whatever the wall clock says.
  (
    cd "$dir/main" && CI=true "${pin[@]}" bash .ci/run </dev/null >"$dir/log.txt" 2>&1
    status=$?
    # Not in a pipeline: a pipeline would ask a subshell, which waited for none of them.
    times >"$dir/cpu.txt"
    exit $status
  ) || code=$?
  took=$(( $(date +%s) - began ))
  cpu=$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } } END { printf "%d", s }' "$dir/cpu.txt" 2>/dev/null || echo "?")
  printf 'run %d: exit %d in %d min %02d s (nproc %s, %s s of processor time)\n' "$run" "$code" \
    $((took / 60)) $((took % 60)) "$("${pin[@]}" nproc)" "$cpu"
  # The stages, each with the time it took up to the next one (a stage that waits for a
  # checking build includes that wait; the "build ready" lines below say how long it was).
  grep -oE '^\[dev\] .* \(([0-9]+) s since the start\)$' "$dir/log.txt" |
    sed -E 's/^\[dev\] (.*) \(([0-9]+) s since the start\)$/\2\t\1/' |
    awk -F'\t' '$2 == "built" { printf "  %5d s  packages and the build\n", $1; at = $1; next }
                 name != "" { printf "  %5d s  %s\n", $1 - at, name }
                 { at = $1; name = $2 }'
  grep -E '^\[dev\] [a-z]+ build ready' "$dir/log.txt" | sed 's/^/  /' || true
  grep -E '[0-9]+ passed, [0-9]+ failed|tests passed|FAILED|Failed  ' "$dir/log.txt" | sed 's/^/  /' | head -20 || true
  cp "$dir/log.txt" "$series/log-$run.txt"
  [ "$keep" = 1 ] || rm -rf "$dir"
  if [ "$code" != 0 ]; then status=1; break; fi
done
exit $status
