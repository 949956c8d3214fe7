#!/usr/bin/env bash
# Core benchmarks: zelvo-bridge against the raw ffmpeg commands, in one run.
# Usage: bench/core/run.sh [build-dir] [repetitions] [--only-burst]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
exec python3 "$here/bench.py" --bridge "$build/zelvo-bridge" --reps "${2:-5}" ${3:+"$3"}
