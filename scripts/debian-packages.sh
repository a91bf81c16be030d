#!/usr/bin/env bash
# Builds the Debian packages libqevopay1, libqevopay-dev, qevopay-tools and python3-qevopay from
# this tree with dpkg-buildpackage and debian/, checks them with lintian (any error fails), and
# leaves them in build-deb/ (QEVOPAY_DEB_DIR). Installs the Debian packages the build needs first, as
# scripts/setup.sh does (idempotent, apt-get update first). Needs a git checkout: the tree's files
# are those git knows or would add, uncommitted changes included.
#
#   scripts/debian-packages.sh [--host-arch ARCH]
#
# --host-arch cross-builds the packages for another Debian architecture (arm64) with Debian's
# multiarch toolchain, its build dependencies those of that architecture; they are left in
# build-deb-ARCH/ unless QEVOPAY_DEB_DIR says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

native=$(dpkg --print-architecture)
host_arch=$native
case ${1:-} in
--host-arch) host_arch=${2:?"usage: $0 [--host-arch ARCH]"} ;;
"") ;;
*)
  echo "usage: $0 [--host-arch ARCH]" >&2
  exit 2
  ;;
esac
# With several architectures configured every name says its own.
packages=(build-essential:"$native" dpkg-dev:all debhelper:all lintian:all git:"$native")
cross=()
out=${QEVOPAY_DEB_DIR:-build-deb}
if [ "$host_arch" != "$native" ]; then
  packages+=(crossbuild-essential-"$host_arch":all)
  cross=(-a "$host_arch")
  out=${QEVOPAY_DEB_DIR:-build-deb-$host_arch}
  ensure_architecture "$host_arch"
fi
ensure_packages "${packages[@]}"

# The one version is the project's (CMakeLists.txt); debian/changelog is written from it.
version=$(project_version)
[ -n "$version" ] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$out/qevopay-$version
rm -rf "$stage" "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$stage"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
  tar --null -T - -cf - | tar -xf - -C "$stage"

commit=$(git describe --always --dirty)
cat >"$stage/debian/changelog" <<CHANGELOG
qevopay ($version) unstable; urgency=medium

  * Packaged from the tree at $commit.

 -- $maintainer  $(git log -1 --format=%aD)
CHANGELOG

cd "$stage"
if ! dpkg-checkbuilddeps "${cross[@]}" 2>/dev/null; then
  apt_update_once
  apt_get build-dep -y -q --no-install-recommends --host-architecture "$host_arch" ./
fi
# Debian's own tools only: an interpreter or compiler that stands first on the caller's PATH (a
# user's own Python, say) has none of the build dependencies.
PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage "${cross[@]}" -b -us -uc
cd "$out"
changes=(qevopay_"$version"_*.changes)
# lintian leaves temporary files behind; they go to a folder of the build's own.
rm -rf "$out/lintian-tmp"
mkdir "$out/lintian-tmp"
TMPDIR=$out/lintian-tmp lintian --fail-on error "${changes[@]}"
rm -rf "$out/lintian-tmp"
ls -1 "$out"/*.deb
