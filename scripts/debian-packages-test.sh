#!/usr/bin/env bash
# Builds the Debian packages (scripts/debian-packages.sh) and tries them on a bare Debian 12: a
# minbase bookworm chroot, its tarball cached in /tmp, installs them with apt, which pulls their
# dependencies. Then, as ordinary users of the group qevopay, it builds examples/c-cashier against
# the installed -dev package (CMake and pkg-config) and pays with both builds against the
# installed simulator on 127.0.0.1, so that two users append to the same day file, which a user
# outside the group cannot read. The folder lost comes back from the package's tmpfiles.d entry.
# Last the packages are removed (the log stays) and purged (the log goes) while a member still
# writes; an owner and mode registered with dpkg-statoverride (names or numeric ids) are applied
# by a new install, every configure and every boot's tmpfiles.d run, and purge removes a link at
# the folder's place and only that. Needs root for chroot and its mounts; the mirror is the one this machine's apt uses.
#
#   scripts/debian-packages-test.sh [--arch ARCH]
#
# --arch tries the packages of another architecture (arm64), cross-built into build-deb-ARCH/
# (scripts/debian-packages.sh --host-arch), in a chroot of that architecture, whose programs run
# under qemu-user through binfmt_misc (scripts/arm64.sh setup). Each architecture has a cached
# root.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
started=$SECONDS
arch=$(dpkg --print-architecture)
foreign=()
case ${1:-} in
--arch)
  [ "${2:?"usage: $0 [--arch ARCH]"}" = "$arch" ] || foreign=(--foreign)
  arch=$2
  ;;
"") ;;
*)
  echo "usage: $0 [--arch ARCH]" >&2
  exit 2
  ;;
esac

