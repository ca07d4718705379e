#!/bin/sh
# Install into a temporary prefix and build a C program through pkg-config.
set -eu
build=$1 csrc=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libtorm.pc | head -1)")/..
test -L "$libdir/libtorm.so" && test -L "$libdir/libtorm.so.1"
for h in util misc sbuf param config ini daemonlet match; do
  test -f "$prefix/include/libtorm/$h.h"
done
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c11 -o "$prefix/prog" "$csrc" $(pkg-config --cflags --libs libtorm)
LD_LIBRARY_PATH="$libdir" "$prefix/prog"
