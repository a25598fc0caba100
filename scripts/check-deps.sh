#!/usr/bin/env bash
# Checks the split of scripts/install-deps.sh on a fresh Debian 12 as apt sees it: from a
# system of the required and important packages alone (computed from this machine's package
# lists, nothing is installed), what `install-deps.sh` would install must hold none of the
# packages that `--test` adds. Prints how much each list installs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "deps: FAIL $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/dictella-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
: >"$work/empty"
: >"$work/extended_states"

simulate() {  # simulate STATUS PACKAGE...: the names apt would install, sorted
  local status=$1
  shift
  apt-get --simulate --no-install-recommends -o Dir::State::status="$status" \
    -o Dir::State::extended_states="$work/extended_states" install "$@" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt cannot install: $*"; }
  awk '/^Inst / { print $2 }' "$work/apt.log" | sort -u
}
mebibytes() {  # the installed size of the packages named on standard input
  xargs -r apt-cache show --no-all-versions |
    awk '/^Installed-Size:/ { kib += $2 } END { printf "%.0f MiB", kib / 1024 }'
}

# The base system: what the required and important packages pull in, as installed.
apt-cache dumpavail | awk -v RS= '/\nPriority: (required|important)\n/ || /\nEssential: yes\n/ {
  match($0, /^Package: [^\n]*/); print substr($0, 10, RLENGTH - 9) }' | sort -u >"$work/priority"
[ -s "$work/priority" ] || fail "apt knows no required packages (run apt-get update)"
simulate "$work/empty" $(cat "$work/priority") >"$work/base"
apt-cache dumpavail | awk -v ORS='\n\n' -v names="$work/base" '
  BEGIN { while ((getline line < names) > 0) wanted[line] = 1; RS = "" }
  { match($0, /^Package: [^\n]*/); name = substr($0, 10, RLENGTH - 9) }
  name in wanted && !(name in seen) {
    seen[name] = 1; sub(/^Package: [^\n]*\n/, "&Status: install ok installed\n"); print }' \
  >"$work/status"
[ "$(grep -c '^Package: ' "$work/status")" -eq "$(wc -l <"$work/base")" ] || fail "the base system's status is incomplete"

bash "$here/install-deps.sh" --list | sort -u >"$work/run-list"
bash "$here/install-deps.sh" --list --test | sort -u | comm -23 - "$work/run-list" >"$work/test-list"
[ -s "$work/run-list" ] && [ -s "$work/test-list" ] || fail "install-deps.sh --list gives no lists"
simulate "$work/status" $(cat "$work/run-list") >"$work/run"
simulate "$work/status" $(cat "$work/run-list" "$work/test-list") >"$work/all"
echo "deps: ok   a base system of $(wc -l <"$work/base") packages"

# The toolchains that only the tests use, named apart from the lists: moving one of them to
# the run list must fail too.
sort -u >"$work/toolchains" <<'TOOLCHAINS'
chromium
clang
espeak-ng
g++-mingw-w64-x86-64
googletest
libbenchmark-dev
libdnnl-dev
libgtest-dev
lintian
qemu-user-static
sox
wine
xvfb
TOOLCHAINS
pulled=$(sort -u "$work/test-list" "$work/toolchains" | comm -12 "$work/run" - | tr '\n' ' ')
[ -z "$pulled" ] || fail "the run list installs test packages: $pulled"
echo "deps: ok   install-deps.sh installs $(wc -l <"$work/run") packages," \
  "$(mebibytes <"$work/run"), none of the test list"
echo "deps: ok   install-deps.sh --test installs $(wc -l <"$work/all") packages," \
  "$(mebibytes <"$work/all")"
