#!/bin/sh
# SPDX-License-Identifier: MIT
# The installed programs find the libraries through one run-time search path,
# relative to their own directory, that ends in the library directory of the
# same prefix, and the libraries carry none. A path that climbs above the
# prefix hands the program to whoever may write there: for a prefix right
# below /tmp, anyone can create /tmp/lib and plant a libstdc++ that a torm-devd
# run as root then loads. Checked on this build's install and on a fresh build
# with other install directories, each from a prefix moved after the install,
# where the programs must still start and do their work. A library directory
# that was configured outside the prefix is reached by its absolute path.
# Where the libraries are static archives the programs carry them and need
# no search path at all.
#   check_rpath.sh SOURCE_DIR BUILD_DIR
#   check_rpath.sh --installed PREFIX LIBDIR     (an install made elsewhere)
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

# verify PREFIX LIBDIR: the search paths of every ELF file installed there.
verify() {
  prefix=$1 libdir=$2
  case $libdir/ in
    "$prefix"/*) inside=1 ;;
    *) inside=0 ;;
  esac
  programs=0
  shared=0
  if [ -e "$libdir/libtorm.so.1" ]; then
    shared=1
  fi
  find "$prefix" "$libdir" -type f | sort -u > "$tmp/files"
  while read -r f; do
    readelf -h "$f" >/dev/null 2>&1 || continue
    paths=$(readelf -d "$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
    if ! readelf -l "$f" | grep -q 'Requesting program interpreter'; then
      if [ -n "$paths" ]; then
        echo "${f#"$prefix"/}: a library with a search path: $paths"
        status=1
      fi
      continue
    fi
    programs=$((programs + 1))
    if [ $shared = 0 ]; then
      if [ -n "$paths" ]; then
        echo "${f#"$prefix"/}: a search path, though the libraries are static archives: $paths"
        status=1
      fi
      continue
    fi
    case $paths in
      *:* | *"
"* | '')
        echo "${f#"$prefix"/}: not exactly one search path: '$paths'"
        status=1
        continue ;;
      '$ORIGIN' | '$ORIGIN/'*)
        relative=1
        resolved=$(realpath -m "$(dirname "$f")${paths#'$ORIGIN'}") ;;
      /*)
        relative=0
        resolved=$(realpath -m "$paths") ;;
      *)
        echo "${f#"$prefix"/}: $paths is neither absolute nor relative to the program"
        status=1
        continue ;;
    esac
    if [ "$relative" = 0 ] && [ $inside = 1 ]; then
      echo "${f#"$prefix"/}: $paths does not start at the program's directory, so the prefix cannot move"
      status=1
    elif [ "$relative" = 1 ] && [ $inside = 0 ]; then
      echo "${f#"$prefix"/}: $paths climbs out of the prefix to the library directory $libdir"
      status=1
    fi
    if [ "$resolved" != "$(realpath "$libdir")" ]; then
      echo "${f#"$prefix"/}: $paths leads to $resolved, not to the library directory $libdir"
      status=1
    fi
  done < "$tmp/files"
  if [ "$programs" -lt 2 ]; then
    echo "$prefix: expected the daemonlet runner and torm-devd, found $programs programs"
    status=1
  fi
}

# run PREFIX: the runner answers, and torm-devd, started from the prefix as
# shipped, walks a one-device sysfs tree through the installed runner.
run() {
  prefix=$1
  runner=$(find "$prefix" -type f -name daemonlet)
  devd=$(find "$prefix" -type f -name torm-devd)
  if ! out=$(env -u LD_LIBRARY_PATH "$runner" --version 2>&1); then
    echo "${runner#"$prefix"/} --version: $out"
    status=1
  fi
  rm -rf "$tmp/sys" "$tmp/mnt"
  mkdir -p "$tmp/sys/devices/virtual/net/lo" "$tmp/sys/class/net" "$tmp/mnt"
  printf 'INTERFACE=lo\nIFINDEX=1\n' > "$tmp/sys/devices/virtual/net/lo/uevent"
  ln -s ../../../../class/net "$tmp/sys/devices/virtual/net/lo/subsystem"
  printf '%s\n' '[torm-config]' "acls = $prefix/share/torm-devd/acls" \
    "actions = $prefix/share/torm-devd/actions" "helpers = $(dirname "$runner")" \
    'loglevel = error' '[torm-OS]' "sysfs = $tmp/sys" > "$tmp/torm.conf"
  if ! (cd "$prefix" && env -u LD_LIBRARY_PATH "$devd" -f --once -c "$tmp/torm.conf" "$tmp/mnt") \
       > "$tmp/devd.log" 2>&1; then
    echo "${devd#"$prefix"/} -f --once failed:"
    cat "$tmp/devd.log"
    status=1
  elif ! grep -q '^add net /devices/virtual/net/lo' "$tmp/mnt/metadata/events.log" 2>/dev/null; then
    echo "${devd#"$prefix"/}: the events-log daemonlet wrote no line for the device:"
    cat "$tmp/devd.log"
    status=1
  fi
}

quiet() {
  if ! "$@" > "$tmp/log" 2>&1; then
    cat "$tmp/log"
    exit 1
  fi
}

if [ "$1" = --installed ]; then
  verify "$2" "$3"
  run "$2"
  exit $status
fi
src=$1 build=$2

# This build's install, moved: the default directories.
quiet cmake --install "$build" --prefix "$tmp/installed"
mkdir "$tmp/moved"
mv "$tmp/installed" "$tmp/moved/prefix"
verify "$tmp/moved/prefix" "$(dirname "$(find "$tmp/moved/prefix" -name libtorm.so.1)")"
run "$tmp/moved/prefix"

# Programs at other depths than bin/ and libexec/torm/, and another library
# directory: each program's path must follow its own directory.
quiet cmake -S "$src" -B "$tmp/build" -G Ninja -DTORM_BUILD_TESTS=OFF -DTORM_BUILD_BENCH=OFF \
  -DTORM_BUILD_MAN=OFF -DCMAKE_INSTALL_BINDIR=sbin/torm -DCMAKE_INSTALL_LIBEXECDIR=lib/exec \
  -DCMAKE_INSTALL_LIBDIR=lib64
quiet cmake --build "$tmp/build"
quiet cmake --install "$tmp/build" --prefix "$tmp/other"
mv "$tmp/other" "$tmp/moved/other"
verify "$tmp/moved/other" "$tmp/moved/other/lib64"
run "$tmp/moved/other"

[ $status = 0 ] && echo "run-time search paths: one per program, into the prefix's library directory; none in the libraries; the programs run from moved prefixes"
exit $status
