#!/usr/bin/env bash
# CI: each libFuzzer target of fuzz/ for 30 seconds from its seed corpus; fails on a crash.
set -euo pipefail
exec "$(cd "$(dirname "$0")/../.." && pwd)/scripts/fuzz.sh" 30
