#!/bin/sh
# SPDX-License-Identifier: MIT
# A static build (BUILD_SHARED_LIBS=OFF) in a fresh tree, installed: the
# archives libtorm.a and libnemra.a and no shared library; the programs
# carry the archives, need no search path and do their work from a moved
# prefix (check_rpath.sh --installed); a C program built against the moved
# install through pkg-config --static (check_install.sh) and one through
# find_package (check_cmake_package.sh) both run.
#   check_static.sh SOURCE_DIR C_SOURCE CONSUMER_DIR VERSION LICENSE
set -eu
src=$1 csrc=$2 consumer=$3 version=$4 license=$5
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
quiet() {
  if ! "$@" > "$tmp/log" 2>&1; then
    echo "failed: $*"
    cat "$tmp/log"
    exit 1
  fi
}
quiet cmake -S "$src" -B "$tmp/build" -G Ninja -DBUILD_SHARED_LIBS=OFF -DTORM_BUILD_TESTS=OFF \
  -DTORM_BUILD_BENCH=OFF -DTORM_BUILD_MAN=OFF
quiet cmake --build "$tmp/build"
quiet cmake --install "$tmp/build" --prefix "$tmp/installed"
shared=$(find "$tmp/installed" -name '*.so*')
if [ -n "$shared" ] || [ -z "$(find "$tmp/installed" -name libnemra.a)" ]; then
  echo "the static build installed no archives, or shared libraries too:"
  find "$tmp/installed" -name 'lib*.so*' -o -name 'lib*.a'
  exit 1
fi
mkdir "$tmp/moved"
mv "$tmp/installed" "$tmp/moved/prefix"
libdir=$(dirname "$(find "$tmp/moved/prefix" -name libtorm.a)")
status=0
sh "$here/check_rpath.sh" --installed "$tmp/moved/prefix" "$libdir" || status=1
sh "$here/check_install.sh" "$tmp/build" "$csrc" "$version" "$license" || status=1
sh "$here/check_cmake_package.sh" "$tmp/build" "$csrc" "$consumer" || status=1
[ $status = 0 ] && echo "static build: archives only, programs without search paths, consumers through pkg-config --static and find_package"
exit $status
