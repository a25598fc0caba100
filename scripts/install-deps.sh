#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Dictella need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  dpkg-dev file desktop-file-utils
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxtst-dev portaudio19-dev libglib2.0-dev
  nlohmann-json3-dev libbrotli-dev brotli
  curl osslsigncode openssl ca-certificates
  xvfb openbox xcompmgr dbus dbus-x11 x11-utils xdotool xclip imagemagick libglib2.0-bin
  pulseaudio pulseaudio-utils libasound2-plugins sox espeak-ng
  gstreamer1.0-pulseaudio
  libopenblas-dev libdnnl-dev
  clang libclang-rt-14-dev clang-format
  g++-mingw-w64-x86-64 wine wine64
  python3 chromium
  tk8.6
)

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
