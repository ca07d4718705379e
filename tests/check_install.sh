#!/bin/sh
# SPDX-License-Identifier: MIT
# Install into a temporary prefix, move the tree, and build a C program
# through pkg-config (with --static where the libraries are static
# archives); helpersdir must name the runner's directory in the moved tree,
# and the licence lie in share/doc/libtorm. The version must agree everywhere: the project's, version.h's,
# pkg-config's, the CMake package's and, for shared libraries, the file name
# and soname.
#   check_install.sh BUILD_DIR C_SOURCE VERSION LICENSE
set -eu
build=$1 csrc=$2 version=$3 license=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/installed" >/dev/null
# The .pc files must find the prefix from where they lie.
mkdir "$tmp/moved"
mv "$tmp/installed" "$tmp/moved/prefix"
prefix=$tmp/moved/prefix
libdir=$(dirname "$(find "$prefix" -name libtorm.pc | head -1)")/..
if [ -e "$libdir/libtorm.so" ]; then
  shared=1 static=
  test -L "$libdir/libtorm.so" && test -L "$libdir/libtorm.so.1"
else
  shared=0 static=--static
  test -f "$libdir/libtorm.a" && test -f "$libdir/libnemra.a"
fi
for h in util misc sbuf param config ini daemonlet match version; do
  test -f "$prefix/include/libtorm/$h.h"
done
if ! cmp -s "$license" "$prefix/share/doc/libtorm/LICENSE"; then
  echo "the licence is not installed as share/doc/libtorm/LICENSE"
  exit 1
fi
export PKG_CONFIG_PATH="$libdir/pkgconfig"
helpers=$(pkg-config --variable=helpersdir libtorm)
if [ ! -f "$helpers/daemonlet" ] || [ ! -x "$helpers/daemonlet" ]; then
  echo "pkg-config --variable=helpersdir libtorm gives $helpers, which holds no executable daemonlet"
  exit 1
fi
# shellcheck disable=SC2086
cc -std=c11 -o "$tmp/prog" "$csrc" $(pkg-config $static --cflags --libs libtorm)
if [ $shared = 0 ] && readelf -d "$tmp/prog" | grep -q 'NEEDED.*\[lib\(torm\|nemra\)\.so'; then
  echo "a program built with pkg-config --static still needs a shared libtorm or libnemra"
  exit 1
fi
LD_LIBRARY_PATH="$libdir" "$tmp/prog"

# util.h brings the version macros along.
printf '%s\n' '#include <libtorm/util.h>' '#include <stdio.h>' \
  'int main(void) { printf("%d.%d.%d %s\n", TORM_VERSION_MAJOR, TORM_VERSION_MINOR,' \
  '                        TORM_VERSION_PATCH, TORM_VERSION); return 0; }' > "$tmp/v.c"
cc -std=c11 -o "$tmp/v" "$tmp/v.c" $(pkg-config --cflags libtorm)
header=$("$tmp/v")
pc=$(pkg-config --modversion libtorm)
pkg=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$libdir/cmake/libtorm/libtormConfigVersion.cmake")
if [ $shared = 0 ]; then
  echo "version: project $version; version.h $header; pkg-config $pc; CMake $pkg; static archives"
  [ "$header" = "$version $version" ] && [ "$pc" = "$version" ] && [ "$pkg" = "$version" ]
  exit
fi
file=$(basename "$(readlink -f "$libdir/libtorm.so")")
soname=$(readelf -d "$libdir/libtorm.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
echo "version: project $version; version.h $header; pkg-config $pc; CMake $pkg; $file, soname $soname"
[ "$header" = "$version $version" ] && [ "$pc" = "$version" ] && [ "$pkg" = "$version" ] \
  && [ "$file" = "libtorm.so.$version" ] && [ "$soname" = "libtorm.so.${version%%.*}" ]
