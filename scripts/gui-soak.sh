#!/usr/bin/env bash
# Runs a GUI suite of the real app over and over under AddressSanitizer + UBSan, to catch the
# faults that show once in many runs (a reply racing the page, a crash while idle). Run by hand,
# never in CI: a round of the page flow takes one to three minutes.
#   scripts/gui-soak.sh [ROUNDS] [SUITE]   ROUNDS defaults to 20, SUITE to tests/e2e/page_flow.test.mjs
#   JOBS=N       build parallelism (default 6); NO_BUILD=1 uses build-asan as it is
#   LOG_DIR=DIR  where the logs of failed rounds stay (default: a new folder under /tmp)
# A round is clean when the suite passes and its output holds no sanitizer report and no crash.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"  # the preset names its folder relative to the source tree
rounds="${1:-20}"
suite="${2:-tests/e2e/page_flow.test.mjs}"
logs="${LOG_DIR:-$(mktemp -d /tmp/zelvo-gui-soak-XXXXXX)}"
mkdir -p "$logs"

if [ -z "${NO_BUILD:-}" ]; then
  cmake --preset asan >/dev/null
  cmake --build build-asan -j "${JOBS:-6}" --target zelvo-gif
fi
app="$root/build-asan/zelvo-gif"
[ -x "$app" ] || { echo "no instrumented app at $app" >&2; exit 2; }
# The suite as it is now, beside its helpers: a checkout that moves on meanwhile leaves the
# rounds testing the app that was built.
cp -r "$(dirname "$suite")" "$logs/suite"
suite="$logs/suite/$(basename "$suite")"

# The options of the asan test preset (CMakePresets.json): halt on the first report, leaks on.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:suppressions=$root/scripts/sanitizers/ubsan.supp"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp"
export ZELVO_APP="$app"
export ZELVO_SCREENSHOTS="$logs/screenshots"

report='ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|Segmentation fault|SIGSEGV|SIGABRT|core dumped'
clean=0
for round in $(seq 1 "$rounds"); do
  log="$logs/round-$round.log"
  started=$SECONDS
  status=0
  dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1200x24" \
    node --test --test-reporter=spec "$suite" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ] && ! grep -Eq "$report" "$log"; then
    clean=$((clean + 1))
    rm -f "$log"
    verdict=clean
  else
    verdict="FAILED (exit $status), log kept: $log"
  fi
  echo "round $round/$rounds: $verdict in $((SECONDS - started)) s; clean so far: $clean"
done
echo "clean rounds: $clean of $rounds (logs of the others in $logs)"
[ "$clean" -eq "$rounds" ]
