#!/bin/sh
# The dynamic symbol table must hold exactly the names of the version script.
set -eu
lib=$1 map=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed -e 's@/\*.*\*/@@g' -e '/global:/,/local:/!d' -e 's/global://' -e 's/local:.*//' "$map" \
  | tr ';' '\n' | tr -d ' \t' | grep -v '^$' | sort > "$tmp/want"
nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort > "$tmp/have"
if ! diff "$tmp/want" "$tmp/have" > "$tmp/diff"; then
  echo "exported names differ from $map (< missing, > unexpected):"
  cat "$tmp/diff"
  exit 1
fi
echo "exports: $(wc -l < "$tmp/have") names, as listed"
