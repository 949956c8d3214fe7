#!/usr/bin/env bash
# The second toolchain: every source of the core and of zelvo-bridge, and every header of
# src/wire and src/compat, compiled by clang 16 against libc++ 16 (syntax and types only:
# Debian's RE2 and fmt are built against libstdc++, so the core is not linked). Then the checks
# of src/compat's fallbacks, which need nothing but the standard library, linked and run there,
# under a French locale.
#   scripts/libcxx-check.sh [jobs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${1:-$(nproc)}"
compiler=clang++-16

flags=(-std=c++2b -stdlib=libc++ -fsyntax-only -Wall -Wextra -I"$root/src"
       -Werror -Wno-pragma-once-outside-header -DASIO_STANDALONE -DASIO_NO_DEPRECATED)
# shellcheck disable=SC2207
flags+=($(pkg-config --cflags re2 fmt imagequant))

sources=()
while read -r source; do
  sources+=("$root/src/core/$source")
done < <(sed -n '/^set(ZELVO_CORE_SOURCES/,/^)/{s/^ *\([^ )]*\.cpp\)$/\1/p}' "$root/src/core/sources.cmake")
sources+=("$root"/src/tools/*.cpp)
for header in "$root"/src/wire/*.hpp "$root"/src/compat/*.hpp; do
  sources+=("$header")
done
[ ${#sources[@]} -gt 40 ] || { echo "libcxx-check: the source list reads short" >&2; exit 1; }

check() {
  local source="$1"
  shift
  case "$source" in
    *.hpp) "$compiler" "$@" -x c++ "$source" ;;
    *) "$compiler" "$@" "$source" ;;
  esac
}
export -f check
export compiler
printf '%s\0' "${sources[@]}" |
  xargs -0 -P "$jobs" -I{} bash -c 'check "$0" "$@" 2>&1 || { echo "FAILED: $0"; exit 1; }' {} "${flags[@]}" \
  > "${TMPDIR:-/tmp}/libcxx-check.$$.log" || {
  grep -B2 -A3 "error\|FAILED" "${TMPDIR:-/tmp}/libcxx-check.$$.log" >&2 || true
  rm -f "${TMPDIR:-/tmp}/libcxx-check.$$.log"
  echo "libcxx-check: some sources do not compile with $compiler and libc++" >&2
  exit 1
}
rm -f "${TMPDIR:-/tmp}/libcxx-check.$$.log"
echo "libcxx-check: ${#sources[@]} sources compile with $compiler and libc++"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$compiler" -std=c++2b -stdlib=libc++ -Wall -Wextra -Werror -pthread -I"$root/src" \
  "$root/tests/compat/fallbacks_test.cpp" -o "$work/fallbacks_test"
# The fallback for from_chars must not read a comma where ffmpeg writes a point.
if ! locale -a 2>/dev/null | grep -qi '^fr_FR\.utf-\?8$'; then
  localedef -i fr_FR -f UTF-8 "$work/fr_FR.UTF-8"
  export LOCPATH="$work"
fi
"$work/fallbacks_test"
