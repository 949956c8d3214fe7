#!/usr/bin/env bash
# CI: the core suite under ASan+UBSan+LSan and the concurrency suites under TSan, each in its
# own build folder (build-asan, build-tsan): about 8 minutes on two cores, builds included.
set -euo pipefail
exec "$(cd "$(dirname "$0")/../.." && pwd)/scripts/sanitizers.sh" all
