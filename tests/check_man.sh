#!/bin/sh
# SPDX-License-Identifier: MIT
# Install into a temporary prefix: every name of the version script must have
# its page in share/man/man3 there, and the programs theirs in man1 and man8.
# Where groff or man are at hand, the pages must also format without a
# warning, the way man -l reads them.
set -eu
build=$1 map=$2 built=$3
if [ "$built" != 1 ]; then
  echo "SKIP: the section 3 pages were not built (doxygen or xsltproc missing at configure time)"
  exit 77
fi
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
man=$prefix/share/man
status=0
names=$(sed -e 's@/\*.*\*/@@g' "$map" | tr '\n' ' ' | sed -e 's@/\*[^*]*\*/@@g' \
  -e 's/.*global://' -e 's/local:.*//' | tr ';' '\n' | tr -d ' \t' | grep -v '^$')
count=0
for name in $names; do
  count=$((count + 1))
  page=$man/man3/$name.3
  if [ ! -f "$page" ]; then
    echo "no page for $name: $page"
    status=1
  elif ! grep -q "^\\\\&$name \\\\- " "$page" || ! grep -q '^\.B #include <libtorm/' "$page"; then
    echo "$page: no NAME line or no #include in its synopsis"
    status=1
  fi
done
for page in man1/torm-devd.1 man8/torm-daemonlet.8; do
  if [ ! -f "$man/$page" ]; then
    echo "no page $man/$page"
    status=1
  fi
done
[ $status = 0 ] || exit 1

if command -v groff >/dev/null; then
  for page in "$man"/man*/*.[0-9]; do
    if ! out=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || [ -n "$out" ]; then
      echo "$page does not format cleanly:"
      echo "$out"
      status=1
    fi
  done
fi
if command -v man >/dev/null; then
  # The user's view: man -M PREFIX/share/man 3 NAME, and man -l on the file.
  out=$(MANWIDTH=80 man -M "$man" 3 torm_subprocess 2>&1) || status=1
  echo "$out" | grep -q '#include <libtorm/util.h>' || { echo "man -M: $out"; status=1; }
  for page in "$man/man3/torm_subprocess.3" "$man/man1/torm-devd.1" "$man/man8/torm-daemonlet.8"; do
    if ! warn=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || [ -n "$warn" ]; then
      echo "man -l $page: $warn"
      status=1
    fi
  done
fi
[ $status = 0 ] && echo "man pages: $count names of $(basename "$map") and the two programs, all formatted"
exit $status
