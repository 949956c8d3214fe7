#!/usr/bin/env bash
# Installs what is missing, builds ZELVO GIF and launches it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup-deps.sh" run
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_BUILD_TESTS=OFF
cmake --build "$root/build"
exec "$root/build/zelvo-gif"
