#!/bin/sh
# libtorm.so.1 must need libc.so.6 and nothing else.
set -eu
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
soname=$(readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
echo "NEEDED: $needed; SONAME: $soname"
[ "$needed" = "libc.so.6" ] && [ "$soname" = "libtorm.so.1" ]
