#!/usr/bin/env bash
# Builds the Debian packages libqevopay1, libqevopay-dev, qevopay-tools and python3-qevopay from
# this tree with dpkg-buildpackage and debian/, checks them with lintian (any error fails), and
# leaves them in build-deb/ (QEVOPAY_DEB_DIR). Installs the Debian packages the build needs first, as
# scripts/setup.sh does (idempotent, apt-get update first). Needs a git checkout: the tree's files
# are those git knows or would add, uncommitted changes included.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

ensure_packages build-essential dpkg-dev debhelper lintian git

# The one version is the project's (CMakeLists.txt); debian/changelog is written from it.
version=$(project_version)
[ -n "$version" ] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
out=${QEVOPAY_DEB_DIR:-build-deb}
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
if ! dpkg-checkbuilddeps 2>/dev/null; then
  apt_update_once
  apt_get build-dep -y -q --no-install-recommends ./
fi
# Debian's own tools only: an interpreter or compiler that stands first on the caller's PATH (a
# user's own Python, say) has none of the build dependencies.
PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -us -uc
cd "$out"
changes=(qevopay_"$version"_*.changes)
# lintian leaves temporary files behind; they go to a folder of the build's own.
rm -rf "$out/lintian-tmp"
mkdir "$out/lintian-tmp"
TMPDIR=$out/lintian-tmp lintian --fail-on error "${changes[@]}"
rm -rf "$out/lintian-tmp"
ls -1 "$out"/*.deb
