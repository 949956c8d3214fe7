#!/usr/bin/env bash
# Installs what is missing, builds ZELVO GIF and runs every test, stage by stage:
#   0. the second toolchain: the core compiled by clang 16 against libc++ 16
#   1. the unit, core, bridge and shell suites (CTest)
#   2. the GUI suites: the real app under WebKitWebDriver and Xvfb
#   3. the page tests (Vitest)
#   4. the install check: install into a staging root, build the .deb
#   5. the sanitizer builds: every suite under ASan+UBSan+LSan, the tsan-labelled ones under TSan
#   6. each libFuzzer target for 30 seconds from its seeds
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

"$root/scripts/setup-deps.sh" test

echo "== second toolchain (clang 16, libc++ 16)"
"$root/scripts/libcxx-check.sh" "$jobs"

build="$root/build-test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_TEST_BUILD=ON
cmake --build "$build" -j "$jobs"

echo "== unit, core, bridge and shell tests"
ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE gui

echo "== GUI tests (real app under Xvfb)"
ctest --test-dir "$build" --output-on-failure -L gui

echo "== page tests"
npm ci --prefix "$root/ui" --no-audit --no-fund
npm test --prefix "$root/ui"

echo "== install check"
bash "$root/tests/packaging/install_test.sh" "$build"

echo "== sanitizers"
"$root/scripts/sanitizers.sh" all

echo "== fuzz"
"$root/scripts/fuzz.sh" 30

echo "All test suites passed."
