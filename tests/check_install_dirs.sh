#!/bin/sh
# SPDX-License-Identifier: MIT
# GNUInstallDirs lets CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR be
# absolute. Outside the prefix, the .pc files, the CMake package and the
# programs' search path must name those directories as they are; below the
# prefix, the install must stay relocatable like one with relative
# directories. Each case: a fresh build, installed, then a C program built
# through pkg-config and one through find_package, both run, and the
# installed programs checked and run by check_rpath.sh.
#   check_install_dirs.sh SOURCE_DIR C_SOURCE CONSUMER_DIR
set -eu
src=$1 csrc=$2 consumer=$3
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

quiet() {
  if ! "$@" > "$tmp/log" 2>&1; then
    echo "failed: $*"
    cat "$tmp/log"
    exit 1
  fi
}

# install NAME PREFIX LIBDIR INCLUDEDIR: a fresh build of the library and
# programs, installed into PREFIX with the two directories absolute.
install_tree() {
  quiet cmake -S "$src" -B "$tmp/build-$1" -G Ninja -DTORM_BUILD_TESTS=OFF -DTORM_BUILD_BENCH=OFF \
    -DTORM_BUILD_MAN=OFF -DCMAKE_INSTALL_PREFIX="$2" -DCMAKE_INSTALL_LIBDIR="$3" \
    -DCMAKE_INSTALL_INCLUDEDIR="$4"
  quiet cmake --build "$tmp/build-$1"
  quiet cmake --install "$tmp/build-$1"
}

# consumers NAME LIBDIR INCLUDEDIR: both .pc files name the two directories,
# pkg-config's flags build a program that runs, and so does find_package.
consumers() {
  name=$1 libdir=$2 includedir=$3
  export PKG_CONFIG_PATH="$libdir/pkgconfig"
  for pc in libtorm libnemra; do
    got=$(pkg-config --variable=libdir $pc):$(pkg-config --variable=includedir $pc)
    case $got in
      *//*)
        echo "$name: $pc.pc joins its paths with a doubled slash: $got"
        status=1 ;;
    esac
    if [ "$(realpath -m "${got%%:*}"):$(realpath -m "${got#*:}")" != "$libdir:$includedir" ]; then
      echo "$name: $pc.pc gives libdir:includedir $got, not $libdir:$includedir"
      status=1
    fi
  done
  flags=$(pkg-config --cflags --libs libtorm)
  for flag in $flags; do
    case $flag in
      -I* | -L*)
        if [ ! -d "${flag#-?}" ]; then
          echo "$name: pkg-config gives $flag, which is no directory"
          status=1
        fi ;;
    esac
  done
  # shellcheck disable=SC2086
  if ! cc -std=c11 -o "$tmp/$name-pc" "$csrc" $flags -Wl,-rpath,"$libdir" > "$tmp/log" 2>&1; then
    echo "$name: the C program does not build with $flags:"
    cat "$tmp/log"
    status=1
  elif ! env -u LD_LIBRARY_PATH "$tmp/$name-pc" > "$tmp/log" 2>&1; then
    echo "$name: the C program built through pkg-config fails:"
    cat "$tmp/log"
    status=1
  fi
  quiet cmake -S "$consumer" -B "$tmp/consumer-$name" -G Ninja -Dlibtorm_DIR="$libdir/cmake/libtorm" \
    -DTORM_CONSUMER_SOURCE="$csrc"
  quiet cmake --build "$tmp/consumer-$name"
  if ! env -u LD_LIBRARY_PATH "$tmp/consumer-$name/consumer" > "$tmp/log" 2>&1; then
    echo "$name: the C program built through find_package(libtorm) fails:"
    cat "$tmp/log"
    status=1
  fi
}

# Outside the prefix, as a distribution may put them.
install_tree outside "$tmp/prefix" "$tmp/abs/lib64" "$tmp/abs/include"
consumers outside "$tmp/abs/lib64" "$tmp/abs/include"
sh "$here/check_rpath.sh" --installed "$tmp/prefix" "$tmp/abs/lib64" || status=1

# Below the prefix: the tree still moves.
install_tree below "$tmp/first" "$tmp/first/lib64" "$tmp/first/inc"
mkdir "$tmp/moved"
mv "$tmp/first" "$tmp/moved/prefix"
consumers below "$tmp/moved/prefix/lib64" "$tmp/moved/prefix/inc"
sh "$here/check_rpath.sh" --installed "$tmp/moved/prefix" "$tmp/moved/prefix/lib64" || status=1

[ $status = 0 ] && echo "absolute library and include directories: as named outside the prefix, relocatable below it"
exit $status
