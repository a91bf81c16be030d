#!/usr/bin/env bash
# The Windows build: qevopay.dll, qevopay.exe, the simulator qevopay-gateway.exe and the tests
# for x86_64 and i686, cross-built with MinGW-w64 against static libcurl (Schannel) and cJSON
# built from Debian's own source packages (cpp-httplib's header from its source package too),
# then the tests run under Wine through CTest.
#
#   scripts/windows.sh           installs what is missing, builds both targets, runs the tests
#   scripts/windows.sh build     the same without the tests
#   scripts/windows.sh package   the same, then makes the two archives in build-windows/dist
#                                and tests each as an integrator receives it
#
# Everything lands in build-windows/ (QEVOPAY_WINDOWS_DIR), the dependencies cached there by
# their source versions, so a second run rebuilds only what changed.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source scripts/lib.sh
root=$PWD
out=$(qevopay_windows_dir)
jobs=$(nproc)
targets=(x86_64 i686)

install_packages() {
  local packages=(
    # Its source version is the zlib built for Windows: libcurl decodes gzip and deflate with it.
    zlib1g-dev
    g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64 wine32:i386 dpkg-dev
    binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
    locales zip unzip cmake libgtest-dev llvm
    # Their source versions are the ones built for Windows.
    libcurl4-openssl-dev libcjson-dev libcpp-httplib-dev
  )
  local missing
  mapfile -t missing < <(missing_packages "${packages[@]}")
  [ "${#missing[@]}" -gt 0 ] || return 0
  # wine32 is an i386 package.
  dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386
  apt_install "${missing[@]}"
}

# deb-src entries made from the machine's own apt sources, kept in a list and a state folder of
# their own so that the system's package lists stay untouched.
apt_src_options=()
make_source_lists() {
  local apt_dir=$out/deps/apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local list=$apt_dir/sources.list
  : >"$list.new"
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    # deb822: each stanza of Types: deb becomes a one-line deb-src entry per URI and suite.
    awk '
      function flush() {
        if (deb && uris != "" && suites != "") {
          n = split(uris, u, " "); m = split(suites, s, " ")
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
            printf "deb-src %s%s %s %s\n", signed, u[i], s[j], components
        }
        deb = 0; uris = ""; suites = ""; components = ""; signed = ""
      }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      tolower($1) == "uris:" { $1 = ""; uris = $0 }
      tolower($1) == "suites:" { $1 = ""; suites = $0 }
      tolower($1) == "components:" { $1 = ""; components = $0 }
      tolower($1) == "signed-by:" { signed = "[signed-by=" $2 "] " }
      END { flush() }' "$file" >>"$list.new"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file" >>"$list.new"
  done
  [ -s "$list.new" ] || { echo "no deb entries in the apt sources" >&2; exit 1; }
  mv "$list.new" "$list"
  apt_src_options=(
    -o Dir::Etc::sourcelist="$list" -o Dir::Etc::sourceparts=-
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
    -o APT::Sandbox::User=root
  )
}

# When a mirror lacks the source of a stable update, the release's own version of the package
# (the update's base) is built instead, and said so.
fetch_base_version() {
  local name=$1 version=$2 base
  base=$(apt-cache "${apt_src_options[@]}" showsrc "$name" 2>/dev/null |
    sed -n 's/^Version: //p' | sort -V | grep -Fxv -- "$version" | tail -1)
  [ -n "$base" ] || return 1
  echo "windows: the source of $name $version cannot be fetched; building $base" >&2
  rm -f ./*
  apt-get "${apt_src_options[@]}" source --download-only -q "$name=$base" >/dev/null
}

# Unpacks the Debian source of the package that `binary` was built from, at that version, and
# stores its folder in the variable named `result` (no subshell, so the source lists are made
# and updated once). A package installed for several architectures (amd64 and arm64) is listed
# once for each, all of one source and version.
fetch_source() {
  local binary=$1 result=$2 name version
  name=$(package_field "$binary" source:Package)
  version=$(package_field "$binary" source:Version)
  [ -n "$name" ] && [ -n "$version" ] || {
    echo "windows: $binary is not installed for $(dpkg --print-architecture)" >&2
    exit 1
  }
  # Without the epoch ("1:"): make takes a colon in a path for a rule.
  local dir=$out/deps/src/$name-${version#*:}
  if [ ! -f "$dir/.unpacked" ]; then
    if [ "${#apt_src_options[@]}" -eq 0 ]; then
      make_source_lists
      apt-get "${apt_src_options[@]}" update -q >/dev/null
    fi
    rm -rf "$dir" "$out/deps/src/download-$name"
    mkdir -p "$out/deps/src/download-$name"
    (cd "$out/deps/src/download-$name" &&
      { apt-get "${apt_src_options[@]}" source --download-only -q "$name=$version" >/dev/null ||
        fetch_base_version "$name" "$version"; } &&
      dpkg-source -x --no-copy --no-check ./*.dsc "$dir" >/dev/null)
    rm -rf "$out/deps/src/download-$name"
    touch "$dir/.unpacked"
  fi
  printf -v "$result" '%s' "$dir"
}

toolchain() { echo "$root/cmake/mingw-w64-$1.cmake"; }

# Builds and installs one dependency for `arch` from its unpacked source with CMake, once per
# source version and set of options; prints the install prefix.
build_dependency() {
  local arch=$1 source=$2 version=${2##*/} options
  shift 2
  options=$(printf '%s\n' "$@" | md5sum | cut -c1-8)
  local prefix=$out/deps/$arch/$version-$options work=$out/deps/$arch/build-$version-$options
  if [ ! -f "$prefix/.built" ]; then
    rm -rf "$prefix" "$work"
    cmake -S "$source" -B "$work" -G "Unix Makefiles" -Wno-dev \
      -DCMAKE_TOOLCHAIN_FILE="$(toolchain "$arch")" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
    cmake --build "$work" -j"$jobs" >/dev/null
    cmake --install "$work" >/dev/null
    rm -rf "$work"
    touch "$prefix/.built"
  fi
  echo "$prefix"
}

