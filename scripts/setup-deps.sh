#!/usr/bin/env bash
# Installs the Debian 12 packages ZELVO GIF needs, for running ("run") or for building and
# running every test ("test"). As root it uses apt-get; otherwise it prints the exact line.
set -euo pipefail

profile="${1:-run}"

run_packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libasio-dev nlohmann-json3-dev libre2-dev libfmt-dev libbrotli-dev zlib1g-dev
  libimagequant-dev libgif-dev esbuild
  ffmpeg gstreamer1.0-plugins-good gstreamer1.0-libav
)
test_packages=(
  libgtest-dev libgmock-dev googletest
  webkit2gtk-driver xvfb xauth dbus dbus-x11 valgrind
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev locales
  desktop-file-utils appstream shared-mime-info file libx11-dev libxtst-dev python3
  python3-pyatspi at-spi2-core xclip
)

wanted=("${run_packages[@]}")
if [ "$profile" = "test" ]; then
  wanted+=("${test_packages[@]}")
  # The page tests need Node and npm; any recent Node will do, so keep one that is there.
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    wanted+=(nodejs npm)
  fi
fi

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done

[ ${#missing[@]} -eq 0 ] && exit 0

line="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get update && sudo $line" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends ${missing[*]}
