#!/bin/sh
# SPDX-License-Identifier: MIT
# The ABI of the built libtorm.so.1 and libnemra.so.1 against the
# baseline in abi/ (1.0's): a function removed or changed, or a record that
# programs built against 1.0 lay out (struct torm_config, struct
# torm_daemonlet, ...) changed in any way, fails; so does a name added under
# a version node that the baseline already holds, since programs built
# against 1.0 take such a node as 1.0's. Names added under a new node are
# compatible and only listed. Both sides go through abi/dump.sh, so that the
# baseline and the build are read alike. Skipped for static archives, for a
# build without debugging information and without abigail-tools.
#   check_abi.sh BUILD_DIR ABI_DIR LIBRARY_FILE
set -eu
build=$1 abi=$2 file=$3
case $file in
  *.a)
    echo "SKIP: libtorm is a static archive here (BUILD_SHARED_LIBS=OFF): no shared ABI to keep"
    exit 77 ;;
esac
for tool in abidw abidiff; do
  if ! command -v $tool > /dev/null; then
    echo "SKIP: no $tool (Debian: apt-get install abigail-tools)"
    exit 77
  fi
done
if ! readelf -S -W "$file" | grep -q ' \.debug_info '; then
  echo "SKIP: $(basename "$file") has no debugging information to read its types from (build with -g: RelWithDebInfo or Debug)"
  exit 77
fi
. "$abi/dump.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! cmake --install "$build" --prefix "$tmp/prefix" > "$tmp/log" 2>&1; then
  cat "$tmp/log"
  exit 1
fi
# versions FILE: "name version" of every exported name of a dump.
versions() {
  sed -n "s/^ *<elf-symbol name='\([^']*\)'\(.* version='\([^']*\)'\)\{0,1\}.*/\1 \3/p" "$1" | sort
}
incompatible=0 misplaced=0
for name in torm nemra; do
  base=$abi/lib$name.abi
  now=$tmp/lib$name.abi
  torm_abi_dump "$tmp/prefix" $name "$now"
  arch=$(sed -n "1s/.* architecture='\([^']*\)'.*/\1/p" "$base")
  if [ "$(sed -n "1s/.* architecture='\([^']*\)'.*/\1/p" "$now")" != "$arch" ]; then
    echo "SKIP: the baseline describes $arch, this build another architecture"
    exit 77
  fi
  if ! abidiff --no-added-syms "$base" "$now" > "$tmp/report" 2>&1; then
    echo "lib$name.so.1 is not compatible with its baseline abi/lib$name.abi:"
    cat "$tmp/report"
    incompatible=1
    continue
  fi
  versions "$base" > "$tmp/base-names"
  versions "$now" | while read -r symbol node; do
    if ! grep -q "^$symbol " "$tmp/base-names"; then
      if [ -n "$node" ] && grep -q " $node\$" "$tmp/base-names"; then
        echo "lib$name.so.1: $symbol is new, but under $node, which the baseline already holds;" \
          "a name added after a release goes into a new version node of libtorm/libtorm.map" \
          "that inherits the last one (LIBTORM_1.1 { global: ...; } LIBTORM_1.0;)"
        echo > "$tmp/misplaced"
      else
        echo "lib$name.so.1: $symbol${node:+ ($node)} is new since the baseline (compatible)"
      fi
    fi
  done
  [ ! -f "$tmp/misplaced" ] || misplaced=1
done
[ $misplaced = 0 ] || [ $incompatible = 1 ] || exit 1
if [ $incompatible = 1 ]; then
  echo
  echo "A program built against the baseline may fail with this library. A change meant to be"
  echo "made takes a new soname with it (the project's next major version: libtorm.so.2), or, for"
  echo "a changed function, a new version node in libtorm/libtorm.map, the old symbol kept under"
  echo "the old node. Then record the new baseline, and commit abi/ along with the change:"
  echo "  $abi/update $build"
  exit 1
fi
echo "ABI: libtorm.so.1 and libnemra.so.1 compatible with their baselines in abi/"