# zlib: the static library alone (its CMake build also makes a zlib1.dll, which the linker
# would prefer), installed as libz.a; prints the install prefix.
build_zlib() {
  local arch=$1 source=$2 version=${2##*/}
  local prefix=$out/deps/$arch/$version work=$out/deps/$arch/build-$version
  if [ ! -f "$prefix/.built" ]; then
    rm -rf "$prefix" "$work"
    cmake -S "$source" -B "$work" -G "Unix Makefiles" -Wno-dev \
      -DCMAKE_TOOLCHAIN_FILE="$(toolchain "$arch")" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$work" --target zlibstatic -j"$jobs" >/dev/null
    mkdir -p "$prefix/include" "$prefix/lib"
    # zconf.h is generated in the build folder.
    cp "$source/zlib.h" "$work/zconf.h" "$prefix/include/"
    cp "$work/libzlibstatic.a" "$prefix/lib/libz.a"
    rm -rf "$work"
    touch "$prefix/.built"
  fi
  echo "$prefix"
}

# cJSON: static, its symbols hidden (otherwise its header marks every function dllexport).
cjson_options=(
  -DBUILD_SHARED_AND_STATIC_LIBS=OFF -DENABLE_HIDDEN_SYMBOLS=ON -DENABLE_PUBLIC_SYMBOLS=OFF
  -DENABLE_CJSON_TEST=OFF -DENABLE_CJSON_UTILS=OFF -DENABLE_TARGET_EXPORT=ON
  -DENABLE_CUSTOM_COMPILER_FLAGS=OFF
)
# libcurl: static, TLS by Schannel, HTTP and HTTPS only, gzip and deflate decoded by zlib,
# nothing else linked in.
curl_options=(
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF
  -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF
  -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none
)

# cpp-httplib needs no build: the simulator includes its single header from the source.
httplib_source=""
build_dependencies() {
  local curl_source cjson_source arch
  local zlib_source
  fetch_source zlib1g-dev zlib_source
  fetch_source libcurl4-openssl-dev curl_source
  fetch_source libcjson-dev cjson_source
  fetch_source libcpp-httplib-dev httplib_source
  for arch in "${targets[@]}"; do
    (
      mkdir -p "$out/deps/$arch"
      cjson=$(build_dependency "$arch" "$cjson_source" "${cjson_options[@]}")
      zlib=$(build_zlib "$arch" "$zlib_source")
      # The toolchain searches libraries only below the compiler's root: zlib is named.
      zlib_options=(-DZLIB_LIBRARY="$zlib/lib/libz.a" -DZLIB_INCLUDE_DIR="$zlib/include")
      curl=$(build_dependency "$arch" "$curl_source" "${curl_options[@]}" "${zlib_options[@]}")
      echo "$cjson;$curl" >"$out/deps/$arch/prefix-path"
      printf '%s\n' "${zlib_options[@]}" >"$out/deps/$arch/zlib-options"
    ) &
  done
  wait_all
}

# Waits for every background job and fails if one of them failed.
wait_all() {
  local failed=0 job
  for job in $(jobs -p); do wait "$job" || failed=1; done
  [ "$failed" -eq 0 ]
}

build_target() {
  local arch=$1
  local zlib_options
  mapfile -t zlib_options <"$out/deps/$arch/zlib-options"
  # The packages' folders are found anew each time: a dependency rebuilt with other options
  # lies in another prefix, and the cache would keep the old one.
  # Debug information of line tables and function names only (-g1): a backtrace still names
  # function and line, and the many test programs compile and link sooner than with full -g.
  cmake -UCURL_DIR -UcJSON_DIR "${zlib_options[@]}" -S . -B "$out/$arch" \
    -DCMAKE_TOOLCHAIN_FILE="$(toolchain "$arch")" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_PREFIX_PATH="$(cat "$out/deps/$arch/prefix-path")" \
    -DQEVOPAY_HTTPLIB_SOURCE="$httplib_source" \
    -DQEVOPAY_BUILD_BENCHMARKS=OFF -DQEVOPAY_BUILD_TOOLS=ON >/dev/null
  cmake --build "$out/$arch" -j"$jobs"
}

# The Wine prefix, its server started before the tests and stopped after (its helper
# processes would otherwise hold the first test's output open), and drive d: mapped to a
# scratch folder. Programs under Wine run with the ANSI code page 936 (wine_locale).
export WINEPREFIX=$out/wine WINEDEBUG=-all
wine_locale=(env LC_ALL=zh_CN.UTF-8)
wineserver=/usr/lib/wine/wineserver
start_wine() {
  mkdir -p "$WINEPREFIX" "$out/drive-d"
  # A server left from an earlier run would refuse the new one's start.
  stop_wine
  # Its own output (a list of what is left when it is stopped) goes nowhere.
  "${wine_locale[@]}" "$wineserver" -p >/dev/null 2>&1
  "${wine_locale[@]}" /usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1
  ln -sfn "$out/drive-d" "$WINEPREFIX/dosdevices/d:"
}
stop_wine() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
}