[ "$(id -u)" -eq 0 ] || {
  echo "$0: needs root (chroot and mounts)" >&2
  exit 1
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

out=build-deb
[ "${#foreign[@]}" -eq 0 ] || out=build-deb-$arch
out=${QEVOPAY_DEB_DIR:-$out}
mkdir -p "$out"
out=$(cd "$out" && pwd)
echo "--- building the $arch packages (log: $out/build.log)"
if ! QEVOPAY_DEB_DIR=$out bash scripts/debian-packages.sh --host-arch "$arch" \
  >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log"
  fail "the packages did not build"
fi
grep -E '^[EW]: ' "$out/build.log" || echo "lintian: no errors, no warnings"
version=$(project_version)
debs=()
for package in libqevopay1 libqevopay-dev qevopay-tools; do
  deb=("$out/${package}_${version}"_*.deb)
  [ -f "${deb[0]}" ] || fail "no package $package"
  debs+=("${deb[0]}")
done

# Unmounts what was mounted and deletes the chroot, on every way out.
root=""
gateway_pid=""
writer_pids=()
cleanup() {
  local pid
  for pid in "$gateway_pid" "${writer_pids[@]}"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -n "$root" ] || return 0
  local point mounted=""
  for point in var/cache/apt/archives proc sys dev; do
    umount -R "$root/$point" 2>/dev/null || true
    mountpoint -q "$root/$point" && mounted=yes
  done
  [ -n "$mounted" ] || rm -rf --one-file-system "$root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The mirror of the suite bookworm in this machine's apt sources (deb822 or one-line form).
bookworm_mirror() {
  local mirror
  shopt -s nullglob
  mirror=$(awk '
    FNR == 1 && found && uri != "" { print uri; done = 1; exit }
    FNR == 1 { uri = ""; found = 0 }
    /^URIs:/ { uri = $2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") found = 1 }
    /^[[:space:]]*$/ { if (found && uri != "") { print uri; done = 1; exit } uri = ""; found = 0 }
    END { if (!done && found && uri != "") print uri }' /etc/apt/sources.list.d/*.sources /dev/null)
  if [ -z "$mirror" ]; then
    mirror=$(awk '$1 == "deb" {
      sub(/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?/, ""); split($0, field)
      if (field[2] == "bookworm") { print field[1]; exit } }' /etc/apt/sources.list /dev/null)
  fi
  shopt -u nullglob
  [ -n "$mirror" ] || fail "no bookworm mirror in /etc/apt/sources.list or sources.list.d"
  echo "$mirror"
}

cache=${TMPDIR:-/tmp}/qevopay-debian-test-root-$arch.tar
if [ ! -s "$cache" ]; then
  command -v debootstrap >/dev/null || apt_install debootstrap
  mirror=$(bookworm_mirror)
  echo "--- debootstrap minbase bookworm $arch from $mirror (cached in $cache)"
  root=$(mktemp -d "${TMPDIR:-/tmp}/qevopay-debootstrap.XXXXXX")
  # mktemp's 0700 would become the chroot's "/", closed to every user but root.
  chmod 0755 "$root"
  debootstrap --arch="$arch" "${foreign[@]}" --variant=minbase bookworm "$root" "$mirror" \
    >"$out/debootstrap.log" 2>&1 || fail "debootstrap failed (see $out/debootstrap.log)"
  # Another architecture's packages are unpacked first and configured by its own programs.
  if [ "${#foreign[@]}" -gt 0 ]; then
    chroot "$root" /debootstrap/debootstrap --second-stage >>"$out/debootstrap.log" 2>&1 ||
      fail "the second stage in the $arch root failed (see $out/debootstrap.log): its" \
        "programs need qemu-user-static and a binfmt_misc entry (scripts/arm64.sh setup)"
  fi
  tar -C "$root" -cf "$cache.part" . && mv "$cache.part" "$cache"
  cleanup
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/qevopay-debian-test.XXXXXX")
tar -C "$root" -xf "$cache"
chmod 0755 "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount --bind /proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
# Downloaded packages are kept for the next run.
apt_cache=${TMPDIR:-/tmp}/qevopay-debian-test-apt-$arch
mkdir -p "$apt_cache/partial"
mount --bind "$apt_cache" "$root/var/cache/apt/archives"

# A command in the chroot as root, and one as an ordinary user with that user's groups.
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
as_user() {
  local user=$1
  shift
  chroot "$root" setpriv --reuid="$user" --regid="$user" --init-groups --reset-env "$@"
}
# Runs a command with its output in a file of its own, shown when it fails.
run() {
  local name=$1
  shift
  echo "--- $name"
  if ! "$@" >"$root/tmp/$name.out" 2>&1; then
    tail -n 40 "$root/tmp/$name.out"
    fail "$name failed"
  fi
}

# 1. The three packages on the bare system, nothing but apt to pull their dependencies.
mkdir "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
installed=()
for deb in "${debs[@]}"; do installed+=("/tmp/debs/${deb##*/}"); done
run apt-update in_root apt-get update -q
run apt-install-packages in_root apt-get install -y -q --no-install-recommends "${installed[@]}"
[ "$(in_root dpkg --print-architecture)" = "$arch" ] || fail "the chroot is not $arch"
in_root getent group qevopay >/dev/null || fail "no group qevopay"
[ "$(in_root stat -c '%U:%G %a' /var/log/qevoPay)" = "root:qevopay 2770" ] ||
  fail "/var/log/qevoPay is $(in_root stat -c '%U:%G %a' /var/log/qevoPay)"

# The folder lost (a tmpfs /var/log after a reboot) comes back from the package's tmpfiles.d
# entry with its group and mode.
tmpfiles=/usr/lib/tmpfiles.d/libqevopay1.conf
in_root test -f "$tmpfiles" || fail "libqevopay1 ships no $tmpfiles"
run apt-install-tmpfiles in_root apt-get install -y -q --no-install-recommends \
  systemd-standalone-tmpfiles
in_root rm -rf /var/log/qevoPay
run tmpfiles-create in_root systemd-tmpfiles --create "$tmpfiles"
[ "$(in_root stat -c '%U:%G %a' /var/log/qevoPay)" = "root:qevopay 2770" ] ||
  fail "systemd-tmpfiles made /var/log/qevoPay $(in_root stat -c '%U:%G %a' /var/log/qevoPay)"

# 2. Two cashier users in the group, one user outside it; the example built by each cashier.
run apt-install-toolchain in_root apt-get install -y -q --no-install-recommends \
  gcc libc6-dev make cmake pkg-config
in_root useradd --create-home --groups qevopay cashier1
in_root useradd --create-home --groups qevopay cashier2
in_root useradd --create-home outsider
cp -r examples/c-cashier "$root/opt/c-cashier"
chmod -R a+rX "$root/opt/c-cashier"
run cmake-build as_user cashier1 bash -c \
  'cd && cmake -S /opt/c-cashier -B cmake-build && cmake --build cmake-build'
# Merged /usr: CMake may find the package through /lib, which is /usr/lib.
found=$(sed -n 's/^qevopay_DIR:PATH=//p' "$root/home/cashier1/cmake-build/CMakeCache.txt")
found=$(in_root realpath -m "$found")
[[ $found == /usr/lib/*/cmake/qevopay ]] || fail "find_package(qevopay) found '$found'"
# shellcheck disable=SC2016 # expanded by the user's shell in the chroot
run pkg-config-build as_user cashier2 bash -c \
  'cd && cc -std=c11 -Wall -Wextra -Werror -o cashier-pc /opt/c-cashier/cashier.c \
     $(pkg-config --cflags --libs qevopay)'

# 3. The installed simulator on a free loopback port; its first line is its address.
merchant=8580000000001
token=debian-package-test-token
start_simulator "$root/tmp/gateway.out" chroot "$root" setpriv --reuid=nobody --regid=nogroup \
  --clear-groups --reset-env qevopay-gateway --port 0 --merchant "$merchant:$token" ||
  fail "the simulator did not say where it listens"
gateway_pid=${simulator_pid:?}
base_address=${simulator_address:?}

# 4. A payment that settles at once from each cashier: the first under umask 077 makes the month
# folder and the day file, the second under umask 022 appends to them.
payment_code=280000000000000000
day_before=$(in_root date +%Y%m%d)
# shellcheck disable=SC2016 # the user's shell expands the arguments
run pay-cashier1 as_user cashier1 bash -c 'umask 077 && timeout 60 ~/cmake-build/cashier \
  -c "$0" "$1" "$2" "$3"' "$payment_code" "$base_address" "$merchant" "$token"
# shellcheck disable=SC2016 # the user's shell expands the arguments
run pay-cashier2 as_user cashier2 bash -c 'umask 022 && timeout 60 ~/cashier-pc \
  -c "$0" "$1" "$2" "$3"' "$payment_code" "$base_address" "$merchant" "$token"

# The Python package: apt installs it with its interpreter, and a cashier of the group pays once
# through it and finds the payment again by the stamp its answer carries.
python_deb=("$out/python3-qevopay_${version}"_*.deb)
[ -f "${python_deb[0]}" ] || fail "no package python3-qevopay"
cp "${python_deb[0]}" "$root/tmp/debs/"
run apt-install-python in_root apt-get install -y -q --no-install-recommends \
  "/tmp/debs/${python_deb[0]##*/}"
run pay-python as_user cashier2 python3 -c '
import sys, qevopay
base_address, merchant_no, token, payment_code = sys.argv[1:]
client = qevopay.Client(base_address, merchant_no, "10000001", token)
payment = client.pay_service(payment_code, 1)
found = client.query(pay_trace=payment.stamp.trace, pay_time=payment.stamp.time)
print(payment.kind.value, payment.stamp.trace, found.get("trade_state"))
sys.exit(0 if payment.paid and found.paid else 1)' "$base_address" "$merchant" "$token" \
  "$payment_code"
echo "python3-qevopay paid: $(grep -a '^gateway ' "$root/tmp/pay-python.out")"
day_after=$(in_root date +%Y%m%d)
kill "$gateway_pid"
wait "$gateway_pid" || fail "the simulator did not stop cleanly"
gateway_pid=""

log=""
for day in "$day_before" "$day_after"; do
  [ -f "$root/var/log/qevoPay/${day:0:6}/$day.log" ] && log=/var/log/qevoPay/${day:0:6}/$day.log
done
[ -n "$log" ] || fail "no day file /var/log/qevoPay/yyyymm/yyyymmdd.log"
echo "--- the log: $log"
for user in cashier1 cashier2; do
  grep -q '^paid: ' "$root/tmp/pay-$user.out" || fail "$user: the cashier did not find it paid"
  trace=$(grep -o '"terminal_trace":"[^"]*"' "$root/tmp/pay-$user.out" | head -n 1)
  trace=${trace#*:\"}
  trace=${trace%\"}
  [ -n "$trace" ] || fail "$user: no terminal_trace in the answers"
  grep -qF "$trace" "$root$log" || fail "$user: no line of trace $trace in $log"
  echo "$user's lines (trace $trace): $(grep -cF "$trace" "$root$log")"
done
[ "$(in_root stat -c '%U:%G %a' "${log%/*}")" = "cashier1:qevopay 2770" ] ||
  fail "the month folder is $(in_root stat -c '%U:%G %a' "${log%/*}")"
[ "$(in_root stat -c '%U:%G %a' "$log")" = "cashier1:qevopay 660" ] ||
  fail "the day file is $(in_root stat -c '%U:%G %a' "$log")"
if as_user outsider cat "$log" >/dev/null 2>&1 || as_user outsider ls /var/log/qevoPay \
  >/dev/null 2>&1; then
  fail "a user outside the group qevopay reads the log"
fi
day=${log##*/}
run log-command as_user cashier2 qevopay log --date "${day%.log}" --match "$trace"
grep -qF "$trace" "$root/tmp/log-command.out" || fail "qevopay log did not print the lines"

# 5. Remove keeps the log and the group; purge deletes the log and says so, and finishes while
# the cashier programs of both members, started before the remove, still write (refused queries
# one after the other, for at most 30 s; without the purge's retries its rm failed about every
# second time with "Directory not empty").
cat >"$root/opt/log-writer.c" <<'WRITER'
#include <time.h>

#include "qevopay.h"

int main(void) {
  const time_t end = time(NULL) + 30;
  while (time(NULL) < end) {
    Query("8580000000001", "writer", "trace", "20260101000000", NULL, NULL, "order", "token",
          "http://127.0.0.1:9");
  }
  return 0;
}
WRITER
chmod a+r "$root/opt/log-writer.c"
# shellcheck disable=SC2016 # expanded by the user's shell in the chroot
run log-writer-build as_user cashier1 bash -c \
  'cc -std=c11 -o /tmp/log-writer /opt/log-writer.c $(pkg-config --cflags --libs qevopay)'
size=$(stat -c %s "$root$log")
digest=$(head -c "$size" "$root$log" | md5sum)
for user in cashier1 cashier2; do
  as_user "$user" /tmp/log-writer >/dev/null 2>&1 &
  writer_pids+=($!)
done
run apt-remove in_root apt-get remove -y -q qevopay-tools libqevopay-dev libqevopay1
[ "$(head -c "$size" "$root$log" | md5sum)" = "$digest" ] || fail "remove changed or deleted the log"
[ "$(in_root stat -c '%U:%G %a' /var/log/qevoPay)" = "root:qevopay 2770" ] ||
  fail "remove changed /var/log/qevoPay"
echo "after remove: $(in_root ls -l "$log")"
run apt-purge in_root apt-get purge -y -q libqevopay1
for pid in "${writer_pids[@]}"; do
  kill "$pid" 2>/dev/null || fail "a writer had stopped before the purge ended"
  wait "$pid" 2>/dev/null || true
done
writer_pids=()
grep -q 'Deleting the payment log /var/log/qevoPay and everything in it' \
  "$root/tmp/apt-purge.out" || fail "purge did not say what it deletes"
[ ! -e "$root/var/log/qevoPay" ] || fail "purge left /var/log/qevoPay"
in_root getent group qevopay >/dev/null || fail "purge deleted the group qevopay"
echo "after purge: /var/log/qevoPay deleted while both members wrote, the group qevopay kept"

# 6. An owner and mode registered with dpkg-statoverride before the install are the folder's,
# after the tmpfiles.d entry was applied. A link at the folder's place (here to /srv) is what
# purge removes, and says so; the folder it points to stays.
in_root dpkg-statoverride --add root qevopay 2750 /var/log/qevoPay
run apt-reinstall in_root apt-get install -y -q --no-install-recommends "${installed[0]}"
[ "$(in_root stat -c '%U:%G %a' /var/log/qevoPay)" = "root:qevopay 2750" ] ||
  fail "the registered override gave $(in_root stat -c '%U:%G %a' /var/log/qevoPay)"

# The registered owner and mode also win over the packaged tmpfiles.d entry at every boot
# (systemd-tmpfiles --create for the entry's name, which finds /etc/tmpfiles.d before
# /usr/lib/tmpfiles.d), with the folder there and with it lost, and at every configure; by names
# and by numeric ids ("#uid #gid", here ids no account has).
boot() {
  run "boot-$1" in_root systemd-tmpfiles --create libqevopay1.conf
}
expect_folder() {
  local found
  found=$(in_root stat -c "$1" /var/log/qevoPay)
  [ "$found" = "$2" ] || fail "$3: /var/log/qevoPay is $found, not $2"
}
boot names-present
expect_folder '%U:%G %a' "root:qevopay 2750" "a boot after registering root qevopay 2750"
in_root rm -rf /var/log/qevoPay
boot names-lost
expect_folder '%U:%G %a' "root:qevopay 2750" "a boot without the folder"
in_root dpkg-statoverride --remove /var/log/qevoPay
in_root dpkg-statoverride --add '#4242' '#4343' 2710 /var/log/qevoPay
run reconfigure-numeric in_root apt-get install --reinstall -y -q --no-install-recommends \
  "${installed[0]}"
expect_folder '%u:%g %a' "4242:4343 2710" "configured with #4242 #4343 2710"
boot numeric-present
expect_folder '%u:%g %a' "4242:4343 2710" "a boot after registering #4242 #4343 2710"
in_root rm -rf /var/log/qevoPay
boot numeric-lost
expect_folder '%u:%g %a' "4242:4343 2710" "a boot without the folder (numeric ids)"
# The override removed, the next configure goes back to the packaged entry and owner; a file of
# the administrator's own in /etc/tmpfiles.d stays as it is.
in_root dpkg-statoverride --remove /var/log/qevoPay
run reconfigure-unregistered in_root apt-get install --reinstall -y -q --no-install-recommends \
  "${installed[0]}"
expect_folder '%U:%G %a' "root:qevopay 2770" "configured without an override"
! in_root test -e /etc/tmpfiles.d/libqevopay1.conf ||
  fail "the entry written for the removed override stayed"
boot unregistered
expect_folder '%U:%G %a' "root:qevopay 2770" "a boot without an override"
own_entry="d /var/log/qevoPay 2750 root qevopay -"
echo "$own_entry" >"$root/etc/tmpfiles.d/libqevopay1.conf"
in_root dpkg-statoverride --add root qevopay 2700 /var/log/qevoPay
run reconfigure-own-entry in_root apt-get install --reinstall -y -q --no-install-recommends \
  "${installed[0]}"
[ "$(cat "$root/etc/tmpfiles.d/libqevopay1.conf")" = "$own_entry" ] ||
  fail "configure changed the administrator's own /etc/tmpfiles.d/libqevopay1.conf"
rm "$root/etc/tmpfiles.d/libqevopay1.conf"
in_root dpkg-statoverride --remove /var/log/qevoPay
echo "registered owners and modes, by names and by numeric ids, won over every boot and configure"
in_root mv /var/log/qevoPay /srv/qevoPay-log
in_root ln -s /srv/qevoPay-log /var/log/qevoPay
run apt-purge-link in_root apt-get purge -y -q libqevopay1
grep -q 'Removing the link /var/log/qevoPay' "$root/tmp/apt-purge-link.out" ||
  fail "purge did not say that it removes the link"
! grep -q 'everything in it' "$root/tmp/apt-purge-link.out" ||
  fail "purge said it deletes what the link points to"
[ ! -L "$root/var/log/qevoPay" ] || fail "purge left the link /var/log/qevoPay"
[ -d "$root/srv/qevoPay-log" ] || fail "purge deleted the folder the link points to"
echo "after purge with a link: the link removed, /srv/qevoPay-log kept"

echo "PASS ($((SECONDS - started)) s)"
