#!/usr/bin/env bash
# Clean-machine check: proves that the README's test command installs everything it needs.
# Builds a fresh Debian 12 root with debootstrap, clones the committed main branch into it
# and runs ./scripts/test.sh there under chroot. Not part of CI; run it as root.
#
#   scripts/clean-machine-check.sh [--fresh] [--variant=default|minbase] [--ref=REF] [--keep]
#                                  [--with-packages="PKG..."]
#
#   --fresh            debootstrap again instead of reusing the cached base root
#   --variant=NAME     "default" (required + important packages, like a real install; the
#                      default) or "minbase" (required packages and apt only)
#   --ref=REF          commit or branch of the repository to test (default: main)
#   --keep             leave the root in place afterwards, for a look inside
#   --with-packages=.. to try a fix of the set-up: installs these Debian packages in the root
#                      before the test command; a pass then is no clean pass (exit status 3)
#
# Environment: ZELVO_CLEAN_CACHE (base root tarballs, default /var/cache/zelvo-clean-root),
# ZELVO_CLEAN_WORKDIR (where the root is unpacked, default /var/tmp),
# ZELVO_CLEAN_MIRROR (Debian mirror, default: the one this machine's apt uses).
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
suite=bookworm
variant=default
ref=main
fresh=0
keep=0
with_packages=""
cache_dir="${ZELVO_CLEAN_CACHE:-/var/cache/zelvo-clean-root}"
work_parent="${ZELVO_CLEAN_WORKDIR:-/var/tmp}"
test_command="./scripts/test.sh"
guest_repo=/root/zelvo-gif

for arg in "$@"; do
  case "$arg" in
    --fresh) fresh=1 ;;
    --keep) keep=1 ;;
    --variant=default | --variant=minbase) variant="${arg#--variant=}" ;;
    --ref=?*) ref="${arg#--ref=}" ;;
    --with-packages=*) with_packages="${arg#--with-packages=}" ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "unknown option: $arg (see --help)" >&2
      exit 2
      ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "The clean-machine check needs root (debootstrap, mount, chroot)." >&2
  exit 2
fi

# --- timing -----------------------------------------------------------------------------

check_start=$(date +%s)
phase_names=()
phase_seconds=()
phase_name=""
phase_start=0

format_seconds() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

end_phase() {
  [ -n "$phase_name" ] || return 0
  local took=$(($(date +%s) - phase_start))
  phase_names+=("$phase_name")
  phase_seconds+=("$took")
  echo "== phase '$phase_name' took $(format_seconds "$took")"
  phase_name=""
}

begin_phase() {
  end_phase
  phase_name="$1"
  phase_start=$(date +%s)
  echo
  echo "== phase '$phase_name' ($(date -u +%H:%M:%SZ))"
}

print_summary() {
  local result="$1" i
  echo
  echo "== clean-machine check summary"
  for i in "${!phase_names[@]}"; do
    printf '   %-22s %s\n' "${phase_names[$i]}" "$(format_seconds "${phase_seconds[$i]}")"
  done
  printf '   %-22s %s\n' "total" "$(format_seconds $(($(date +%s) - check_start)))"
  echo "== result: $result"
}

# --- mounts and clean-up ----------------------------------------------------------------

root=""
mounted=()
result="FAILED (set-up of the check)"

mount_in_root() { # mount_in_root TARGET MOUNT-ARGS...
  local target="$root$1"
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}

mounts_under_root() {
  [ -n "$root" ] || return 0
  awk -v prefix="$root/" '$2 == substr(prefix, 1, length(prefix) - 1) || index($2, prefix) == 1 { print $2 }' \
    /proc/self/mounts
}

# Daemons started by package scripts or tests inside the root would keep the mounts busy.
stop_processes_in_root() {
  local pid link
  for pid in /proc/[0-9]*; do
    pid="${pid#/proc/}"
    link="$(readlink "/proc/$pid/root" 2>/dev/null)" || continue
    if [ "$link" = "$root" ]; then
      echo "stopping process $pid left in the root: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
      kill -TERM "$pid" 2>/dev/null || true
    fi
  done
  sleep 1
  for pid in /proc/[0-9]*; do
    pid="${pid#/proc/}"
    link="$(readlink "/proc/$pid/root" 2>/dev/null)" || continue
    if [ "$link" = "$root" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
}

unmount_all() {
  local i
  [ -n "$root" ] || return 0
  stop_processes_in_root
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}" 2>/dev/null ||
      echo "warning: could not unmount ${mounted[$i]}" >&2
  done
  mounted=()
  # debootstrap itself may leave its own mounts behind when it fails half-way.
  local left
  while read -r left; do
    [ -n "$left" ] && { umount "$left" 2>/dev/null || umount -l "$left" 2>/dev/null || true; }
  done < <(mounts_under_root | sort -r)
}

