#!/usr/bin/env bash
# Loads a bash completion the way bash-completion does and checks what it
# offers. Each check types the words of a command line, as readline would
# split them, and compares the candidates with the expected ones.
#   completion_test.sh COMPLETION-FILE PROGRAM
set -u
helpers=/usr/share/bash-completion/bash_completion
if [ ! -r "$helpers" ]; then
  echo "bash-completion is not installed"
  exit 77
fi
completion=$(realpath "$1")
source "$helpers"
source "$completion"
program=$2
func=$(complete -p "$program" | sed -n 's/.*-F \([^ ]*\).*/\1/p')
failed=0

# offers LINE -- EXPECTED...: completing at the end of LINE offers EXPECTED.
offers() {
  local line=$1
  shift 2
  local want=("$@")
  COMP_LINE="$program $line"
  COMP_POINT=${#COMP_LINE}
  # readline splits at blanks and at the word breaks ("=" among them),
  # keeping a backslash-escaped blank inside its word.
  local IFS=$'\n'
  COMP_WORDS=($(printf '%s' "$COMP_LINE" |
    sed -e 's/\\ /\x01/g' -e 's/=/\n=\n/g' -e 's/ /\n/g' | sed 's/\x01/\\ /g'))
  unset IFS
  [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
  [[ $COMP_LINE == *"=" ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$func" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got exp
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' '|')
  exp=$(printf '%s\n' "${want[@]}" | sort | tr '\n' '|')
  if [ "$got" != "$exp" ]; then
    echo "$program: completing '$line': got [$got], want [$exp]"
    failed=1
  fi
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
mkdir "my docs" outdir
touch "file.drawio" "my docs/a.drawio" "links.md"

case $program in
  pagecast)
    all=(-A -I -V -X -b -e -f -h -o -q -r -s -t -u --application --border
         --crop --embed-diagram --embed-svg-images --enable-plugins
         --enable-xvfb --format --height --help --ignore-errors --output
         --quality --recursive --remove-page-suffix --scale --transparent
         --uncompressed --version --width)
    [ ${#all[@]} -eq 34 ] || { echo "the list of names is not 34 long"; failed=1; }
    offers "-" -- "${all[@]}"
    offers "--re" -- --recursive --remove-page-suffix
    offers "-f " -- pdf png jpg svg vsdx xml
    offers "--format v" -- vsdx
    offers "--format=" -- pdf png jpg svg vsdx xml
    offers "--format=p" -- pdf png
    offers "-f=s" -- svg
    offers "-r -f p" -- pdf png
    offers "-q " --
    # Folders for the output, each candidate one word, blanks and all.
    offers "-o " -- "my docs" outdir
    offers "--output=o" -- outdir
    offers "-o my" -- "my docs"
    offers "my" -- "my docs"
    # After "--" or the first input, only files: no option names.
    offers "-- -" --
    offers "-r -- fi" -- file.drawio
    offers "file.drawio -" --
    offers "file.drawio fi" -- file.drawio
    offers "-A bas" -- $(compgen -c -- bas | sort -u)
    ;;
  pagecast-plan)
    offers "--n" -- --ninja
    offers "--ba" -- --batch
    offers "--s" -- --scale --shard
    offers "--shard " --
    offers "--jobs 4 --f" -- --format
    offers "--manifest fi" -- file.drawio
    offers "--jobs 4 my" -- "my docs"
    offers "--in" -- --include --index
    offers "--e" -- --editable-images --embed-diagram --embed-svg-images \
      --enable-plugins --enable-xvfb --exclude
    offers "--exclude " --
    offers "--include=" --
    offers "--include '*.drawio' --exclude .git my" -- "my docs"
    offers "--exclude x --ma" -- --manifest
    offers "--index " -- adoc links.md md "my docs" outdir
    offers "--index links.md fi" -- file.drawio
    # --index md|adoc FILE: any file after the format, then inputs.
    offers "--index m" -- md "my docs"
    offers "--index md " -- file.drawio links.md "my docs" outdir
    offers "--index=adoc fi" -- file.drawio
    offers "--index md site.txt --ch" -- --check
    offers "--index md site.txt fi" -- file.drawio
    offers "--ch" -- --check
    offers "--check --j" -- --jobs --jsonl
    ;;
  pagecast-drawio-adapter)
    offers "--he" -- --headless --height --help
    offers "--export a --he" -- --headless --height
    offers "--ba" -- --batch
    offers "--export a --ba" --
    offers "--cache" -- --cache-stats --cache-clear
    offers "--export a --cache" --
    offers "--format s" -- svg
    offers "--output=ou" -- outdir
    offers "--export fi" -- file.drawio
    offers "-p " --
    ;;
  pagecast-render)
    all=(--all-pages --batch --border --cache-clear --cache-stats --crop
         --disable-gpu --embed-diagram --embed-svg-images --enable-plugins
         --export --format --headless --height --help --layers --no-sandbox
         --output --page-index --page-range --quality --scale --server-status
         --server-stop --strict --svg-links-target --svg-theme --transparent
         --uncompressed --version --width)
    offers "--" -- "${all[@]}"
    offers "-x a --st" -- --strict
    # The program's own options come only first.
    offers "--he" -- --headless --height --help
    offers "-x a --he" -- --headless --height
    offers "--ba" -- --batch
    offers "-f png --ba" --
    offers "--cache" -- --cache-stats --cache-clear
    offers "-x a --cache" --
    offers "--batch file.drawio 0 a.png -- --v" --
    offers "--serv" -- --server-status --server-stop
    offers "-f png --serv" --
    offers "--e" -- --embed-diagram --embed-svg-images --enable-plugins --export
    offers "-f " -- pdf png jpg jpeg svg xml vsdx
    offers "--format=j" -- jpg jpeg
    offers "--svg-theme " -- dark light auto
    offers "--svg-links-target=s" -- same-win
    # The diagram after -x, an output path after -o, files when alone.
    offers "-x fi" -- file.drawio
    offers "--export=my" -- "my docs"
    offers "-o ou" -- outdir
    offers "-f png fi" -- file.drawio
    offers "--batch fi" -- file.drawio
    offers "-p " --
    offers "--page-range " --
    offers "-s " --
    ;;
  *)
    echo "no checks for $program"
    failed=1
    ;;
esac

# In a real interactive bash, through readline: what one Tab makes of the
# typed line.
if command -v tmux >/dev/null; then
  sock=pagecast-completion-$$
  rc=$tmp/.bashrc
  printf '%s\n' "PS1='$ '" "source $helpers" "source '$completion'" >"$rc"
  tab() {
    local line=$1 want=$2 got
    # A server that is still going away from the check before can make
    # the start fail; it is tried again.
    local try
    for try in 1 2 3; do
      tmux -L "$sock" new-session -d -x 200 -y 10 \
        "cd '$tmp' && exec bash --noprofile --rcfile '$rc' -i" && break
      sleep 0.5
    done
    # Wait for the prompt, then type; then give readline time to answer.
    local n
    for ((n = 0; n < 50; n++)); do
      tmux -L "$sock" capture-pane -p | grep -q '^\$' && break
      sleep 0.1
    done
    tmux -L "$sock" send-keys "$program $line" Tab
    sleep 0.5
    got=$(tmux -L "$sock" capture-pane -p | sed -n 's/^\$ //p' | head -n 1)
    tmux -L "$sock" kill-server
    for ((n = 0; n < 20; n++)); do
      tmux -L "$sock" has-session 2>/dev/null || break
      sleep 0.1
    done
    # The pane holds no trailing blanks: a completed word's space is gone.
    if [ "$got" != "$program $want" ]; then
      echo "$program: Tab after '$line' in bash: got [$got], want [$program $want]"
      failed=1
    fi
  }
  case $program in
    pagecast)
      tab "my" "my\\ docs/"
      tab "my\\ docs/" "my\\ docs/a.drawio"
      tab "-o ou" "-o outdir/"
      tab "--remove-p" "--remove-page-suffix"
      tab "--format=sv" "--format=svg"
      tab "-f=jp" "-f=jpg"
      ;;
    pagecast-render)
      tab "--page-r" "--page-range"
      tab "-x my\\ docs/" "-x my\\ docs/a.drawio"
      tab "--svg-theme=da" "--svg-theme=dark"
      ;;
  esac
else
  echo "tmux is not installed: the checks through readline were not run"
fi

[ $failed -eq 0 ] && echo "bash completion of $program: all checks passed"
exit $failed
