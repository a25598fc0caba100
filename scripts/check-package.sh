#!/usr/bin/env bash
# Checks the Debian package as a user meets it:
#   scripts/check-package.sh PACKAGE.deb BUILD
# its name, version and dependencies; lintian, which must report no error and no warning; its
# files (the two programs, their manual pages, the desktop entry, the icon at every size of
# shell/icons, the copyright file, the changelog and the lintian overrides; nothing else, and
# no more from `cmake --install` of BUILD); the programs' hardening as readelf shows it; the
# manual page's exit codes against the README's; the desktop entry with desktop-file-validate;
# that apt can install it here; the unpacked glossa_cli on a generated model and recording,
# which must print what BUILD/bin/glossa_cli (the tested one) prints; and the unpacked
# dictella_desktop inside a private desktop, whose window must carry the entry's
# StartupWMClass and the package's themed icon at every size. BUILD is a build with the tests
# and benchmarks.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "package: FAIL $*" >&2
  exit 1
}
ok() { echo "package: ok   $*"; }

# Inside the private desktop: ROOT WMCLASS SIZES. Starts the unpacked shell and looks at its
# window, whose icon must come at SIZES ("Icon (16 x 16) Icon (24 x 24) ...", sorted).
if [ "${1:-}" = --window ]; then
  root=$2 wmclass=$3 expected_sizes=$4
  export XDG_DATA_DIRS="$root/usr/share:/usr/share"
  # Nothing listens there: the check stays on this machine.
  export DICTELLA_URL="http://127.0.0.1:9/audionotes/"
  log="$root.window.log"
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
    [ "$sizes" = "$expected_sizes" ] && break
    sleep 0.1
  done
  [ "$sizes" = "$expected_sizes" ] ||
    fail "the window's icon is not the themed one at $expected_sizes: ${sizes:-none}"
  ok "the main window's icon: the theme's, at $expected_sizes"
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

# lintian leaves its ELF index in the temporary directory.
mkdir "$work/lintian"
TMPDIR="$work/lintian" lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian reports errors or warnings"; }
ok "lintian: no error, no warning"

doc=./usr/share/doc/dictella-desktop
# The icon, in the theme's folder of its size, for each image that the tree holds.
icons=$(cd "$here/../shell/icons" && ls -- *x*.png |
  sed 's/x\.png$/.png/; s|^\(.*\)\.png$|./usr/share/icons/hicolor/\1/apps/org.dictella.desktop.png|')
expected=$(sort <<FILES
./usr/bin/dictella_desktop
./usr/bin/glossa_cli
./usr/share/man/man1/dictella_desktop.1.gz
./usr/share/man/man1/glossa_cli.1.gz
./usr/share/applications/org.dictella.desktop.desktop
$icons
$doc/copyright
$doc/changelog.Debian.gz
./usr/share/lintian/overrides/dictella-desktop
FILES
)
same_files() {  # same_files WHAT LIST
  [ "$2" = "$expected" ] ||
    fail "$1: $(diff <(echo "$expected") <(echo "$2") | grep '^[<>]' | tr '\n' ' ')"
}
files=$(dpkg-deb --contents "$deb" | awk '$1 ~ /^-/ { print $6 }' | sort)
same_files "the package's files" "$files"
modes=$(dpkg-deb --contents "$deb" | awk '$1 ~ /^-/ && $1 != ($6 ~ /^\.\/usr\/bin\// ? "-rwxr-xr-x" : "-rw-r--r--") { print $1, $6 }')
[ -z "$modes" ] || fail "modes other than 0755 for the programs and 0644 for the rest: $modes"
ok "files: the two programs, two manual pages, the entry, $(wc -l <<<"$icons") icons, copyright, changelog, overrides"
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
window_sizes=""
for folder in "$root"/usr/share/icons/hicolor/*; do
  # "48x48" holds 48-pixel images, "128x128@2" 256-pixel ones.
  size=$(basename "$folder" | sed 's/x.*//') scale=$(basename "$folder" | sed -n 's/.*@//p')
  pixels=$((size * ${scale:-1}))
  icon="$folder/apps/$(key Icon).png"
  file "$icon" | grep -q "PNG image data, $pixels x $pixels," ||
    fail "not a $pixels-pixel PNG: $(file "$icon")"
  [ -n "$scale" ] || window_sizes+="Icon ($size x $size)"$'\n'
