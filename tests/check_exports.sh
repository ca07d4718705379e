#!/bin/sh
# SPDX-License-Identifier: MIT
# The dynamic symbol table must hold exactly the names of the version script,
# each of them under the script's version node.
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
