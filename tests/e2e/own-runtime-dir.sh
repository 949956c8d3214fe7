#!/bin/sh
# Runs a command with a runtime directory of its own. The accessibility bus puts its socket
# there (else in ~/.cache, shared): GUI tests running side by side must each keep theirs.
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-runtime-XXXXXX")
trap 'rm -rf "$dir"' EXIT
XDG_RUNTIME_DIR=$dir "$@"
