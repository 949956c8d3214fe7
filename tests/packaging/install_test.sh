#!/usr/bin/env bash
# Installs the project into a scratch root and builds the .deb, then checks
# what a user's system would get: the layout, an ffmpeg that the executables
# find beside themselves (also when started through a link), the desktop
# entry, every icon at its true pixel size, and the package's metadata.
#
#   tests/packaging/install_test.sh [BUILD_DIR]
#
# With BUILD_DIR, that configured tree is (re)built and used; without it, a
# fresh build is configured in a temporary directory.
set -uo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/zelvo-install-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
check() { # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

for tool in cmake cpack dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli od; do
  command -v "$tool" >/dev/null || {
    echo "FAIL: $tool is not installed" >&2
    exit 1
  }
done

# --- build and install -------------------------------------------------------

if [[ $# -ge 1 ]]; then
  build="$(cd "$1" && pwd)"
else
  build="$work/build"
  cmake -S "$source_dir" -B "$build" -DZELVO_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log" >&2
    exit 1
  }
fi
cmake --build "$build" -j"$(nproc)" >"$work/build.log" 2>&1 || {
  tail -50 "$work/build.log" >&2
  exit 1
}

root="$work/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  exit 1
}

appdir_rel="$(sed -n 's/^ZELVO_INSTALL_APPDIR:[A-Z]*=//p' "$build/CMakeCache.txt")"
[[ -n "$appdir_rel" ]] || {
  echo "FAIL: ZELVO_INSTALL_APPDIR missing from $build/CMakeCache.txt" >&2
  exit 1
}
appdir="$root/usr/$appdir_rel"
bundled_ffmpeg="$source_dir/binaries/ffmpeg"

# --- binary helpers (PNG, ICO and ICNS headers) ------------------------------

ascii_at() { tail -c +"$(($2 + 1))" "$1" | head -c "$3"; }
be32_at() { od -An -tu4 --endian=big -j "$2" -N4 "$1" | tr -d ' '; }
le16_at() { od -An -tu2 --endian=little -j "$2" -N2 "$1" | tr -d ' '; }
le32_at() { od -An -tu4 --endian=little -j "$2" -N4 "$1" | tr -d ' '; }
u8_at() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }
png_signature_at() { [[ "$(od -An -tx1 -j "$2" -N8 "$1" | tr -d ' \n')" == 89504e470d0a1a0a ]]; }

# Prints WIDTHxHEIGHT of the PNG starting at byte OFFSET, or nothing.
png_size_at() {
  local file="$1" off="${2:-0}"
  png_signature_at "$file" "$off" && [[ "$(ascii_at "$file" $((off + 12)) 4)" == IHDR ]] || return 1
  echo "$(be32_at "$file" $((off + 16)))x$(be32_at "$file" $((off + 20)))"
}

png_is() { # png_is FILE SIZE
  local got
  got="$(png_size_at "$1")" || {
    echo "  $1 is not a PNG" >&2
    return 1
  }
  [[ "$got" == "$2x$2" ]] || {
    echo "  $1 is $got, expected $2x$2" >&2
    return 1
  }
}

# Every entry must hold a PNG whose IHDR agrees with the directory.
ico_is_valid() {
  local file="$1" count i entry width height off sizes=""
  [[ "$(le16_at "$file" 0)" == 0 && "$(le16_at "$file" 2)" == 1 ]] || return 1
  count="$(le16_at "$file" 4)"
  for ((i = 0; i < count; i++)); do
    entry=$((6 + 16 * i))
    width="$(u8_at "$file" "$entry")"
    height="$(u8_at "$file" $((entry + 1)))"
    ((width == 0)) && width=256
    ((height == 0)) && height=256
    off="$(le32_at "$file" $((entry + 12)))"
    [[ "$(png_size_at "$file" "$off")" == "${width}x${height}" ]] || {
      echo "  $file entry $i: directory says ${width}x${height}, image disagrees" >&2
      return 1
    }
    sizes+=" $width"
  done
  for want in 16 32 48 256; do
    [[ " $sizes " == *" $want "* ]] || {
      echo "  $file lacks a ${want}px image (has:$sizes)" >&2
      return 1
    }
  done
}

