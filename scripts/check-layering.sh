#!/usr/bin/env bash
# Fails when a shell library includes a folder above it. Each line below names a library
# folder and the folders it may include besides its own; tests and fuzz targets may include
# anything, and icons/ is data, not a library.
set -euo pipefail
cd "$(dirname "$0")/../shell"

declare -A allowed=(
  [platform]=""
  [platform/posix]="platform"
  [manifest]="platform"
  [framework]="manifest platform"
  [platform/fake]="framework manifest platform platform/posix"
  [platform/linux]="framework manifest platform platform/posix"
  [services]="framework manifest platform platform/posix"
  [core]="framework manifest platform platform/posix"
  [app]="core services framework manifest platform platform/posix platform/fake platform/linux"
)

failed=0
while IFS= read -r file; do
  folder=$(dirname "$file")
  case "$folder" in tests | tests/* | fuzz | fuzz/* | icons) continue ;; esac
  if [ -z "${allowed[$folder]+set}" ]; then
    echo "$file: folder $folder is no known library" >&2
    failed=1
    continue
  fi
  while IFS= read -r included; do
    target=$(dirname "$included")
    [ "$target" = "$folder" ] || [ "$target" = icons ] && continue
    if [[ " ${allowed[$folder]} " != *" $target "* ]]; then
      echo "$file includes $included: $folder may not include $target" >&2
      failed=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files '*.h' '*.cpp' '*.inc')
exit "$failed"
