#!/usr/bin/env bash
# Packs an already built tree as a .deb, checks it as Debian would (lintian),
# unpacks it into a throwaway root (dpkg -x) and runs both programs from there.
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vantry-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$SECONDS
for tool in lintian man; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/setup installs it)"; exit 1; }
done
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb)
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6' || { echo "no Qt in Depends"; exit 1; }
desc=$(dpkg-deb -f "$deb" Description)
case $desc in
  *';'*) echo "stray ';' in the package's description:"; echo "$desc"; exit 1 ;;
esac
dpkg -x "$deb" "$work/root"
doc=usr/share/doc/vantry-desktop
man=usr/share/man/man1
for f in usr/bin/vantry-desktop usr/bin/vantryctl \
         usr/share/applications/vantry-desktop.desktop \
         usr/share/applications/vantry-desktop-callback.desktop \
         usr/share/icons/hicolor/scalable/apps/vantry-desktop.svg \
         $doc/changelog.Debian.gz $doc/copyright $man/vantry-desktop.1.gz $man/vantryctl.1.gz; do
  [ -e "$work/root/$f" ] || { echo "missing in the package: $f"; exit 1; }
done
# The Debian revision is the changelog's.
version=$(dpkg-deb -f "$deb" Version)
zcat "$work/root/$doc/changelog.Debian.gz" | head -1 | grep -qF "vantry-desktop ($version)" ||
  { echo "changelog.Debian's first entry is not $version"; exit 1; }
# Help and version are answers: on standard output, status 0.
bin=$work/root/usr/bin
out=$("$bin/vantry-desktop" -h 2>/dev/null) || { echo "vantry-desktop -h failed"; exit 1; }
grep -q '^vantry-desktop keeps a local folder' <<<"$out" && grep -q 'vantryctl' <<<"$out" &&
  grep -q '^Usage of ' <<<"$out" || { echo "vantry-desktop -h printed: $out"; exit 1; }
"$bin/vantryctl" --help 2>/dev/null | grep -q '^Usage: vantryctl' ||
  { echo "vantryctl --help failed"; exit 1; }
for p in vantry-desktop vantryctl; do
  out=$("$bin/$p" --version 2>/dev/null) || { echo "$p --version failed"; exit 1; }
  [ "$out" = "$p v${version%-*}" ] || { echo "$p --version printed: $out"; exit 1; }
  # The page is the program's own help, and man reads it without a warning.
  page=$(MANWIDTH=80 man --warnings -l "$work/root/$man/$p.1.gz" 2>"$work/man.err")
  [ ! -s "$work/man.err" ] || { echo "man $p:"; cat "$work/man.err"; exit 1; }
  grep -q -- '-help' <<<"$page" || { echo "man $p lacks the help: $page"; exit 1; }
done
# Lintian's findings on what this package ships; every error and warning
# fails, and so do the informational tags named below.
lintian --no-cfg --info "$deb" >"$work/lintian.log" 2>&1 || true
grep -E '^[EW]: |: (no-manual-page|no-copyright-file|no-changelog|debian-changelog-file-missing)' \
  "$work/lintian.log" && { echo "lintian (all of it):"; cat "$work/lintian.log"; exit 1; }
desktop-file-validate "$work/root/usr/share/applications/"*.desktop
echo "package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB, built and checked in $((SECONDS - start)) s"
