# bash completion for pagecast-drawio-adapter              -*- shell-script -*-
# Needs the helpers of the bash-completion package, which loads this file.

_pagecast_drawio_adapter() {
  local cur prev words cword split
  _init_completion -s || return

  case $prev in
    -f | --format)
      COMPREPLY=($(compgen -W 'pdf png jpg svg vsdx xml' -- "$cur"))
      return ;;
    -o | --output)
      _filedir
      return ;;
    -p | --page-index | -q | --quality | -s | --scale | -b | --border | \
    --width | --height)
      return ;;
  esac
  if [[ $cur == -* ]]; then
    # --batch, --help, --version and the cache's --cache-stats and
    # --cache-clear are the launcher's own, and only first; the rest are
    # draw.io's export options, passed on.
    local opts='--export --format --output --page-index --all-pages
      --border --scale --width --height --quality --crop --transparent
      --embed-diagram --embed-svg-images --uncompressed --enable-plugins
      --no-sandbox --disable-gpu --headless'
    ((cword == 1)) && opts+=' --batch --help --version --cache-stats --cache-clear'
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  _filedir
} &&
  complete -F _pagecast_drawio_adapter pagecast-drawio-adapter