on_exit() {
  local status=$?
  set +e
  trap - EXIT INT TERM
  begin_phase "clean-up"
  unmount_all
  if [ -n "$root" ] && [ -d "$root" ]; then
    if [ -n "$(mounts_under_root)" ]; then
      echo "warning: mounts left under $root, not removing it:" >&2
      mounts_under_root >&2
    elif [ "$keep" -eq 1 ]; then
      echo "root kept at $root"
    else
      rm -rf --one-file-system "$root"
    fi
  fi
  end_phase
  [ "$status" -ne 0 ] && [ "$result" = "PASSED" ] && result="FAILED (clean-up)"
  print_summary "$result"
  exit "$status"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- the Debian mirror this machine uses ------------------------------------------------

# Prints "URI SUITE COMPONENTS..." for every Debian 12 entry of this machine's apt sources,
# one-line (.list) and deb822 (.sources) alike; third-party repositories are left out.
host_debian_sources() {
  local file
  {
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$file" ] || continue
      sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$file" | awk '$1 == "deb" && NF >= 4 { $1 = ""; print }'
    done
    for file in /etc/apt/sources.list.d/*.sources; do
      [ -f "$file" ] || continue
      awk '
        function flush(  u, s, nu, ns, i, j) {
          if (types ~ /(^| )deb( |$)/ && enabled != "no") {
            nu = split(uris, u, " "); ns = split(suites, s, " ")
            for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++) print u[i], s[j], comps
          }
          types = uris = suites = comps = ""; enabled = "yes"
        }
        BEGIN { enabled = "yes" }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        {
          key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
          if (key == "types") types = $0
          else if (key == "uris") uris = $0
          else if (key == "suites") suites = $0
          else if (key == "components") comps = $0
          else if (key == "enabled") enabled = tolower($0)
        }
        END { flush() }' "$file"
    done
  } | awk -v suite="$suite" '$2 == suite || $2 == suite "-updates" || $2 == suite "-security" {
        $1 = $1; print }' | sort -u
}

# --- phases -----------------------------------------------------------------------------

begin_phase "host preparation"
if ! command -v debootstrap >/dev/null 2>&1; then
  echo "Installing debootstrap on this machine (for the check only)"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap ||
    { DEBIAN_FRONTEND=noninteractive apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap; }
fi
command -v git >/dev/null 2>&1 || { echo "git is needed on this machine to clone the repository" >&2; exit 2; }

sources="$(host_debian_sources)"
mirror="${ZELVO_CLEAN_MIRROR:-$(awk -v suite="$suite" '$2 == suite { print $1; exit }' <<<"$sources")}"
if [ -z "$mirror" ]; then
  echo "No Debian $suite entry in this machine's apt sources; set ZELVO_CLEAN_MIRROR." >&2
  exit 2
fi
[ -n "$sources" ] || sources="$mirror $suite main"
arch="$(dpkg --print-architecture)"
commit="$(git -C "$repo" rev-parse --verify "$ref^{commit}")"
echo "mirror:  $mirror"
echo "variant: $variant ($arch)"
echo "commit:  $commit ($ref) $(git -C "$repo" log -1 --format=%s "$commit")"

mkdir -p "$cache_dir" "$work_parent"
tarball="$cache_dir/$suite-$variant-$arch.tar.gz"
tarball_mirror="$tarball.mirror"
if [ -f "$tarball" ] && [ "$(cat "$tarball_mirror" 2>/dev/null)" != "$mirror" ]; then
  echo "cached base root came from another mirror; making a fresh one"
  fresh=1
fi
root="$(mktemp -d "$work_parent/zelvo-clean-root.XXXXXX")"
chmod 755 "$root"

if [ "$fresh" -eq 1 ] || [ ! -f "$tarball" ]; then
  begin_phase "debootstrap"
  variant_args=()
  [ "$variant" = "minbase" ] && variant_args=(--variant=minbase)
  debootstrap --arch="$arch" "${variant_args[@]}" "$suite" "$root" "$mirror"
  unmount_all
  begin_phase "cache base root"
  tar --numeric-owner -C "$root" -czpf "$tarball.partial" .
  mv -f "$tarball.partial" "$tarball"
  echo "$mirror" >"$tarball_mirror"
  echo "cached as $tarball ($(du -h "$tarball" | cut -f1))"
else
  begin_phase "unpack cached root"
  echo "from $tarball ($(date -u -r "$tarball" +%Y-%m-%dT%H:%MZ); --fresh to make a new one)"
  tar --numeric-owner -C "$root" -xzpf "$tarball"
fi

begin_phase "configure root"
# What an installed Debian 12 machine has and a bare debootstrap root lacks: the full
# sources (updates and security too), a name server, a machine id and a host name.
awk '{ printf "deb %s", $1; for (i = 2; i <= NF; i++) printf " %s", $i; print "" }' \
  <<<"$sources" >"$root/etc/apt/sources.list"
echo "sources.list:"
sed 's/^/  /' "$root/etc/apt/sources.list"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
echo zelvo-clean >"$root/etc/hostname"
grep -q zelvo-clean "$root/etc/hosts" 2>/dev/null ||
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tzelvo-clean\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
    >>"$root/etc/hosts"
if [ ! -s "$root/etc/machine-id" ] || grep -qx uninitialized "$root/etc/machine-id"; then
  if [ -x "$root/usr/bin/systemd-machine-id-setup" ]; then
    rm -f "$root/etc/machine-id"
    chroot "$root" /usr/bin/systemd-machine-id-setup
  elif [ -x "$root/usr/bin/dbus-uuidgen" ]; then
    chroot "$root" /usr/bin/dbus-uuidgen --ensure=/etc/machine-id
  else
    tr -d '-' </proc/sys/kernel/random/uuid >"$root/etc/machine-id"
  fi
fi
echo "machine-id: $(cat "$root/etc/machine-id")"
# Where this machine reaches the network through a TLS-inspecting proxy, its local CAs go
# in as on the host; ca-certificates picks them up when the set-up installs it, and Node is
# told directly, as it may not read the system store.
local_cas=(/usr/local/share/ca-certificates/*.crt)
guest_ca_bundle=""
if [ -f "${local_cas[0]}" ]; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp "${local_cas[@]}" "$root/usr/local/share/ca-certificates/"
  guest_ca_bundle=/usr/local/share/zelvo-clean-local-cas.pem
  cat "${local_cas[@]}" >"$root$guest_ca_bundle"
  echo "local CAs: ${local_cas[*]##*/}"
fi
# A chroot has no init: package scripts must not start daemons that outlive the check.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

begin_phase "clone repository"
# A clone of the committed tree only: untracked and uncommitted files stay outside.
git clone --quiet --no-local --no-checkout "$repo" "$root$guest_repo"
git -C "$root$guest_repo" checkout --quiet --detach "$commit"
git -C "$root$guest_repo" log -1 --format='cloned %H %s'

begin_phase "mount"
mount_in_root /proc -t proc proc
mount_in_root /sys -t sysfs sysfs || mount_in_root /sys --bind /sys
mount_in_root /dev --bind /dev
mount_in_root /dev/pts --bind /dev/pts
mount_in_root /dev/shm -t tmpfs shm -o mode=1777,nosuid,nodev
mount_in_root /run -t tmpfs run -o mode=755,nosuid,nodev
mkdir -p "$root/run/lock" "$root/run/user" && chmod 1777 "$root/run/lock"
mountpoint -q "$root/tmp" || chmod 1777 "$root/tmp"
printf '   %s\n' "${mounted[@]#"$root"}"

if [ -n "$with_packages" ]; then
  begin_phase "extra packages"
  echo "NOT a clean machine from here on: installing $with_packages by hand"
  # shellcheck disable=SC2086
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    /bin/sh -c "apt-get update -q && apt-get install -y -q --no-install-recommends $with_packages" </dev/null
fi

begin_phase "test command"
echo "running '$test_command' in $guest_repo as root inside the root"
result="FAILED (test command)"
guest_env=(HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb LANG=C.UTF-8
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
[ -z "$guest_ca_bundle" ] || guest_env+=("NODE_EXTRA_CA_CERTS=$guest_ca_bundle")
for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  [ -n "${!name:-}" ] && guest_env+=("$name=${!name}")
done
set +e
chroot "$root" /usr/bin/env -i "${guest_env[@]}" /bin/bash -c "cd '$guest_repo' && $test_command" </dev/null
test_status=$?
set -e
echo "test command exited with status $test_status"
if [ "$test_status" -eq 0 ] && [ -n "$with_packages" ]; then
  result="PASSED only with packages added by hand: $with_packages"
  exit 3
elif [ "$test_status" -eq 0 ]; then
  result="PASSED"
else
  result="FAILED (test command exited with status $test_status)"
fi
[ "$test_status" -eq 0 ]
