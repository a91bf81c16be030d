# shellcheck shell=bash
# What the scripts of scripts/ share; sourced by them after they change to the tree's root:
#   source scripts/lib.sh
# Installing packages waits up to ten minutes for dpkg's lock, which other apt runs may hold.

# "sudo" unless the script runs as root: the prefix of the commands that change the system.
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

apt_updated=""

# Runs a command as root.
as_root() {
  $sudo "$@"
}

# apt-get, as root and without questions.
apt_get() {
  DEBIAN_FRONTEND=noninteractive as_root apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# The package lists, fetched once per run.
apt_update_once() {
  [ -n "$apt_updated" ] || apt_get update -q
  apt_updated=yes
}

# Installs the given packages, the lists fetched first.
apt_install() {
  apt_update_once
  apt_get install -y -q --no-install-recommends "$@"
}

# Makes dpkg take packages of another architecture (arm64, i386); the package lists are fetched
# anew by the next install, since only those bring the new architecture's.
ensure_architecture() {
  [ "$1" = "$(dpkg --print-architecture)" ] && return 0
  dpkg --print-foreign-architectures | grep -qx "$1" && return 0
  as_root dpkg --add-architecture "$1"
  apt_updated=""
}

# Prints field $2 (a dpkg-query field: Status, source:Package, source:Version ...) of package $1
# as dpkg has it, in one line. A machine may have a second architecture configured (windows.sh
# adds i386; a developer who cross-builds has arm64) and its packages installed under the same
# names, where dpkg-query prints a line for each: a name without ":ARCH" stands for the
# machine's own architecture (dpkg --print-architecture) or "all", a name with it for that one.
# Prints nothing for a package dpkg does not know for that architecture.
package_field() {
  local package=$1 field=$2 wanted
  case $package in
    *:*) wanted=${package#*:} ;;
    *) wanted=$(dpkg --print-architecture) ;;
  esac
  dpkg-query -W -f="\${Architecture}\t\${$field}\n" "${package%%:*}" 2>/dev/null |
    awk -F '\t' -v wanted="$wanted" '$1 == wanted || $1 == "all" { print $2; exit }'
}

# Prints, one a line, those of the given packages that dpkg does not have installed (for the
# architecture package_field takes).
missing_packages() {
  local package
  for package in "$@"; do
    package_field "$package" Status | grep -q 'install ok installed' || echo "$package"
  done
}

# Installs those of the given packages that are missing; nothing to do when none is.
ensure_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ "${#missing[@]}" -eq 0 ] || apt_install "${missing[@]}"
}

# The project's version, as CMakeLists.txt's project() gives it.
project_version() {
  sed -n 's/^project(qevopay VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt
}

# The absolute path of a folder given relative to the tree's root (the working directory) or
# absolute; the folder need not exist yet.
absolute_dir() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$PWD/$1" ;;
  esac
}

# The Linux build folder, QEVOPAY_BUILD_DIR (default build), as an absolute path.
qevopay_build_dir() {
  absolute_dir "${QEVOPAY_BUILD_DIR:-build}"
}

# The arm64 build folder, QEVOPAY_ARM64_DIR (default build-arm64), as an absolute path.
qevopay_arm64_dir() {
  absolute_dir "${QEVOPAY_ARM64_DIR:-build-arm64}"
}

# The Windows build folder, QEVOPAY_WINDOWS_DIR (default build-windows), as an absolute path.
qevopay_windows_dir() {
  absolute_dir "${QEVOPAY_WINDOWS_DIR:-build-windows}"
}

# Wine takes its ANSI code page from the locale: zh_CN.UTF-8 gives 936, en_US.UTF-8 1252.
# Generates both where they are missing.
ensure_wine_locales() {
  local name absent=0
  for name in zh_CN.UTF-8 en_US.UTF-8; do
    locale -a | grep -qix "${name/UTF-8/utf8}" || absent=1
  done
  [ "$absent" -eq 1 ] || return 0
  for name in zh_CN.UTF-8 en_US.UTF-8; do
    grep -q "^$name UTF-8" /etc/locale.gen 2>/dev/null ||
      echo "$name UTF-8" | as_root tee -a /etc/locale.gen >/dev/null
  done
  as_root locale-gen >/dev/null
}

# Starts the gateway simulator in the background: the arguments are the command (the program,
# or a Wine loader and qevopay-gateway.exe, or a chroot that runs it) and its options, after
# the file $1 that takes its standard output ($1.stderr its standard error). Waits, at most 30
# seconds, for its first line, "listening on http://127.0.0.1:PORT" (a CR before the line feed
# allowed, as a Windows program writes it), and sets simulator_pid and simulator_address. When
# the simulator ends first or says something else, prints what it wrote, stops it and returns 1.
start_simulator() {
  local output=$1 line="" try
  shift
  # Made first, so the first read below finds it even before the background job has opened it.
  : >"$output"
  "$@" >"$output" 2>"$output.stderr" &
  simulator_pid=$!
  for ((try = 0; try < 300; try++)); do
    # Only a whole line: a line still being written has no line feed yet.
    if IFS= read -r line <"$output"; then
      line=${line%$'\r'}
      break
    fi
    line=""
    kill -0 "$simulator_pid" 2>/dev/null || break
    sleep 0.1
  done
  simulator_address=${line#listening on }
  [[ $simulator_address =~ ^http://127\.0\.0\.1:[0-9]+$ ]] && return 0
  echo "the simulator did not say where it listens; it wrote:" >&2
  cat "$output" "$output.stderr" >&2
  kill "$simulator_pid" 2>/dev/null || true
  wait "$simulator_pid" 2>/dev/null || true
  return 1
}

# Runs one step of a stage and notes how long it took in step_times (a step that fails ends the
# script, as any command); print_step_times STAGE prints them with the stage's whole time.
step_times=()
timed() {
  local name=$1 began=$SECONDS
  shift
  "$@"
  step_times+=("$name $((SECONDS - began)) s")
}

print_step_times() {
  echo "$1 on $(nproc) cores: $(printf '%s, ' "${step_times[@]}")$SECONDS s in all"
}