run_tests() {
  local arch=$1
  echo "== tests of the $arch build under Wine"
  # One wineserver serves every Wine process of the prefix, so many cases at once slow each
  # other's sockets down: at most 8 run at once. Each case runs once: a case that fails under
  # load is a fault to mend, not to run again.
  "${wine_locale[@]}" ctest --test-dir "$out/$arch" --output-on-failure \
    -j"$((jobs < 8 ? jobs : 8))" --timeout 300
}


# Copies a text file into the archive with CRLF line ends, as Windows' editors expect.
copy_text() {
  sed 's/\r$//; s/$/\r/' "$1" >"$2"
}

# The archives for Windows users: qevopay-<version>-win64.zip and -win32.zip.
make_archives() {
  local arch version name stage bits convention
  mkdir -p "$out/dist"
  for arch in "${targets[@]}"; do
    version=$(project_version)
    name=qevopay-$version-win64
    bits=64-bit
    # sed's replacement: "\n" starts a line.
    convention="This DLL loads into 64-bit processes only; 32-bit programs (many cashier\\n  \
programs, 32-bit Office) need the win32 archive."
    if [ "$arch" = i686 ]; then
      name=qevopay-$version-win32
      bits=32-bit
      convention="The eight use __stdcall (WINAPI) and are exported by their plain names, as\\n  \
VB, VBA, Delphi and .NET expect; this DLL loads into 32-bit processes only."
    fi
    stage=$out/dist/$name
    rm -rf "$stage" "$stage.zip"
    mkdir -p "$stage"
    cp "$out/$arch/bin/qevopay.dll" "$out/$arch/bin/qevopay.exe" \
      "$out/$arch/bin/qevopay-gateway.exe" "$out/$arch/bin/qevopay.lib" \
      "$out/$arch/src/libqevopay.dll.a" "$stage/"
    # The build keeps its debug information; the shipped programs need none.
    "$arch-w64-mingw32-strip" --strip-debug "$stage/qevopay.dll" "$stage/qevopay.exe" \
      "$stage/qevopay-gateway.exe"
    if [ "$arch" = i686 ]; then
      copy_text src/api/qevopay.def "$stage/qevopay.def"
    else
      copy_text "$out/$arch/src/qevopay.def" "$stage/qevopay.def"
    fi
    copy_text include/qevopay.h "$stage/qevopay.h"
    copy_text docs/windows-callers.md "$stage/windows-callers.md"
    copy_text LICENSE "$stage/LICENSE"
    copy_text tools/gateway-sim/merchants.txt "$stage/merchants.txt"
    sed -e "s/@VERSION@/$version/g" -e "s/@BITS@/$bits/" -e "s/@CONVENTION@/$convention/" \
      docs/windows-archive-readme.txt | copy_text /dev/stdin "$stage/README.txt"
    (cd "$out/dist" && zip -qr "$name.zip" "$name")
    rm -rf "$stage"
    echo "$out/dist/$name.zip"
  done
}

main() {
  timed packages install_packages
  ensure_wine_locales
  mkdir -p "$out"
  timed dependencies build_dependencies
  local arch
  for arch in "${targets[@]}"; do timed "build-$arch" build_target "$arch"; done
  if [ "${1:-}" = build ]; then
    print_step_times windows
    return 0
  fi
  start_wine
  trap stop_wine EXIT
  # Both suites run, also when the first fails.
  local status=0 began
  for arch in "${targets[@]}"; do
    began=$SECONDS
    run_tests "$arch" || status=1
    step_times+=("tests-$arch $((SECONDS - began)) s")
  done
  if [ "$status" -ne 0 ]; then
    print_step_times windows
    return "$status"
  fi
  if [ "${1:-}" = package ]; then
    local archive
    for archive in $(make_archives); do
      echo "== $archive under Wine, against its own simulator"
      timed "archive-${archive##*-}" bash scripts/windows-archive-test.sh "$archive"
    done
  fi
  print_step_times windows
}

main "$@"
