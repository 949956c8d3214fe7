#!/usr/bin/env bash
# Builds the core, zelvo-bridge and the core tests under sanitizers and runs them:
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer + LeakSanitizer: the core and shell
#         suites (the tests start the real ffmpeg and the instrumented zelvo-bridge), then the
#         GUI suites, one at a time, on the instrumented app (file origin, Range parsing, bridge
#         routing, drops, the whole page flow)
#   tsan  ThreadSanitizer: the runner, event queue, dispatcher and render queue suites, and the export, preview and
#         estimate suites that exist in tests/core
# The options (halt on the first report, leaks on) live in CMakePresets.json.
#   scripts/sanitizers.sh [asan|tsan|all]      JOBS=N sets the parallelism (default: nproc)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"  # the presets name their folders relative to the source tree
mode="${1:-all}"
jobs="${JOBS:-$(nproc)}"

# ctest names are Suite.Test, or Prefix/Suite.Test/Param for parameterised suites.
tsan_test_regex() {
  local suites=(FfmpegRunner EventQueue Dispatcher RenderQueue StopGroup RenderLimits) file
  for file in tests/core/export_test.cpp tests/core/preview_test.cpp tests/core/estimate_test.cpp; do
    [ -f "$file" ] || continue
    mapfile -t -O "${#suites[@]}" suites < <(grep -ohE '^TEST(_F|_P)?\( *[A-Za-z0-9_]+' "$file" |
      sed -E 's/.*\( *//' | sort -u)
  done
  local IFS='|'
  echo "(^|/)(${suites[*]})\\."
}

run_preset() {
  local preset="$1"
  shift
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests"
  ctest --preset "$preset" -j "$jobs" "$@"
}

run_asan() {
  run_preset asan -LE gui
  # One at a time: each drives its own app under Xvfb, and they look for it by its path.
  echo "== asan: GUI tests"
  ctest --preset asan -L gui
}

case "$mode" in
  asan) run_asan ;;
  tsan) run_preset tsan -R "$(tsan_test_regex)" ;;
  all)
    run_asan
    run_preset tsan -R "$(tsan_test_regex)"
    ;;
  *)
    echo "usage: $0 [asan|tsan|all]" >&2
    exit 2
    ;;
esac
