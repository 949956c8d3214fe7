#!/usr/bin/env bash
# Builds the core, zelvo-bridge and the core tests under sanitizers and runs them:
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer + LeakSanitizer: the core and shell
#         suites (the tests start the real ffmpeg and the instrumented zelvo-bridge), then the
#         GUI suites, one at a time, on the instrumented app (file origin, Range parsing, bridge
#         routing, drops, the whole page flow)
#   tsan  ThreadSanitizer: the suites labelled tsan (the runner, event queue, dispatcher, render
#         queue and render limits, export, preview and estimate); the label is set where the
#         tests are registered (tests/*/CMakeLists.txt), and the tsan test preset selects it
# The options (halt on the first report, leaks on) live in CMakePresets.json.
#   scripts/sanitizers.sh [asan|tsan|all]      JOBS=N sets the parallelism (default: nproc)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"  # the presets name their folders relative to the source tree
mode="${1:-all}"
jobs="${JOBS:-$(nproc)}"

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
  tsan) run_preset tsan ;;
  all)
    run_asan
    run_preset tsan
    ;;
  *)
    echo "usage: $0 [asan|tsan|all]" >&2
    exit 2
    ;;
esac