# The elements must tile the file exactly, each a PNG of its type's size.
icns_is_valid() {
  local file="$1" total off=8 type len want
  local -A px=([icp4]=16 [icp5]=32 [ic11]=32 [icp6]=64 [ic12]=64 [ic07]=128 [ic08]=256 [ic13]=256 [ic09]=512
    [ic14]=512 [ic10]=1024)
  total="$(stat -c %s "$file")"
  [[ "$(ascii_at "$file" 0 4)" == icns && "$(be32_at "$file" 4)" == "$total" ]] || return 1
  while ((off < total)); do
    type="$(ascii_at "$file" "$off" 4)"
    len="$(be32_at "$file" $((off + 4)))"
    want="${px[$type]:-}"
    [[ -n "$want" && "$(png_size_at "$file" $((off + 8)))" == "${want}x${want}" ]] || {
      echo "  $file element '$type' at $off is not a ${want:-?}px PNG" >&2
      return 1
    }
    off=$((off + len))
  done
  ((off == total))
}

# --- layout and ffmpeg beside the executables --------------------------------

check "zelvo-bridge installed in $appdir_rel" test -x "$appdir/zelvo-bridge" -a -f "$appdir/zelvo-bridge"

if [[ -e "$bundled_ffmpeg" ]]; then
  check "bundled ffmpeg copied beside the executables" cmp -s "$bundled_ffmpeg" "$appdir/ffmpeg"
else
  check "ffmpeg beside the executables links to /usr/bin/ffmpeg" \
    test "$(readlink "$appdir/ffmpeg" 2>/dev/null)" = /usr/bin/ffmpeg
fi
check "installed ffmpeg runs" bash -c "'$appdir/ffmpeg' -version | head -1 | grep -q '^ffmpeg version'"

