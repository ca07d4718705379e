#!/bin/sh
# SPDX-License-Identifier: MIT
# Install into a temporary prefix and read the manual as a user would:
# - every name of libtorm's version script and every name that libnemra
#   exports has its page in man3, with its NAME line and its #include;
# - every record and callback type of the installed headers has its page
#   (torm_config, torm_daemonlet, sbuf_t and torm_params among them), every
#   field documented;
# - the index page libtorm(7) is what man -M PREFIX/share/man libtorm finds,
#   and it names every header's overview page and every program;
# - the pages are all configured (no @VARIABLE@ left), the generated ones
#   dated, and their DESCRIPTION opens with a sentence about the name;
# - every page formats without a warning, within 80 columns (MANWIDTH=80).
set -eu
build=$1 map=$2 built=$3 nemra=${4:-}
if [ "$built" != 1 ]; then
  echo "SKIP: the section 3 pages were not built (doxygen or xsltproc missing at configure time)"
  exit 77
fi
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
man=$prefix/share/man
status=0
fail() {
  printf '%s\n' "$*"
  status=1
}

# NAME PAGE INCLUDE: the page of NAME exists, with its NAME line and the
# #include of its header.
want_page() {
  page=$man/man3/$1.3
  if [ ! -f "$page" ]; then
    fail "no page for $1: $page"
  elif ! grep -q "^\\\\&$1 \\\\- " "$page" || ! grep -q "^\\.B #include <$2" "$page"; then
    fail "$page: no NAME line for $1 or no #include <$2...> in its synopsis"
  fi
}

names=$(sed -e 's@/\*.*\*/@@g' "$map" | tr '\n' ' ' | sed -e 's@/\*[^*]*\*/@@g' \
  -e 's/.*global://' -e 's/local:.*//' | tr ';' '\n' | tr -d ' \t' | grep -v '^$')
count=0
for name in $names; do
  count=$((count + 1))
  want_page "$name" libtorm/
done
if [ -n "$nemra" ]; then
  nemra_names=$(nm -D --defined-only "$nemra" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sed 's/@.*//')
  [ -n "$nemra_names" ] || fail "$nemra exports no name"
  for name in $nemra_names; do
    count=$((count + 1))
    want_page "$name" libnemra.h
  done
  want_page libnemra libnemra.h
fi

# The types of the installed headers: the structures (defined at the start
# of a line, with a typedef or without) and the function pointer types.
cat "$prefix"/include/libtorm/*.h > "$prefix/headers"
[ ! -f "$prefix/include/libnemra.h" ] || cat "$prefix/include/libnemra.h" >> "$prefix/headers"
records=$(sed -n -e 's/^struct \([A-Za-z_][A-Za-z0-9_]*\) {.*/\1/p' \
  -e 's/^} *\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p' "$prefix/headers")
callbacks=$(sed -n -e 's/^typedef [^(]*(\*\([A-Za-z_][A-Za-z0-9_]*\)).*/\1/p' "$prefix/headers")
for type in $(printf '%s\n' torm_config torm_daemonlet sbuf_t torm_params $records $callbacks | sort -u); do
  page=$man/man3/$type.3
  if [ ! -f "$page" ]; then
    fail "no page for the type $type: $page"
    continue
  fi
  case " torm_config torm_daemonlet sbuf_t torm_params $(echo $records) " in
    *" $type "*) grep -q '^\.SH FIELDS$' "$page" || fail "$page: no FIELDS" ;;
  esac
  # Each tag of FIELDS is followed by its text before the next tag.
  awk '/^\.SH / { fields = ($0 == ".SH FIELDS") }
       fields && /^\.TP/ { if (tag != "") bare = bare " " tag; tag = "?"; next }
       fields && tag == "?" { tag = $0; next }
       fields && tag != "" && /^\\&/ { tag = "" }
       END { if (tag != "") bare = bare " " tag; if (bare != "") { print bare; exit 1 } }' \
    "$page" >/dev/null || fail "$page: a field without its documentation"
done

for page in man1/torm-devd.1 man1/torm-monitor.1 man8/torm-daemonlet.8 man7/libtorm.7; do
  [ -f "$man/$page" ] || fail "no page $man/$page"
