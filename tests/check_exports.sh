#!/bin/sh
# SPDX-License-Identifier: MIT
# The dynamic symbol table must hold exactly the names of the version script,
# each of them under the script's version node. A static archive has neither
# table nor nodes: there the names of default visibility, which a program or
# a shared library that takes the archive in may export, must be exactly
# those of the script.
set -eu
lib=$1 map=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed -e 's@/\*.*\*/@@g' "$map" | tr '\n' ' ' | sed -e 's@/\*[^*]*\*/@@g' > "$tmp/flat"
node=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_.]*\) *{.*/\1/p' "$tmp/flat")
if [ -z "$node" ]; then
  echo "$map names no version node"
  exit 1
fi
sed -e 's/.*global://' -e 's/local:.*//' "$tmp/flat" \
  | tr ';' '\n' | tr -d ' \t' | grep -v '^$' | sort > "$tmp/want"
case $lib in
  *.a)
    # readelf -s: Num, Value, Size, Type, Bind, Vis, Ndx, Name.
    readelf -s -W "$lib" | awk 'NF >= 8 && $5 != "LOCAL" && $6 == "DEFAULT" && $7 != "UND" {print $8}' \
      | sort -u > "$tmp/have"
    if ! diff "$tmp/want" "$tmp/have" > "$tmp/diff"; then
      echo "names of default visibility in $(basename "$lib") differ from $map (< missing, > unexpected):"
      cat "$tmp/diff"
      exit 1
    fi
    echo "exports: $(wc -l < "$tmp/have") names of default visibility in the static archive, as listed"
    exit 0 ;;
esac
# The node itself is an absolute symbol of the table.
nm -D --defined-only "$lib" | awk -v node="$node" '$3 != node {print $3}' | sed 's/@.*//' \
  | sort > "$tmp/have"
if ! diff "$tmp/want" "$tmp/have" > "$tmp/diff"; then
  echo "exported names differ from $map (< missing, > unexpected):"
  cat "$tmp/diff"
  exit 1
fi
# objdump -T: address, flags, section, size, version, name; a defined name
# outside the node shows Base (or no version at all).
objdump -T "$lib" | awk -v node="$node" '
  NF >= 6 && !/\*UND\*/ && $(NF-1) != node { print $NF " (" $(NF-1) ")" }' \
  > "$tmp/unversioned"
if [ -s "$tmp/unversioned" ]; then
  echo "exported names without the version node $node:"
  cat "$tmp/unversioned"
  exit 1
fi
echo "exports: $(wc -l < "$tmp/have") names, as listed, all under $node"
