#!/bin/sh
# Runs a test binary inside a private session bus with an unlocked
# gnome-keyring, so that it talks to a real Secret Service and never to the
# user's own keyring. Without dbus-run-session or gnome-keyring-daemon the
# binary runs as is and its tests skip.
test_bin="$1"; shift
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  echo "secret service test: dbus-run-session or gnome-keyring-daemon not installed, skipping" >&2
  exec "$test_bin" "$@"
fi
home=$(mktemp -d /tmp/vantry-keyring-XXXXXX) || exit 1
trap 'rm -rf "$home"' EXIT
HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home" \
dbus-run-session -- sh -c '
  printf "test-password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  kpid=$!
  # Wait (at most 10 s) for the keyring to own its bus name.
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
    i=$((i + 1))
    if [ $i -ge 100 ]; then echo "gnome-keyring-daemon did not start" >&2; kill $kpid; exit 1; fi
    sleep 0.1
  done
  VANTRY_SECRET_SERVICE=1 "$@"
  rc=$?
  kill $kpid 2>/dev/null
  wait $kpid 2>/dev/null
  exit $rc
' sh "$test_bin" "$@"
