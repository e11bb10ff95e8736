#!/usr/bin/env bash
# Loads the bash completion of pagecast and checks what it offers.
set -u
source "$1"
failed=0

# offers WORD... -- EXPECTED...: completing the last WORD offers EXPECTED.
offers() {
  local words=() want=()
  while [ "$1" != "--" ]; do words+=("$1"); shift; done
  shift
  want=("$@")
  COMP_WORDS=(pagecast "${words[@]}")
  COMP_CWORD=${#words[@]}
  COMPREPLY=()
  _pagecast
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  local exp
  exp=$(printf '%s\n' "${want[@]}" | sort | tr '\n' ' ')
  if [ "$got" != "$exp" ]; then
    echo "completing '${words[*]}': got [$got], want [$exp]"
    failed=1
  fi
}

all=(-A -I -V -X -b -e -f -h -o -q -r -s -t -u --application --border --crop
     --embed-diagram --embed-svg-images --enable-plugins --enable-xvfb --format
     --height --help --ignore-errors --output --quality --recursive
     --remove-page-suffix --scale --transparent --uncompressed --version --width)
[ ${#all[@]} -eq 34 ] || { echo "the list of names is not 34 long"; failed=1; }
offers - -- "${all[@]}"
offers --re -- --recursive --remove-page-suffix
offers --e -- --embed-diagram --embed-svg-images --enable-plugins --enable-xvfb
offers -f "" -- pdf png jpg svg vsdx xml
offers --format v -- vsdx
offers -r -f p -- pdf png
offers -q "" --

tmp=$(mktemp -d)
mkdir "$tmp/outdir"
touch "$tmp/file.drawio"
offers -o "$tmp/out" -- "$tmp/outdir"
# After the first input, everything is an input: no option names.
(cd "$tmp" && offers file.drawio - --)
offers "$tmp/file.drawio" "$tmp/fi" -- "$tmp/file.drawio"
rm -rf "$tmp"

[ $failed -eq 0 ] && echo "bash completion: all checks passed"
exit $failed
