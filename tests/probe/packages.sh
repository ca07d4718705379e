# SPDX-License-Identifier: MIT
# Sourced by tests/run-suite and .ci/run (bash): which of the packages a run
# needs this machine lacks, decided by what CMake and the compilers find
# (tests/probe/CMakeLists.txt) rather than by the package database, which
# still lists a package whose files are gone and knows nothing of a
# GoogleTest built from source; then, as root with apt-get, their quiet
# install, or else their names.
#   torm_packages WHO REQUIRED... -- WANTED...
# stops the script when a required package is missing and cannot be
# installed; leaves the wanted ones still missing in torm_missing_wanted.

torm_can_install() { [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; }

# torm_apt_install WHO PACKAGE...: its output shows only when it fails.
# --reinstall also brings back the files of a package that is registered
# but has lost them (a plain install leaves it as it is).
torm_apt_install() {
  local who=$1 log
  shift
  echo "$who: installing $*"
  log=$(mktemp)
  if ! { apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall -o Dpkg::Use-Pty=0 "$@"
       } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "$who: apt-get install $* failed" >&2
    exit 1
  fi
  rm -f "$log"
}

# torm_missing PACKAGE...: prints those of them whose files CMake does not find.
torm_missing() {
  local dir status=0
  dir=$(mktemp -d)
  if cmake -S "$(dirname "${BASH_SOURCE[0]}")" -B "$dir" -G Ninja \
       "-DTORM_PROBE_PACKAGES=$(IFS=';'; echo "$*")" -DTORM_PROBE_MISSING="$dir/missing" \
       >"$dir/log" 2>&1; then
    cat "$dir/missing"
  else
    cat "$dir/log" >&2
    status=1
  fi
  rm -rf "$dir"
  return $status
}

torm_packages() {
  local who=$1 p out in_wanted=0
  local required=() wanted=() tools=() lacking=() lacking_required=()
  shift
  for p in "$@"; do
    if [ "$p" = -- ]; then in_wanted=1
    elif [ $in_wanted = 1 ]; then wanted+=("$p")
    else required+=("$p")
    fi
  done
  # Without CMake and Ninja nothing can be probed: those two come first.
  command -v cmake >/dev/null || tools+=(cmake)
  command -v ninja >/dev/null || tools+=(ninja-build)
  if [ ${#tools[@]} -gt 0 ]; then
    if ! torm_can_install; then
      echo "$who: this machine lacks ${tools[*]}; install them (as root) with: apt-get install ${tools[*]}" >&2
      exit 1
    fi
    torm_apt_install "$who" "${tools[@]}"
  fi
  local round
  for round in probe check; do
    out=$(torm_missing "${required[@]}" "${wanted[@]}") || exit 1
    lacking=() lacking_required=() torm_missing_wanted=()
    [ -z "$out" ] || mapfile -t lacking <<<"$out"
    for p in "${lacking[@]}"; do
      if [[ " ${required[*]} " == *" $p "* ]]; then lacking_required+=("$p"); else torm_missing_wanted+=("$p"); fi
    done
    if [ ${#lacking[@]} -eq 0 ] || ! torm_can_install; then
      break
    fi
    if [ $round = check ]; then
      # Installed, and still not found: nothing more to do here.
      if [ ${#lacking_required[@]} -gt 0 ]; then
        echo "$who: ${lacking_required[*]} installed, but CMake still does not find them" >&2
        exit 1
      fi
      break
    fi
    torm_apt_install "$who" "${lacking[@]}"
  done
  if [ ${#lacking_required[@]} -gt 0 ]; then
    echo "$who: these packages are needed, and this machine lacks them: ${lacking_required[*]}" >&2
    echo "install them (as root) with: apt-get install ${lacking[*]}" >&2
    exit 1
  fi
}
