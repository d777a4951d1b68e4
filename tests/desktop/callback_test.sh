#!/usr/bin/env bash
# A sign-in callback reaching the program the way a desktop delivers it: in a
# throwaway home the running instance registers itself as the handler of its
# callback scheme; `xdg-open` on a callback address must then sign the
# account in. Runs under xvfb-run (xdg-open consults the handlers only with a
# display).
set -euo pipefail
desktop_bin=$1 ctl_bin=$2 server_bin=$3
home=$(mktemp -d "${TMPDIR:-/tmp}/vantry-callback.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$home"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- vantry-desktop log"; cat "$home/desktop.log" || true
  exit 1
}
mkdir -p "$home"/{run,config,data,cache,service,bin}
chmod 700 "$home/run"
export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data
export XDG_CACHE_HOME=$home/cache XDG_DATA_DIRS=$home/none
unset DBUS_SESSION_BUS_ADDRESS XDG_CURRENT_DESKTOP
# The "browser" only records the sign-in page; the test plays the user.
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "$HOME/browser.log"\n' > "$home/bin/browser"
chmod +x "$home/bin/browser"
export BROWSER=$home/bin/browser

"$server_bin" --data "$home/service" --quiet > "$home/service.out" 2> "$home/service.log" &
pids+=($!)
for _ in $(seq 300); do grep -q '^PORT=' "$home/service.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^PORT=//p' "$home/service.out")
[ -n "$port" ] || fail "the file service did not start"
export VANTRY_CA_BUNDLE=$home/service/ca.pem

QT_QPA_PLATFORM=offscreen "$desktop_bin" > "$home/desktop.log" 2>&1 &
pids+=($!)
# Registered at start: the callback entry and the default handler.
for _ in $(seq 300); do
  [ "$(xdg-mime query default x-scheme-handler/vantry-desktop 2>/dev/null)" = vantry-desktop-callback.desktop ] && break
  sleep 0.1
done
[ "$(xdg-mime query default x-scheme-handler/vantry-desktop)" = vantry-desktop-callback.desktop ] ||
  fail "not registered as the handler of vantry-desktop:"
grep -qF "Exec=$desktop_bin %u" "$XDG_DATA_HOME/applications/vantry-desktop-callback.desktop" ||
  fail "the callback entry does not start this program"

"$ctl_bin" add-account "localhost:$port" >/dev/null || fail "vantryctl add-account"
page=$(head -n 1 "$home/browser.log")
callback=$(curl -sS --cacert "$VANTRY_CA_BUNDLE" -o /dev/null -D - "$page" | tr -d '\r' |
  sed -n 's/^[Ll]ocation: //p')
case "$callback" in vantry-desktop://*) ;; *) fail "no callback address from $page" ;; esac
xdg-open "$callback" || fail "xdg-open $callback"

for _ in $(seq 300); do
  "$ctl_bin" --json status | grep -q '"email":"user@example.com"' && break
  sleep 0.1
done
"$ctl_bin" --json status | grep -q '"email":"user@example.com"' || fail "the account did not sign in"
"$ctl_bin" quit >/dev/null
wait "${pids[1]}" || fail "vantry-desktop ended with an error"
echo "signed in through xdg-open $callback"
