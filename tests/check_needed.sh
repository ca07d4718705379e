#!/bin/sh
# SPDX-License-Identifier: MIT
# Each library given (libtorm, libnemra) must need libc.so.6 and nothing
# else, and carry the soname lib<name>.so.1.
set -eu
case $1 in
  *.a)
    echo "SKIP: static archives (BUILD_SHARED_LIBS=OFF): nothing is loaded, the programs carry them"
    exit 77 ;;
esac
status=0
for lib in "$@"; do
  name=$(basename "$lib")
  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  echo "$name: NEEDED: $needed; SONAME: $soname"
  if [ "$needed" != "libc.so.6 " ] || [ "$soname" != "${name%%.so*}.so.1" ]; then
    status=1
  fi
done
exit $status
