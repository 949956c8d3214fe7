#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz and runs each for SECONDS
# (default 30), seeded with fuzz/corpus/<target>. Fails when any target finds a crash, a leak
# or a hang; the input that did it is kept in build-fuzz/artifacts/<target>/ (FUZZ_BUILD moves it).
#   scripts/fuzz.sh [-p] [SECONDS] [TARGET...]    -p runs the targets side by side
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"

parallel=0
if [ "${1:-}" = "-p" ]; then parallel=1; shift; fi
seconds="${1:-30}"
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(video_description export_options line_cutter byte_range ffmpeg_path)

# libstdc++ 12's <expected> needs clang 16; Debian 12's default clang is 14.
cxx="${FUZZ_CXX:-clang++-16}"
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found (Debian packages: clang-16 libclang-rt-16-dev)" >&2
  exit 1
fi

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" -j "$(nproc)"

declare -A max_len=([video_description]=16384 [export_options]=4096 [line_cutter]=4096
  [byte_range]=256 [ffmpeg_path]=1024)

run_target() {
  local target="$1"
  local work="$build/corpus/$target" artifacts="$build/artifacts/$target/"
  mkdir -p "$work" "$artifacts"
  # New inputs go to the scratch corpus (first directory); the committed seeds stay as they are.
  "$build/fuzz_$target" "$work" "$root/fuzz/corpus/$target" \
    -dict="$root/fuzz/$target.dict" -max_len="${max_len[$target]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts" -print_final_stats=1 \
    >"$build/$target.log" 2>&1
}

summary() {
  local target="$1" status="$2" log="$build/$1.log"
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz $target: ${runs:-?} runs in ${seconds}s, no crash"
  else
    echo "fuzz $target: FAILED (exit $status) after ${runs:-?} runs; log $log" >&2
    grep -E "^==[0-9]+==|SUMMARY|runtime error|Test unit written" "$log" | head -20 >&2 || true
  fi
}

failed=0
record() {
  summary "$1" "$2" || true
  [ "$2" -eq 0 ] || failed=1
}
if [ "$parallel" -eq 1 ]; then
  declare -A pids
  for target in "${targets[@]}"; do
    run_target "$target" &
    pids[$target]=$!
  done
  for target in "${targets[@]}"; do
    status=0
    wait "${pids[$target]}" || status=$?
    record "$target" "$status"
  done
else
  for target in "${targets[@]}"; do
    status=0
    run_target "$target" || status=$?
    record "$target" "$status"
  done
fi
exit "$failed"