done
for page in "$man"/man3/libtorm_*.3 "$man"/man3/libnemra.3 "$man"/man1/torm-devd.1 \
            "$man"/man1/torm-monitor.1 "$man"/man8/torm-daemonlet.8; do
  [ -f "$page" ] || continue
  base=$(basename "$page") sec=${page##*.}
  base=${base%.*}
  # (A hyphen may be written \- in the page.)
  pattern=$(printf '%s' "$base" | sed 's/-/\\\\?-/g')
  grep -Eq "(^|[^[:alnum:]_])$pattern([[:space:]]|\\\\f[RP])*\\($sec\\)" "$man/man7/libtorm.7" 2>/dev/null ||
    fail "libtorm(7) does not name $base($sec)"
done

for page in "$man"/man*/*.[0-9]; do
  if grep -n '@[A-Z_][A-Z_]*@' "$page"; then
    fail "$page: not configured"
  fi
done
# .TH NAME SECTION "DATE" ...: a date in the pages made here.
for page in "$man"/man3/*.3 "$man/man7/libtorm.7"; do
  [ -f "$page" ] || continue
  grep -q '^\.TH [^ ]* [0-9] "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]" ' "$page" ||
    fail "$page: no date in its .TH line"
done
# The first DESCRIPTION text of a page of one name begins with that name,
# and a call's (or a macro's with arguments) goes on with a verb: "NAME()
# returns ..."; a header's says what the header covers.
for page in "$man"/man3/*.3; do
  name=$(basename "$page" .3)
  first=$(awk '/^\.SH / { d = ($0 == ".SH DESCRIPTION"); next } d && /^\\&/ { print; exit }' "$page")
  case $first in
    "\\&The header \\fB<"*"\\fR covers "*) ;;
    "\\&\\fB$name\\fR() "*) verb=${first#*"() "} verb=${verb%% *}
      case $verb in
        *s) ;;
        *) fail "$page: DESCRIPTION reads \"$name() $verb ...\", not a sentence" ;;
      esac ;;
    "\\&\\fB$name\\fR is "* | "\\&\\fBstruct $name\\fR is "*) ;;
    *) fail "$page: DESCRIPTION does not open with a sentence about $name: $first" ;;
  esac
done

# Formatting: groff finds nothing to warn about (-ww: every warning), and
# the page as man shows it (man -l, MANWIDTH=80; groff at 80 columns where
# man is missing) has no line over 80 characters. Characters, not bytes: the
# bullet and the hyphen of UTF-8 output are one column but three bytes.
formatted=
if command -v groff >/dev/null; then
  for page in "$man"/man*/*.[0-9]; do
    if ! out=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || [ -n "$out" ]; then
      fail "$page does not format cleanly: $out"
    fi
  done
  formatted=", formatted without a warning"
fi
if command -v perl >/dev/null && { command -v man >/dev/null || command -v groff >/dev/null; }; then
  for page in "$man"/man*/*.[0-9]; do
    if command -v man >/dev/null; then
      out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$prefix/out") || out="man -l failed $out"
    else
      out=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -rLL=80n -P-cbou "$page" 2>&1 >"$prefix/out") || out="groff failed $out"
    fi
    [ -z "$out" ] || fail "$page does not format cleanly: $out"
    wide=$(perl -CSD -ne 's/.\x08//g; chomp; print "$.: ", length, ": $_\n" if length > 80' "$prefix/out")
    [ -z "$wide" ] || fail "$page: lines over 80 columns:
$wide"
    # The header line shows TITLE(SECTION) whole at both ends, wherever the
    # two fit beside each other.
    title=$(sed -n 's/^\.TH \([^ ]*\) \([0-9]\) .*/\1(\2)/p' "$page" | sed 's/\\-/-/g')
    header=$(sed -n 1p "$prefix/out")
    if [ $((2 * ${#title})) -lt ${#header} ]; then
      case $header in
        "$title "*" $title") ;;
        *) fail "$page: its header line is not \"$title ... $title\": $header" ;;
      esac
    fi
  done
  formatted="$formatted, within 80 columns"
else
  echo "no man or groff, or no perl: the pages were not formatted"
fi
if command -v man >/dev/null; then
  # The user's view: man -M PREFIX/share/man [3] NAME.
  out=$(MANWIDTH=80 man -M "$man" 3 torm_subprocess 2>&1) || status=1
  echo "$out" | grep -q '#include <libtorm/util.h>' || fail "man -M 3 torm_subprocess: $out"
  for name in torm_config torm_daemonlet sbuf_t torm_params; do
    [ "$(man -M "$man" -w 3 "$name" 2>&1)" = "$man/man3/$name.3" ] || fail "man -M 3 $name does not find $man/man3/$name.3"
  done
  [ "$(man -M "$man" -w libtorm 2>&1)" = "$man/man7/libtorm.7" ] || fail "man -M $man libtorm does not find libtorm(7)"
fi
[ $status = 0 ] && echo "man pages: $count exported names, the types, libtorm(7) and the programs$formatted"
exit $status
