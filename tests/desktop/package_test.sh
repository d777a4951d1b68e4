#!/usr/bin/env bash
# Packs an already built tree as a .deb, unpacks it into a throwaway root
# (dpkg -x) and runs both programs from there.
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vantry-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$SECONDS
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb)
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6' || { echo "no Qt in Depends"; exit 1; }
dpkg -x "$deb" "$work/root"
for f in usr/bin/vantry-desktop usr/bin/vantryctl \
         usr/share/applications/vantry-desktop.desktop \
         usr/share/applications/vantry-desktop-callback.desktop \
         usr/share/icons/hicolor/scalable/apps/vantry-desktop.svg; do
  [ -e "$work/root/$f" ] || { echo "missing in the package: $f"; exit 1; }
done
"$work/root/usr/bin/vantry-desktop" --help 2>&1 | grep -q '^Usage of ' ||
  { echo "vantry-desktop --help failed"; exit 1; }
"$work/root/usr/bin/vantryctl" --help | grep -q '^Usage: vantryctl' ||
  { echo "vantryctl --help failed"; exit 1; }
desktop-file-validate "$work/root/usr/share/applications/"*.desktop
echo "package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB, built and checked in $((SECONDS - start)) s"
