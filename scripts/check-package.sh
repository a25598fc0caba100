#!/usr/bin/env bash
# Checks the Debian package as a user meets it:
#   scripts/check-package.sh PACKAGE.deb BUILD
# its name, version and dependencies; its files (the two programs, the desktop entry, the
# icons, nothing else, and no more from `cmake --install` of BUILD); the desktop entry with
# desktop-file-validate; that apt can install it here; the unpacked glossa_cli on a generated
# model and recording, which must print what BUILD/bin/glossa_cli (the tested one) prints; and
# the unpacked dictella_desktop inside a private desktop, whose window must carry the entry's
# StartupWMClass and the package's themed icon at 32, 128 and 256 pixels. BUILD is a build
# with the tests and benchmarks.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "package: FAIL $*" >&2
  exit 1
}
ok() { echo "package: ok   $*"; }

# Inside the private desktop: ROOT WMCLASS. Starts the unpacked shell and looks at its window.
if [ "${1:-}" = --window ]; then
  root=$2 wmclass=$3
  export XDG_DATA_DIRS="$root/usr/share:/usr/share"
  # Nothing listens there: the check stays on this machine.
  export DICTELLA_URL="http://127.0.0.1:9/audionotes/"
  log=$(mktemp)
  "$root/usr/bin/dictella_desktop" >"$log" 2>&1 &
  pid=$!
  stop() {
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  }
  trap stop EXIT
  window=""
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; fail "dictella_desktop ended at start-up"; }
    window=$(xdotool search --name '^Dictella$' 2>/dev/null | tail -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { cat "$log" >&2; fail "no window titled Dictella within 30 s"; }
  class=$(xprop -id "$window" WM_CLASS)
  [ "$class" = "WM_CLASS(STRING) = \"$wmclass\", \"$wmclass\"" ] ||
    fail "the window's class is not the entry's StartupWMClass $wmclass: $class"
  ok "the main window's class: $wmclass"
  sizes=""
  for ((i = 0; i < 100; i++)); do
    # The whole property: xprop's default limit cuts a 256-pixel image off.
    sizes=$(xprop -len 4000000 -id "$window" _NET_WM_ICON |
      grep -o 'Icon ([0-9]* x [0-9]*)' | sort -u | tr '\n' ' ' || true)
    [ "$sizes" = "Icon (128 x 128) Icon (256 x 256) Icon (32 x 32) " ] && break
    sleep 0.1
  done
  [ "$sizes" = "Icon (128 x 128) Icon (256 x 256) Icon (32 x 32) " ] ||
    fail "the window's icon is not the themed one at 32, 128 and 256 pixels: ${sizes:-none}"
  ok "the main window's icon: the theme's, at 32, 128 and 256 pixels"
  kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; fail "dictella_desktop ended"; }
  exit 0
fi

[ $# -eq 2 ] || {
  echo "usage: $0 PACKAGE.deb BUILD" >&2
  exit 2
}
deb=$(realpath "$1")
build=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/dictella-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = dictella-desktop ] || fail "package name: $(field Package)"
[ "$(field Version)" = 0.1.16 ] || fail "version: $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture: $(field Architecture)"
ok "dictella-desktop 0.1.16 for $(field Architecture)"

# Package names alone, without versions or alternatives' bars.
depends=" $(field Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/ //g' | tr '\n' ' ') "
for needed in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 \
  libportaudio2 libx11-6 libxtst6 libglib2.0-0 libbrotli1 curl osslsigncode ca-certificates; do
  [[ "$depends" == *" $needed "* ]] || fail "no dependency on $needed: $(field Depends)"
done
ok "dependencies:$depends"

files=$(dpkg-deb --contents "$deb" | awk '$1 ~ /^-/ { print $6 }' | sort)
expected=$(sort <<'FILES'
./usr/bin/dictella_desktop
./usr/bin/glossa_cli
./usr/share/applications/org.dictella.desktop.desktop
./usr/share/icons/hicolor/32x32/apps/org.dictella.desktop.png
./usr/share/icons/hicolor/128x128/apps/org.dictella.desktop.png
./usr/share/icons/hicolor/256x256/apps/org.dictella.desktop.png
FILES
)
same_files() {  # same_files WHAT LIST
  [ "$2" = "$expected" ] ||
    fail "$1: $(diff <(echo "$expected") <(echo "$2") | grep '^[<>]' | tr '\n' ' ')"
}
same_files "the package's files" "$files"
ok "files: the two programs, the desktop entry and three icons, nothing else"
# A build with the tests and benchmarks installs no more than the package holds.
cmake --install "$build" --prefix "$work/prefix/usr" >/dev/null
same_files "cmake --install of $build" "$(cd "$work/prefix" && find . -type f | sort)"
ok "cmake --install of a build with the tests: the same files"

apt-get install --simulate --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt cannot install it"; }
grep -q '^Inst dictella-desktop ' "$work/apt.log" || { cat "$work/apt.log" >&2; fail "apt would not install it"; }
ok "apt can install it"

root="$work/root"
dpkg-deb --extract "$deb" "$root"
entry="$root/usr/share/applications/org.dictella.desktop.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate refuses the entry"
key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(key Name)" = Dictella ] || fail "the entry's name: $(key Name)"
[ "$(key Exec)" = dictella_desktop ] || fail "the entry's command: $(key Exec)"
[ "$(key Icon)" = org.dictella.desktop ] || fail "the entry's icon: $(key Icon)"
ok "desktop entry: valid, Dictella, icon $(key Icon), categories $(key Categories)"
for size in 32 128 256; do
  icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/$(key Icon).png"
  file "$icon" | grep -q "PNG image data, $size x $size," || fail "not a $size-pixel PNG: $(file "$icon")"
done
ok "icons: PNGs of 32, 128 and 256 pixels"

# The shell looks for the engine beside its own executable.
[ -x "$(dirname "$root/usr/bin/dictella_desktop")/glossa_cli" ] || fail "no glossa_cli beside dictella_desktop"
"$build/bin/e2e_fixture" --int8 "$work/inputs"
text=$("$root/usr/bin/glossa_cli" "$work/inputs/модель.gigaam" "$work/inputs/речь.wav") ||
  fail "the unpacked glossa_cli failed with $?"
tested=$("$build/bin/glossa_cli" "$work/inputs/модель.gigaam" "$work/inputs/речь.wav")
[ -n "$text" ] || fail "the unpacked glossa_cli printed nothing"
[ "$text" = "$tested" ] || fail "the unpacked glossa_cli printed \"$text\", the tested one \"$tested\""
ok "the unpacked glossa_cli prints the tested one's text (${#text} characters)"

"$here/with-desktop.sh" bash "$here/check-package.sh" --window "$root" "$(key StartupWMClass)"
