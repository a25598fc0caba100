#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests.
#   scripts/test.sh            optimised build, every test
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   scripts/test.sh tsan       ThreadSanitizer, the tests labelled tsan
#   scripts/test.sh fuzz       every libFuzzer target for FUZZ_SECONDS (30) on its seed corpus
#   scripts/test.sh mingw      cross-compiles glossa_cli.exe for 64-bit Windows and compares it,
#                              run under wine, with the Linux build
#   scripts/test.sh package    builds the Debian package and checks it (scripts/check-package.sh)
# JOBS (default: the number of processors) sets how many build and test jobs run at once.
# Every pass runs its tests with a temporary directory and a home of their own, and fails when
# they leave anything in either.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test

mode=${1:-release}
jobs=${JOBS:-$(nproc)}

# isolated COMMAND...: runs the command with TMPDIR and HOME in a fresh folder, the XDG
# per-user folders under that HOME, and fails when anything is left in them afterwards.
isolated() {
  local scratch status=0 left
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/dictella-test.XXXXXX")
  mkdir "$scratch/tmp" "$scratch/home"
  (
    export TMPDIR="$scratch/tmp" HOME="$scratch/home"
    unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME
    "$@"
  ) || status=$?
  left=$(cd "$scratch" && find tmp home -mindepth 1 -maxdepth 2 | sort)
  rm -rf "$scratch"
  if [ -n "$left" ]; then
    echo "test.sh: left behind in \$TMPDIR (tmp/) or under \$HOME (home/):" >&2
    echo "$left" >&2
    [ "$status" -ne 0 ] || status=1
  fi
  return "$status"
}

case "$mode" in
  release|asan|tsan)
    cmake --preset "$mode" >/dev/null
    cmake --build --preset "$mode" -j "$jobs"
    isolated ctest --preset "$mode" -j "$jobs"
    ;;
  fuzz)
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "$jobs"
    fuzz_all() {
      local seconds=${FUZZ_SECONDS:-30} pids=() names=() failed=0 name seeds
      export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
      for corpus_file in build/fuzz/fuzz/*.corpus; do
        [ -e "$corpus_file" ] || continue
        name=$(basename "$corpus_file" .corpus)
        seeds=$(cat "$corpus_file")
        # New inputs go to a scratch folder; the seeds in the repository stay as they are.
        mkdir "$TMPDIR/$name"
        "build/fuzz/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=4096 "$TMPDIR/$name" \
          "$seeds" >"build/fuzz/$name.log" 2>&1 &
        pids+=($!) names+=("$name")
      done
      for i in "${!pids[@]}"; do
        if wait "${pids[$i]}"; then
          echo "fuzz ${names[$i]}: ok ($(grep -c . "build/fuzz/${names[$i]}.log") log lines)"
        else
          echo "fuzz ${names[$i]}: FAILED"; tail -n 40 "build/fuzz/${names[$i]}.log"; failed=$((failed + 1))
        fi
        rm -rf "${TMPDIR:?}/${names[$i]}"
      done
      echo "fuzz: ${#pids[@]} targets, $failed failed"
      [ "$failed" -eq 0 ]
    }
    isolated fuzz_all
    ;;
  mingw)
    cmake --preset mingw >/dev/null
    cmake --build --preset mingw -j "$jobs"
    ls -l build/mingw/bin/glossa_cli.exe
    cmake --preset release >/dev/null
    cmake --build build/release -j "$jobs" --target glossa_cli e2e_fixture
    isolated bash scripts/compare-windows-cli.sh build/release/bin/glossa_cli \
      build/mingw/bin/glossa_cli.exe build/release/bin/e2e_fixture
    ;;
  package)
    cmake --preset package >/dev/null
    cmake --build --preset package -j "$jobs"
    rm -f build/package/dictella-desktop_*.deb
    (cd build/package && cpack >/dev/null)
    # The check compares with the tested glossa_cli and with an install of the test build.
    cmake --preset release >/dev/null
    cmake --build --preset release -j "$jobs" --target dictella_desktop glossa_cli e2e_fixture
    isolated bash scripts/check-package.sh build/package/dictella-desktop_*.deb build/release
    ;;
  *)
    echo "unknown mode: $mode (release, asan, tsan, fuzz, mingw, package)" >&2
    exit 2
    ;;
esac
