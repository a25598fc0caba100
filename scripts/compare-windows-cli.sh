#!/usr/bin/env bash
# Runs glossa_cli.exe under wine and the Linux glossa_cli on the same model and recordings,
# kept in a folder with a Cyrillic name as a user folder may have, and fails when their texts
# or exit codes differ.
#   scripts/compare-windows-cli.sh linux/glossa_cli windows/glossa_cli.exe e2e_fixture
set -euo pipefail
linux=$(realpath "$1") windows=$(realpath "$2") fixture=$(realpath "$3")

work=$(mktemp -d)
# wine's server keeps a folder in TMPDIR and outlives the last program by a few seconds.
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir "$work/tmp"
export TMPDIR="$work/tmp" WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# wine turns the arguments into UTF-16 by the locale; the names are UTF-8.
export LC_ALL=C.UTF-8
folder="$work/Иван"
"$fixture" "$folder"
cd "$folder"

run() {  # run <binary...> -- <args...>: prints the exit code, then the text
  local code=0
  "$@" >"$work/out" 2>"$work/err" || code=$?
  echo "$code"
  cat "$work/out"
}

failed=0
check() {  # check <what> <args...>
  local what=$1
  shift
  local want got
  want=$(run "$linux" "$@")
  got=$(run wine "$windows" "$@")
  if [ "$want" = "$got" ]; then
    echo "windows cli: $what: exit ${want%%$'\n'*}, same text"
  else
    echo "windows cli: $what: differs"
    echo "  linux: $want"
    echo "  wine:  $got"
    failed=$((failed + 1))
  fi
}

check "speech" модель.gigaam речь.wav
check "speech, absolute paths" "$folder/модель.gigaam" "$folder/речь.wav"
check "silence" модель.gigaam тишина.wav
check "not a WAV" модель.gigaam не-wav.wav
check "missing recording" модель.gigaam нет.wav
check "missing model" нет.gigaam речь.wav
check "no arguments"
[ "$(run "$linux" модель.gigaam речь.wav | tail -n +2)" != "" ] || {
  echo "windows cli: the model recognised nothing, so nothing was compared"
  failed=$((failed + 1))
}
exit "$failed"
