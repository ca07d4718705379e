#!/bin/sh
# SPDX-License-Identifier: MIT
# README's `cmake --build build --target devd-run` on a fresh build tree: the
# staging install takes everything that the build installs (the section 3
# man pages too, when doxygen and xsltproc are at hand), so the target must
# build all of it before installing, then run one cold-plug pass of
# torm-devd over this machine's /sys.
#   check_devd_run.sh SOURCE_DIR
set -eu
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! cmake -S "$src" -B "$tmp/build" -G Ninja -DTORM_BUILD_TESTS=OFF -DTORM_BUILD_BENCH=OFF \
     > "$tmp/log" 2>&1 || ! cmake --build "$tmp/build" --target devd-run > "$tmp/log" 2>&1; then
  cat "$tmp/log"
  exit 1
fi
if ! grep -q '^total: [0-9]* events' "$tmp/log"; then
  echo "devd-run printed no summary:"
  cat "$tmp/log"
  exit 1
fi
echo "devd-run on a fresh tree: $(grep '^total:' "$tmp/log")"
