#!/bin/sh
# The manual pages against the program: the options vesko-auto's --help lists are the
# options of its page's synopsis and the entries of its OPTIONS, neither one more nor one
# fewer, and those of the README's part on it; and both pages format without a warning.
#   manual_pages_test.sh VESKO-AUTO DIST-FOLDER README
set -u
auto=$1
dist=$2
readme=$3
status=0

options() { grep -oE -- '--[a-z][a-z0-9-]*' | sort -u; }
# The page's text between two headings, its dashes (\-) plain.
section() { sed 's/\\-/-/g' "$dist/vesko-auto.1" | awk -v from=".SH $1" '/^\.SH/ { on = ($0 == from); next } on'; }

help_options=$("$auto" --help | options)
[ -n "$help_options" ] || { echo "no options in $auto --help"; exit 1; }
synopsis=$(section SYNOPSIS | options)
# An entry is the line after .TP.
entries=$(section OPTIONS | awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' | options)

compare() {
  for o in $help_options; do
    printf '%s\n' "$2" | grep -qx -- "$o" || { echo "vesko-auto.1 $1 lacks $o, which --help lists"; status=1; }
  done
  for o in $2; do
    printf '%s\n' "$help_options" | grep -qx -- "$o" || { echo "vesko-auto.1 $1 names $o, which --help does not list"; status=1; }
  done
}
compare SYNOPSIS "$synopsis"
compare OPTIONS "$entries"
readme_options=$(awk '/^## / { on = ($0 == "## A whole shelf from the command line"); next } on' "$readme" | options)
for o in $help_options; do
  printf '%s\n' "$readme_options" | grep -qx -- "$o" || { echo "the README's part on vesko-auto lacks $o"; status=1; }
done

for page in "$dist/vesko-auto.1" "$dist/vesko.1"; do
  warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
  [ -z "$warnings" ] || { echo "$page: $warnings"; status=1; }
done
exit $status
