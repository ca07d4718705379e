#!/bin/sh
# SPDX-License-Identifier: MIT
# The programs of examples/ as a user builds them: against a fresh install,
# moved elsewhere, once with pkg-config and once with find_package(libtorm
# 1.0); each then runs and must succeed.
set -eu
build=$1 examples=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/installed" >/dev/null
mv "$tmp/installed" "$tmp/prefix"
prefix=$tmp/prefix
pcdir=$(dirname "$(find "$prefix" -name libtorm.pc | head -1)")
export PKG_CONFIG_PATH=$pcdir
libdir=$(pkg-config --variable=libdir libtorm)
helpers=$(pkg-config --variable=helpersdir libtorm 2>/dev/null || true)
[ -n "$helpers" ] || helpers=$prefix/libexec/torm
status=0

mkdir -p "$tmp/pc"
for ex in minimal config daemonlet command_walk; do
  # shellcheck disable=SC2046 # the flags are words
  cc -std=c11 -Wall -Wextra -Werror -o "$tmp/pc/$ex" "$examples/$ex.c" $(pkg-config --cflags --libs libtorm) \
    -Wl,-rpath,"$libdir" || { echo "pkg-config build of $ex failed"; status=1; }
done
cmake -S "$examples" -B "$tmp/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$tmp/cmake.log" 2>&1 &&
  cmake --build "$tmp/cmake" >>"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; echo "CMake build failed"; status=1; }
[ $status = 0 ] || exit 1

# What they run on.
mkdir -p "$tmp/mnt" "$tmp/acls" "$tmp/actions" "$tmp/walk"
for f in b a c; do : >"$tmp/walk/$f"; done
printf '[torm-config]\nacls = %s\nactions = %s\nhelpers = %s\nloglevel = warn\n' \
  "$tmp/acls" "$tmp/actions" "$helpers" >"$tmp/torm.conf"

run() {  # run WAY EXAMPLE ARGS... : the example must end with 0
  way=$1 ex=$2
  shift 2
  if ! out=$(env -u LD_LIBRARY_PATH "$tmp/$way/$ex" "$@" 2>&1); then
    echo "$way/$ex $*: failed:"
    echo "$out"
    status=1
  fi
  echo "$out" >"$tmp/$way-$ex.out"
}
for way in pc cmake; do
  run "$way" minimal
  run "$way" config -c "$tmp/torm.conf" "$tmp/mnt"
  run "$way" daemonlet "$helpers"
  run "$way" command_walk "$tmp/walk"
  grep -q '^exit status 0, output: hello from libtorm$' "$tmp/$way-minimal.out" || { echo "$way/minimal said:"; cat "$tmp/$way-minimal.out"; status=1; }
  grep -q "^mount point $tmp/mnt\$" "$tmp/$way-config.out" || { echo "$way/config said:"; cat "$tmp/$way-config.out"; status=1; }
  grep -q '^request 2: result 0, reply 20$' "$tmp/$way-daemonlet.out" || { echo "$way/daemonlet said:"; cat "$tmp/$way-daemonlet.out"; status=1; }
  grep -q '^3 entries, ls counts 3' "$tmp/$way-command_walk.out" || { echo "$way/command_walk said:"; cat "$tmp/$way-command_walk.out"; status=1; }
done
[ $status = 0 ] && echo "examples: built with pkg-config and with find_package, all ran"
exit $status
