#!/usr/bin/env bash
# Installs what is missing, builds ZELVO GIF and runs every test: the core and shell suites
# (CTest, the GUI ones under Xvfb), the page tests (Vitest) and the install check.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

"$root/scripts/setup-deps.sh" test

build="$root/build-test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_TEST_BUILD=ON
cmake --build "$build" -j "$jobs"

echo "== core and shell tests"
ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE gui
if ctest --test-dir "$build" -N -L gui | grep -q 'Test *#'; then
  echo "== GUI tests (real app under Xvfb)"
  ctest --test-dir "$build" --output-on-failure -L gui
fi

echo "== page tests"
npm ci --prefix "$root/ui" --no-audit --no-fund
npm test --prefix "$root/ui"

for extra in "$root"/tests/packaging/install_test.sh "$root"/scripts/test-extra.d/*.sh; do
  [ -f "$extra" ] || continue
  echo "== $(basename "$extra")"
  bash "$extra" "$build"
done
echo "All test suites passed."
