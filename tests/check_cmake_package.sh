#!/bin/sh
# SPDX-License-Identifier: MIT
# Install into a temporary prefix, move the tree, then build and run a C
# program through find_package(libtorm 1.0) and libtorm::torm; the
# package's libtorm_HELPERS_DIR must name the runner's directory in the
# moved tree. A package of another major version must be refused.
set -eu
build=$1 csrc=$2 consumer=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/installed" >/dev/null
# The package must find its files from where they lie, not from where they
# were installed.
mv "$tmp/installed" "$tmp/prefix"
run() {
  if ! "$@" >"$tmp/log" 2>&1; then
    cat "$tmp/log"
    return 1
  fi
}
run cmake -S "$consumer" -B "$tmp/build" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" \
  -DTORM_CONSUMER_SOURCE="$csrc"
run cmake --build "$tmp/build"
# libnemra came along through libtorm::torm, and the build tree's rpath
# finds both libraries in the moved prefix; static archives, the program
# carries.
if [ -e "$(dirname "$(find "$tmp/prefix" -name libtorm.pc)")/../libtorm.so.1" ]; then
  readelf -d "$tmp/build/consumer" | grep -q 'NEEDED.*\[libnemra\.so\.1\]'
elif readelf -d "$tmp/build/consumer" | grep -q 'NEEDED.*\[lib\(torm\|nemra\)\.so'; then
  echo "the consumer of static archives still needs a shared libtorm or libnemra"
  exit 1
fi
"$tmp/build/consumer"
helpers=$(sed -n 1p "$tmp/build/libtorm-variables")
case $helpers in
  /*) ;;
  *) echo "libtorm_HELPERS_DIR is not absolute: '$helpers'"; exit 1 ;;
esac
if [ ! -f "$helpers/daemonlet" ] || [ ! -x "$helpers/daemonlet" ]; then
  echo "libtorm_HELPERS_DIR is $helpers, which holds no executable daemonlet"
  exit 1
fi
if cmake -S "$consumer" -B "$tmp/build2" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" \
     -DTORM_CONSUMER_SOURCE="$csrc" -DTORM_WANT_VERSION=2.0 >"$tmp/log" 2>&1; then
  echo "find_package(libtorm 2.0) accepted this package"
  exit 1
fi
grep -q 'not accepted' "$tmp/log"
echo "cmake package: consumer built and run, libtorm_HELPERS_DIR holds the runner; version 2.0 refused"
