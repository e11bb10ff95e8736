# bash completion for pagecast-render                      -*- shell-script -*-
# Needs the helpers of the bash-completion package, which loads this file.

_pagecast_render() {
  local cur prev words cword split
  _init_completion -s || return

  case $prev in
    -f | --format)
      COMPREPLY=($(compgen -W 'pdf png jpg jpeg svg xml vsdx' -- "$cur"))
      return ;;
    -x | --export | -o | --output)
      _filedir
      return ;;
    --svg-theme)
      COMPREPLY=($(compgen -W 'dark light auto' -- "$cur"))
      return ;;
    --svg-links-target)
      COMPREPLY=($(compgen -W 'auto new-win same-win' -- "$cur"))
      return ;;
    -p | --page-index | -g | --page-range | -l | --layers | -q | --quality | \
    -s | --scale | -b | --border | --width | --height)
      return ;;
  esac
  if [[ $cur == -* ]]; then
    # --batch, --help, --version and the render server's two are the
    # program's own, and only first; the rest are draw.io's export options
    # and --strict.
    local opts='--export --output --format --page-index --page-range
      --all-pages --scale --border --width --height --transparent --quality
      --embed-diagram --embed-svg-images --crop --layers --uncompressed
      --svg-theme --svg-links-target --enable-plugins --disable-gpu
      --headless --no-sandbox --strict'
    ((cword == 1)) && opts+=' --batch --help --version --cache-stats
      --cache-clear --server-status --server-stop'
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  _filedir
} &&
  complete -F _pagecast_render pagecast-render