done
window_sizes=$(sort <<<"$window_sizes" | grep . | tr '\n' ' ')
ok "icons: PNGs of the size of their folder, $(ls "$root/usr/share/icons/hicolor" | tr '\n' ' ')"

# Full RELRO, PIE, a stack protector and fortified calls, as Debian's own programs have them.
for program in dictella_desktop glossa_cli; do
  elf="$root/usr/bin/$program"
  readelf -hW "$elf" | grep -q 'Type: *DYN' || fail "$program is not position-independent"
  readelf -dW "$elf" | grep -q 'FLAGS_1.*PIE' || fail "$program is not a PIE"
  readelf -lW "$elf" | grep -q GNU_RELRO || fail "$program has no RELRO segment"
  readelf -dW "$elf" | grep -qE '\(FLAGS\).*BIND_NOW' || fail "$program is not bound at start (BIND_NOW)"
  symbols=$(readelf --dyn-syms -W "$elf")
  grep -q ' __stack_chk_fail' <<<"$symbols" || fail "$program has no stack protector"
  fortified=$(grep -oE ' __[a-z0-9_]+_chk\b' <<<"$symbols" | sort -u | tr -d '\n')
  [ -n "$fortified" ] || fail "$program calls no fortified function"
  ok "$program: PIE, full RELRO, stack protector, fortified:$fortified"
done

# The manual pages as man reads them, and the exit codes of glossa_cli(1) as the README has
# them: "Exit codes: 0 text printed (possibly empty), 2 wrong arguments, ...".
for page in glossa_cli dictella_desktop; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns about $page(1): $warnings"
done
readme_codes=$(tr '\n' ' ' <"$here/../README.md" | sed -n 's/.*Exit codes: \([^.]*\)\..*/\1/p' |
  sed 's/, \([0-9][0-9]*\) /\n\1 /g' | tr -s ' ')
page_codes=$(zcat "$root/usr/share/man/man1/glossa_cli.1.gz" | awk '
  function flush() { if (code != "") print code " " text; code = ""; text = "" }
  /^\.SH/ { flush(); inside = /EXIT STATUS/; next }
  !inside { next }
  /^\.TP/ { flush(); next }
  /^\.B [0-9]+$/ { code = $2; next }
  code != "" && !/^\./ { text = text (text == "" ? "" : " ") $0 }
  END { flush() }')
[ -n "$readme_codes" ] || fail "no exit codes in the README"
[ "$page_codes" = "$readme_codes" ] ||
  fail "glossa_cli(1) and the README disagree on the exit codes: $(diff <(echo "$readme_codes") <(echo "$page_codes") | grep '^[<>]' | tr '\n' ' ')"
ok "glossa_cli(1) has the README's exit codes: $(cut -d' ' -f1 <<<"$page_codes" | tr '\n' ' ')"

head -n 1 "$root/$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable"
changelog_version=$(zcat "$root/$doc/changelog.Debian.gz" | sed -n '1s/^dictella-desktop (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$(field Version)" ] ||
  fail "the changelog's last entry is for ${changelog_version:-nothing}, the package is $(field Version)"
ok "copyright in the machine-readable format; the changelog's last entry is $changelog_version"

# The shell looks for the engine beside its own executable.
[ -x "$(dirname "$root/usr/bin/dictella_desktop")/glossa_cli" ] || fail "no glossa_cli beside dictella_desktop"
"$build/bin/e2e_fixture" --int8 "$work/inputs"
text=$("$root/usr/bin/glossa_cli" "$work/inputs/модель.gigaam" "$work/inputs/речь.wav") ||
  fail "the unpacked glossa_cli failed with $?"
tested=$("$build/bin/glossa_cli" "$work/inputs/модель.gigaam" "$work/inputs/речь.wav")
[ -n "$text" ] || fail "the unpacked glossa_cli printed nothing"
[ "$text" = "$tested" ] || fail "the unpacked glossa_cli printed \"$text\", the tested one \"$tested\""
ok "the unpacked glossa_cli prints the tested one's text (${#text} characters)"

"$here/with-desktop.sh" bash "$here/check-package.sh" --window "$root" "$(key StartupWMClass)" "$window_sizes"
