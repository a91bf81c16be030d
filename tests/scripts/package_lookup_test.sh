#!/usr/bin/env bash
# The package lookups of scripts/lib.sh on a machine with a second architecture configured:
# dpkg-query prints one line per installed architecture of a name, and the scripts must read
# the machine's own one (or "all"). dpkg and dpkg-query are stand-ins on PATH here that answer
# from a table as the real ones do (the foreign architecture listed first), so the test needs
# no second architecture installed; on a machine that has one, the real lookup is checked too.
#   tests/scripts/package_lookup_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
failures=0
check() {
  local what=$1 expected=$2 actual=$3
  if [ "$actual" != "$expected" ]; then
    echo "FAIL: $what: expected '$expected', got '$actual'" >&2
    failures=$((failures + 1))
  fi
}

fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
# name, architecture, status, source package, source version: zlib1g-dev for both
# architectures, a library whose i386 package alone is installed, an "all" package, and a
# package known to dpkg but not installed.
cat >"$fake/table" <<'TABLE'
zlib1g-dev	i386	install ok installed	zlib	1:1.2.13.dfsg-1+deb12u1
zlib1g-dev	amd64	install ok installed	zlib	1:1.2.13.dfsg-1+deb12u1
libcurl4-openssl-dev	i386	install ok installed	curl	7.88.1-10+deb12u15
libcurl4-openssl-dev	amd64	install ok installed	curl	7.88.1-10+deb12u15
wine32	i386	install ok installed	wine	8.0~repack-4
libfoo-dev	i386	install ok installed	foo	1.0-1
ca-certificates	all	install ok installed	ca-certificates	20230311
gone-dev		unknown ok not-installed	gone-dev	
TABLE
cat >"$fake/dpkg" <<'DPKG'
#!/usr/bin/env bash
[ "$1" = --print-architecture ] && echo amd64
DPKG
# dpkg-query -W -f=FORMAT NAME[:ARCH]: the format's fields and \t and \n, for each line of NAME.
cat >"$fake/dpkg-query" <<'QUERY'
#!/usr/bin/env bash
format=${2#-f=}
name=${3%%:*}
arch=""
[ "$3" = "$name" ] || arch=${3#*:}
found=0
while IFS=$'\t' read -r package architecture status source version; do
  [ "$package" = "$name" ] || continue
  [ -z "$arch" ] || [ "$arch" = "$architecture" ] || continue
  found=1
  line=${format//'${Architecture}'/$architecture}
  line=${line//'${Status}'/$status}
  line=${line//'${source:Package}'/$source}
  line=${line//'${source:Version}'/$version}
  printf '%b' "$line"
done <"$(dirname "$0")/table"
[ "$found" -eq 1 ] || { echo "dpkg-query: no packages found matching $3" >&2; exit 1; }
QUERY
chmod +x "$fake/dpkg" "$fake/dpkg-query"

# The lookups, as the scripts run them, with the stand-ins first on PATH.
(
  cd "$source_dir"
  PATH=$fake:$PATH
  source scripts/lib.sh
  # Without a qualifier dpkg-query itself prints a name for each architecture.
  check "dpkg-query alone" "zlibzlib" "$(dpkg-query -W -f='${source:Package}' zlib1g-dev)"
  check "source of zlib1g-dev" zlib "$(package_field zlib1g-dev source:Package)"
  check "source version of libcurl4-openssl-dev" 7.88.1-10+deb12u15 \
    "$(package_field libcurl4-openssl-dev source:Version)"
  check "source of zlib1g-dev:i386" zlib "$(package_field zlib1g-dev:i386 source:Package)"
  check "an all package" "install ok installed" "$(package_field ca-certificates Status)"
  check "only the foreign one installed" "" "$(package_field libfoo-dev Status)"
  check "missing packages" "$(printf '%s\n' libfoo-dev wine32 gone-dev nothing-such)" \
    "$(missing_packages zlib1g-dev libfoo-dev libfoo-dev:i386 wine32 wine32:i386 \
      ca-certificates gone-dev nothing-such)"
  [ "$failures" -eq 0 ]
) || failures=$((failures + 1))

# The real dpkg, where some package is installed for two architectures: one line.
real=$(dpkg-query -W -f='${binary:Package}\n' 2>/dev/null | sed -n 's/:[a-z0-9]*$//p' | sort | uniq -d | head -1)
if [ -n "$real" ]; then
  (
    cd "$source_dir"
    source scripts/lib.sh
    check "source of $real, installed for two architectures" 1 \
      "$(package_field "$real" source:Package | wc -l)"
    [ "$failures" -eq 0 ]
  ) || failures=$((failures + 1))
  echo "real dpkg: $real is installed for two architectures; read as one"
fi

[ "$failures" -eq 0 ] || exit 1
echo "package lookups: one line per package with a second architecture's packages present"
