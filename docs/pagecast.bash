# bash completion for pagecast and pagecast-plan           -*- shell-script -*-
# Needs the helpers of the bash-completion package, which loads this file.
# pagecast-plan takes pagecast's options and a few of its own.

_pagecast() {
  local cur prev words cword split
  # -s splits "--format=sv" into the option and the value; one-dash
  # options take a value after "=" too.
  _init_completion -s || return
  if [[ $split == false && $cur == -[!-]*=* ]]; then
    prev=${cur%%=*}
    cur=${cur#*=}
    split=true
  fi

  # Options end at the first input or after "--"; from there on, every
  # word is a file or folder to export.
  local i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --)
        _filedir
        return ;;
      -A | --application | -application | -o | --output | -output | \
      -f | --format | -format | -q | --quality | -quality | \
      -b | --border | -border | -s | --scale | -scale | \
      --width | -width | --height | -height | \
      --jobs | -jobs | --shard | -shard | --manifest | -manifest | \
      --include | -include | --exclude | -exclude)
        ((i++)) ;;
      --index | -index)
        ((i++))
        [[ ${words[i]-} == @(md|adoc) ]] && ((i++)) ;;
      --index=@(md|adoc) | -index=@(md|adoc))
        ((i++)) ;;
      -?*) ;;
      *)
        _filedir
        return ;;
    esac
  done

  # The file after --index md or --index adoc.
  if ((cword >= 2)) && [[ $prev == @(md|adoc) &&
    ${words[cword - 2]} == @(--index|-index) ]] ||
    [[ $prev == @(--index|-index)=@(md|adoc) ]]; then
    _filedir
    return
  fi

  case $prev in
    -f | --format | -format)
      COMPREPLY=($(compgen -W 'pdf png jpg svg vsdx xml' -- "$cur"))
      return ;;
    -o | --output | -output)
      _filedir -d
      return ;;
    -A | --application | -application)
      COMPREPLY=($(compgen -c -- "$cur" | sort -u))
      return ;;
    -q | --quality | -quality | -b | --border | -border | -s | --scale | \
    -scale | --width | -width | --height | -height | --jobs | -jobs | \
    --shard | -shard)
      return ;;
    # Patterns for paths below the scanned folder, not names from here.
    --include | -include | --exclude | -exclude)
      return ;;
    --manifest | -manifest)
      _filedir
      return ;;
    --index | -index)
      # A format's name, whose FILE follows, or the file itself.
      COMPREPLY=($(compgen -W 'md adoc' -- "$cur"))
      _filedir '@(md|markdown|adoc|asciidoc)'
      return ;;
  esac
  $split && return

  if [[ $cur == -* ]]; then
    local plan_opts
    [[ ${1##*/} == pagecast-plan ]] && plan_opts=' --batch --check --editable-images --exclude --include --index --jobs --jsonl --manifest --ninja --shard'
    COMPREPLY=($(compgen -W '-A -I -V -X -b -e -f -h -o -q -r -s -t -u
      --application --border --crop --embed-diagram --embed-svg-images
      --enable-plugins --enable-xvfb --format --height --help --ignore-errors
      --output --quality --recursive --remove-page-suffix --scale
      --transparent --uncompressed --version --width'"${plan_opts-}" -- "$cur"))
    return
  fi
  _filedir
} &&
  complete -F _pagecast pagecast pagecast-plan
