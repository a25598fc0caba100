#!/usr/bin/env bash
# glossa_cli and a program that loads the library, run by qemu's user-mode emulator as older
# processors: without AVX2, FMA or F16C both refuse with a message naming what is missing
# (glossa_cli with exit code 7); with all three they work as on the host.
#   cpu_check_test.sh glossa_cli e2e_fixture model_load_probe
set -uo pipefail
cli=$1 fixture=$2 probe=$3

qemu=""
for candidate in /usr/bin/qemu-x86_64-static /usr/bin/qemu-x86_64; do
  if [ -x "$candidate" ]; then qemu=$candidate; break; fi
done
if [ -z "$qemu" ]; then
  echo "FAIL: no qemu-x86_64-static or qemu-x86_64 in /usr/bin (Debian package qemu-user-static)" >&2
  exit 1
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"  # where an emulated processor's core dump would land
"$fixture" "$dir" || { echo "FAIL: $fixture could not write its model"; exit 1; }
model="$dir/модель.gigaam" wav="$dir/речь.wav"
native_text=$("$cli" "$model" "$wav") || { echo "FAIL: glossa_cli fails on the host"; exit 1; }
[ -n "$native_text" ] || { echo "FAIL: the model says nothing on the host"; exit 1; }

failures=0
# check WHAT EXPECTED_CODE EXPECTED_STDERR_LINE ACTUAL_CODE STDERR_FILE
check() {
  local what=$1 want_code=$2 want_line=$3 code=$4 err=$5
  if [ "$code" != "$want_code" ]; then
    echo "FAIL: $what: exit code $code, expected $want_code"; cat "$err"; failures=$((failures + 1))
  elif [ -n "$want_line" ] && ! grep -qxF -- "$want_line" "$err"; then
    echo "FAIL: $what: no line \"$want_line\" on standard error:"; cat "$err"
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}

# Westmere has none of the three, SandyBridge AVX alone, IvyBridge F16C as well.
while read -r cpu missing; do
  "$qemu" -cpu "$cpu" "$cli" "$model" "$wav" >"$dir/out" 2>"$dir/err"
  check "glossa_cli on $cpu" 7 "cpu: the processor lacks $missing, which glossa_cli needs" $? \
    "$dir/err"
  [ -s "$dir/out" ] && { echo "FAIL: glossa_cli on $cpu printed a text"; failures=$((failures + 1)); }
  "$qemu" -cpu "$cpu" "$probe" "$model" >"$dir/out" 2>"$dir/err"
  check "model_load_probe on $cpu" 1 "the processor lacks $missing, which the engine needs" $? \
    "$dir/err"
done <<'CASES'
Westmere AVX2, FMA and F16C
SandyBridge AVX2, FMA and F16C
IvyBridge AVX2 and FMA
CASES

# A processor with all three: the same text as on the host.
"$qemu" -cpu Haswell "$cli" "$model" "$wav" >"$dir/out" 2>"$dir/err"
check "glossa_cli on Haswell" 0 "" $? "$dir/err"
if [ "$(cat "$dir/out")" != "$native_text" ]; then
  echo "FAIL: glossa_cli on Haswell printed another text than on the host"
  failures=$((failures + 1))
fi
"$qemu" -cpu Haswell "$probe" "$model" >"$dir/out" 2>"$dir/err"
check "model_load_probe on Haswell" 0 "" $? "$dir/err"

[ "$failures" -eq 0 ]
