# bash completion for pagecast                             -*- shell-script -*-

_pagecast() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_CWORD:+${COMP_WORDS[COMP_CWORD-1]}}

  # Options end at the first input or after "--".
  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --) break ;;
      -A | --application | -application | -o | --output | -output | -f | --format | -format | \
      -q | --quality | -quality | -b | --border | -border | -s | --scale | -scale | \
      --width | -width | --height | -height)
        ((i++)) ;;
      -?*) ;;
      *) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac
  done

  case $prev in
    -f | --format | -format)
      COMPREPLY=($(compgen -W 'pdf png jpg svg vsdx xml' -- "$cur"))
      return ;;
    -o | --output | -output)
      COMPREPLY=($(compgen -d -- "$cur"))
      return ;;
    -A | --application | -application)
      COMPREPLY=($(compgen -c -- "$cur"))
      return ;;
    -q | --quality | -quality | -b | --border | -border | -s | --scale | -scale | \
    --width | -width | --height | -height)
      return ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '-A -I -V -X -b -e -f -h -o -q -r -s -t -u
      --application --border --crop --embed-diagram --embed-svg-images
      --enable-plugins --enable-xvfb --format --height --help --ignore-errors
      --output --quality --recursive --remove-page-suffix --scale
      --transparent --uncompressed --version --width' -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _pagecast pagecast
