#!/usr/bin/env bash
# Installs the Debian packages that Dictella needs, and only those missing:
#   scripts/install-deps.sh               what building and running the two programs need
#   scripts/install-deps.sh --test        that, and what the tests, benchmarks, the package
#                                         check and CI add
#   scripts/install-deps.sh --list [--test]   prints the names, one a line, installs nothing
# It uses sudo when not run as root.
set -euo pipefail

# The compilers and the build's libraries and tools, and what the shell uses as it runs: curl,
# osslsigncode with the CA bundle, the session bus of the tray, GStreamer's Pulse source for
# the web view's microphone.
run_packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxtst-dev portaudio19-dev libglib2.0-dev
  nlohmann-json3-dev libbrotli-dev brotli
  curl osslsigncode ca-certificates dbus
  gstreamer1.0-pulseaudio
)
# googletest and the benchmark library; the private desktop of the GUI tests and its test
# audio; the package check; the matrix libraries the benchmarks compare with; the fuzzers'
# compiler, the format check, the Windows build under wine and the CPU without AVX2 under
# qemu; the helpers of the end-to-end and page tests. None of them comes with the list above
# (scripts/check-deps.sh checks it); python3, openssl, dpkg-dev and the gio tool, which the
# tests use too, do.
test_packages=(
  git file desktop-file-utils lintian
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb openbox xcompmgr dbus-x11 x11-utils xdotool xclip imagemagick
  pulseaudio pulseaudio-utils libasound2-plugins sox espeak-ng
  libopenblas-dev libdnnl-dev
  clang libclang-rt-14-dev clang-format
  g++-mingw-w64-x86-64 wine wine64 qemu-user-static
  chromium tk8.6
)

list=0 test=0
for arg in "$@"; do
  case "$arg" in
    --list) list=1 ;;
    --test) test=1 ;;
    *)
      echo "usage: $0 [--list] [--test]" >&2
      exit 2
      ;;
  esac
done
packages=("${run_packages[@]}")
[ "$test" -eq 0 ] || packages+=("${test_packages[@]}")
if [ "$list" -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
