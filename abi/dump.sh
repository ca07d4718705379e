# SPDX-License-Identifier: MIT
# Sourced (sh) by abi/update and tests/check_abi.sh, so that the baseline and
# the check read a library the same way.
#   torm_abi_dump PREFIX NAME OUT
# writes the ABI of libNAME.so.1 as installed in PREFIX (libtorm, libnemra)
# to OUT, as abidw reads it from the library's debugging information:
# - what the library exports, and the types reachable from it; the types of
#   the installed headers count as the library's own (--headers-dir,
#   --header-file), others are dropped;
# - nothing that depends on where the checkout or the build lies: no path of
#   the library or of the compiler's directory, no source locations (which
#   only move when a comment does), and each translation unit named from the
#   top of the source tree;
# - type ids from a hash of each type, not a running count, so that a change
#   to one type leaves the ids of the others as they were.
torm_abi_dump() {
  _prefix=$1 _name=$2 _out=$3
  _lib=$(find "$_prefix" -name "lib$_name.so.1" | head -1)
  if [ "$_name" = torm ]; then
    set -- --headers-dir "$(dirname "$(find "$_prefix" -path '*/libtorm/util.h' | head -1)")"
  else
    set -- --header-file "$(find "$_prefix" -name "lib$_name.h" | head -1)"
  fi
  abidw "$@" --drop-private-types --exported-interfaces-only --drop-undefined-syms \
    --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash \
    --out-file "$_out.raw" "$_lib" || return 1
  sed -E "s@^( *<abi-instr [^>]*path=')[^']*/((libtorm|nemra)/[^/']*')@\1\2@" "$_out.raw" > "$_out"
  rm -f "$_out.raw"
}
