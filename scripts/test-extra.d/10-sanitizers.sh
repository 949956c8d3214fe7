#!/usr/bin/env bash
# CI: the core and shell suites and the GUI end-to-end tests under ASan+UBSan+LSan, and the
# concurrency suites under TSan, each in its own build folder (build-asan, build-tsan).
set -euo pipefail
exec "$(cd "$(dirname "$0")/../.." && pwd)/scripts/sanitizers.sh" all