if [[ -f "$build/CMakeFiles/TargetDirectories.txt" ]] && grep -q '/zelvo-gif\.dir$' "$build/CMakeFiles/TargetDirectories.txt"; then
  check "zelvo-gif installed in $appdir_rel" test -x "$appdir/zelvo-gif" -a -f "$appdir/zelvo-gif"
  check "bin/zelvo-gif is a relative link to it" bash -c "
    target=\$(readlink '$root/usr/bin/zelvo-gif') && [[ \$target != /* ]] &&
    [[ \$(readlink -f '$root/usr/bin/zelvo-gif') == \$(readlink -f '$appdir/zelvo-gif') ]]"
  app_built=1
else
  echo "SKIP: the zelvo-gif target is not part of this build; its installed files are not checked"
  app_built=0
fi

# Started through a link in a directory with no ffmpeg, the bridge must still
# find the one beside its real file: the lookup follows /proc/self/exe.
clip="$work/clip.mp4"
ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v mpeg4 -y "$clip" || fail "could not make a clip"
mkdir -p "$work/elsewhere"
ln -s "$appdir/zelvo-bridge" "$work/elsewhere/zelvo-bridge"
probe_answer="$(printf '{"id":1,"cmd":"probe_video","args":{"path":"%s"}}\n' "$clip" |
  timeout 60 "$work/elsewhere/zelvo-bridge" 2>&1)"
if grep -q '"ok"' <<<"$probe_answer" && grep -Eq '"width": ?64' <<<"$probe_answer"; then
  pass "bridge started through a link finds ffmpeg beside its real file"
else
  fail "bridge started through a link finds ffmpeg beside its real file; it answered: ${probe_answer:0:600}"
fi

# --- desktop entry and icons -------------------------------------------------

desktop="$root/usr/share/applications/com.zelvo.gif.desktop"
check "desktop entry validates" desktop-file-validate "$desktop"
exec_name="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")"
icon_name="$(sed -n 's/^Icon=//p' "$desktop")"
if ((app_built)); then
  check "desktop Exec '$exec_name' is installed in bin/" test -L "$root/usr/bin/$exec_name"
fi
check "desktop Icon '$icon_name' is the installed icon name" test "$icon_name" = com.zelvo.gif
check "desktop Exec takes the files to open" grep -qx 'Exec=zelvo-gif %F' "$desktop"

# "Open with" offers the app for every file the page accepts: each accepted extension's type,
# as the system's MIME database names it, is declared.
declared="$(sed -n 's/^MimeType=//p' "$desktop" | tr ';' '\n')"
mapfile -t extensions < <(sed -n '/^export const acceptedExtensions/,/];/p' "$source_dir/ui/intake.js" |
  grep -o '"[a-z0-9]*"' | tr -d '"')
check "the page's accepted extensions were read" test "${#extensions[@]}" -gt 0
for extension in "${extensions[@]}"; do
  types="$(sed -n "s/^[0-9]*:\([^:]*\):\*\.$extension\$/\1/p" /usr/share/mime/globs2 | grep -v '^text/')"
  [[ -n "$types" ]] || continue # a type this system's database does not know yet (e.g. APNG)
  check "desktop MimeType declares the type of .$extension ($(tr '\n' ' ' <<<"$types"))" \
    grep -qxFf <(echo "$types") <<<"$declared"
done

metainfo="$root/usr/share/metainfo/com.zelvo.gif.metainfo.xml"
check "AppStream metainfo validates" appstreamcli validate --no-net "$metainfo"
check "AppStream metainfo launches the installed desktop entry" \
  grep -qF '<launchable type="desktop-id">com.zelvo.gif.desktop</launchable>' "$metainfo"
check "AppStream metainfo has a French summary and description" \
  test "$(grep -c 'xml:lang="fr"' "$metainfo")" -ge 2

hicolor="$root/usr/share/icons/hicolor"
for size in 16 32 48 64 128 256 512; do
  check "hicolor ${size}x${size} icon is ${size}px" png_is "$hicolor/${size}x${size}/apps/com.zelvo.gif.png" "$size"
done
check "scalable icon installed" grep -q '<svg' "$hicolor/scalable/apps/com.zelvo.gif.svg"

for case in "32x32.png 32" "128x128.png 128" "128x128@2x.png 256"; do
  read -r name size <<<"$case"
  check "icons/$name is ${size}px" png_is "$source_dir/icons/$name" "$size"
done
check "icons/icon.ico holds consistent PNG images" ico_is_valid "$source_dir/icons/icon.ico"
check "icons/icon.icns holds consistent PNG elements" icns_is_valid "$source_dir/icons/icon.icns"

# --- the .deb ----------------------------------------------------------------

if ! (cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB"
else
  deb="$(ls "$work"/deb/*.deb)"
  check "package name" test "$(dpkg-deb -f "$deb" Package)" = zelvo-gif
  check "package version" test "$(dpkg-deb -f "$deb" Version)" = 0.1.0
  check "package section" test "$(dpkg-deb -f "$deb" Section)" = video
  check "package has a maintainer and description" test -n "$(dpkg-deb -f "$deb" Maintainer)" -a \
    -n "$(dpkg-deb -f "$deb" Description)"

  depends="$(dpkg-deb -f "$deb" Depends)"
  # Package names only, one per line, versions and alternatives dropped.
  depends_names() { tr ',|' '\n' | sed 's/(.*//; s/[[:space:]]//g' | sed '/^$/d' | sort -u; }
  wanted=(libre2-9 libfmt9 libimagequant0 libgif7 gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav)
  [[ -e "$bundled_ffmpeg" ]] || wanted+=(ffmpeg)
  ((app_built)) && wanted+=(libwebkit2gtk-4.1-0 libgtk-3-0 libsoup-3.0-0 libbrotli1)
  for name in "${wanted[@]}"; do
    check "Depends names $name" grep -qx "$name" <(depends_names <<<"$depends")
  done

  listing="$(dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')"
  expected=(
    "./usr/$appdir_rel/zelvo-bridge"
    "./usr/share/applications/com.zelvo.gif.desktop"
    "./usr/share/metainfo/com.zelvo.gif.metainfo.xml"
    "./usr/share/icons/hicolor/scalable/apps/com.zelvo.gif.svg"
    "./usr/share/doc/zelvo-gif/copyright"
  )
  for size in 16 32 48 64 128 256 512; do
    expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/com.zelvo.gif.png")
  done
  if [[ -e "$bundled_ffmpeg" ]]; then
    expected+=("./usr/$appdir_rel/ffmpeg")
  else
    expected+=("./usr/$appdir_rel/ffmpeg -> /usr/bin/ffmpeg")
  fi
  if ((app_built)); then
    expected+=("./usr/$appdir_rel/zelvo-gif" "./usr/bin/zelvo-gif -> $(readlink "$root/usr/bin/zelvo-gif")")
  fi
  for entry in "${expected[@]}"; do
    check "package lists $entry" grep -qxF "$entry" <<<"$listing"
  done

  # Every shared library the shipped executables link must come from a package
  # the .deb depends on, or it installs but does not start.
  mkdir -p "$work/extract" "$work/shlibs/debian"
  dpkg-deb -x "$deb" "$work/extract"
  touch "$work/shlibs/debian/control"
  mapfile -t elves < <(find "$work/extract" -type f -perm -u+x -exec sh -c 'head -c4 "$1" | grep -q ELF' _ {} \; -print)
  if ((${#elves[@]})); then
    shlibs="$(cd "$work/shlibs" && dpkg-shlibdeps -O "${elves[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
    missing="$(comm -23 <(depends_names <<<"$shlibs") <(depends_names <<<"$depends") | tr '\n' ' ')"
    check "Depends covers the linked libraries (missing: ${missing:-none})" test -z "$missing"
  else
    fail "the package ships no executable"
  fi
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all install checks passed"
