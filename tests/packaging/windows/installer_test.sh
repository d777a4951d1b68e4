#!/usr/bin/env bash
# The Windows installer under Wine, in a fresh prefix of its own: a silent
# install; the files, the Start-menu entry and the uninstall entry; the
# installed program answers vantryctl; a second install while it runs stops
# it first; the silent uninstall (the registered QuietUninstallString) stops
# it again and leaves none of the program, its shortcut or its registry
# values, and keeps the user's synchronised files and settings.
#   installer_test.sh SETUP.EXE CERT STAGE_DIR WINE_RUN
set -uo pipefail
setup=$1 cert=$2 stage=$3 wine_run=$4
start=$SECONDS

export WINEPREFIX
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/vantry-installer-wine.XXXXXX")
app_pid=
cleanup() {
  [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null
  wineserver -k >/dev/null 2>&1
  rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  [ ! -s "$WINEPREFIX/app.log" ] || { echo "--- the program's output:"; cat "$WINEPREFIX/app.log"; }
  exit 1
}
run_wine() { "$wine_run" "$@" </dev/null; }
# reg.exe: "NAME    REG_SZ    VALUE" lines; prints VALUE, fails when absent.
# NAME "(Default)" is the key's default value.
reg_value() {
  local out which=(/v "$2")
  [ "$2" != "(Default)" ] || which=(/ve)
  out=$(run_wine reg query "$1" "${which[@]}" 2>/dev/null | tr -d '\r') || return 1
  grep -q REG_ <<<"$out" || return 1
  sed -n "s/^ *$2 \{1,\}REG_[A-Z_]* \{1,\}//p" <<<"$out" | head -1
}
reg_has_key() { run_wine reg query "$1" >/dev/null 2>&1; }
unix_path() {  # C:\a\b -> the prefix's file
  local p=${1#[Cc]:\\}
  echo "$WINEPREFIX/drive_c/${p//\\//}"
}
verify_signature() {
  local ca=$cert
  # A release certificate is checked against the system's authorities.
  local issuer subject
  issuer=$(openssl x509 -in "$cert" -noout -issuer 2>/dev/null | sed 's/^issuer=//')
  subject=$(openssl x509 -in "$cert" -noout -subject 2>/dev/null | sed 's/^subject=//')
  if [[ $cert == *.pfx || $cert == *.p12 || $issuer != "$subject" ]]; then
    ca=/etc/ssl/certs/ca-certificates.crt
  fi
  osslsigncode verify -CAfile "$ca" -in "$1" >/dev/null 2>&1 || fail "$1 is not signed by $cert"
}
# Starts the installed program in the background, headless, and waits until
# its channel answers.
start_program() {
  run_wine "$instdir\\vantry-desktop.exe" >>"$WINEPREFIX/app.log" 2>&1 &
  app_pid=$!
  local i
  for i in $(seq 1 120); do
    status_out=$(run_wine "$instdir\\vantryctl.exe" status 2>&1) && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "the installed program ended at start"
    sleep 0.5
  done
  fail "the installed program does not answer vantryctl status: $status_out"
}
# Waits for the program started last to end (the installer asked it to).
wait_stopped() {
  local i
  for i in $(seq 1 120); do
    if ! kill -0 "$app_pid" 2>/dev/null; then
      wait "$app_pid"
      local rc=$?
      app_pid=
      [ $rc -eq 0 ] || fail "the program stopped by $1 ended with status $rc"
      return 0
    fi
    sleep 0.25
  done
  fail "$1 did not stop the running program"
}

verify_signature "$setup"

# Silent install; the prefix is made on this first use.
run_wine "$setup" /S || fail "silent install failed ($?)"
echo "installed after $((SECONDS - start)) s"

mapfile -t vars < <(run_wine cmd /c 'echo %LOCALAPPDATA%& echo %APPDATA%& echo %USERPROFILE%' | tr -d '\r')
localappdata=${vars[0]} appdata=${vars[1]} profile=${vars[2]}
[ -n "$profile" ] || fail "no user profile in the prefix"

uninst='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vantry-Desktop'
instdir=$(reg_value "$uninst" InstallLocation) || fail "no uninstall entry $uninst"
[ "$instdir" = "$localappdata\\Programs\\Vantry-Desktop" ] ||
  fail "installed into $instdir, not the user's programs folder"
dir=$(unix_path "$instdir")
shortcut=$(unix_path "$appdata\\Microsoft\\Windows\\Start Menu\\Programs\\Vantry-Desktop.lnk")
[ -f "$shortcut" ] || fail "no Start-menu entry $shortcut"

# Every staged file (the programs, and any DLL they need) is installed as
# built and signed; so is the uninstaller.
for f in "$stage"/*; do
  cmp -s "$f" "$dir/$(basename "$f")" || fail "$(basename "$f") not installed as staged"
  verify_signature "$dir/$(basename "$f")"
done
[ -f "$dir/vantry-desktop.exe" ] && [ -f "$dir/vantryctl.exe" ] || fail "a program is missing"
verify_signature "$dir/uninstall.exe"

version=$(basename "$setup" | sed -n 's/^Vantry-Desktop-\(.*\)-setup\.exe$/\1/p')
quiet="\"$instdir\\uninstall.exe\" /S"
while IFS='|' read -r name want; do
  got=$(reg_value "$uninst" "$name") || fail "no $name in $uninst"
  [ -z "$want" ] || [ "$got" = "$want" ] || fail "$name is '$got', expected '$want'"
done <<EOF
DisplayName|Vantry-Desktop
DisplayIcon|"$instdir\\vantry-desktop.exe",0
DisplayVersion|$version
Publisher|Torvanel
UninstallString|"$instdir\\uninstall.exe"
QuietUninstallString|$quiet
EstimatedSize|
EOF
size=$(reg_value "$uninst" EstimatedSize)
[ $((size)) -ge $(($(du -sk "$dir" | cut -f1) / 2)) ] || fail "EstimatedSize $size KB is too small"

# The installed program runs and registers its sign-in handler.
start_program
grep -q '^Syncing: ' <<<"$status_out" || fail "unexpected status answer: $status_out"
url_key='HKCU\Software\Classes\vantry-desktop'
got=$(reg_value "$url_key\\shell\\open\\command" '(Default)') || fail "no sign-in handler $url_key"
[ "$got" = "\"$instdir\\vantry-desktop.exe\" \"%1\"" ] || fail "sign-in handler runs $got"
echo "program answered after $((SECONDS - start)) s"

# Installing again over a running program stops it first (Windows refuses
# to replace a running executable).
run_wine "$setup" /S || fail "second install over a running program failed ($?)"
wait_stopped "the second install"

# The user's settings and an account's synchronised file, and the start at
# login the program writes when the user asks for it.
data=$(unix_path "$profile\\Torvanel-Vantry")
mkdir -p "$data/5b1f0c1e-8f8a-4b51-9a39-2b0c3f7e6d10"
echo '{"force_home_file_local_storage":true}' >"$data/config.json"
echo 'my notes' >"$data/5b1f0c1e-8f8a-4b51-9a39-2b0c3f7e6d10/notes.txt"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
run_wine reg add "$run_key" /v Vantry-Desktop /d "\"$instdir\\vantry-desktop.exe\"" /f >/dev/null 2>&1 ||
  fail "reg add of the start at login failed"

# The silent uninstall, as the system's settings run it. Its first process
# hands over to a copy in the temporary folder and returns at once; the
# wineserver ends when every process of the prefix has.
start_program
run_wine "$instdir\\uninstall.exe" /S || fail "silent uninstall failed ($?)"
wait_stopped "the uninstall"
timeout 60 wineserver -w || fail "the uninstall did not finish"
echo "uninstalled after $((SECONDS - start)) s"

[ ! -e "$dir" ] || fail "the install folder is left: $(ls -A "$dir")"
[ ! -e "$shortcut" ] || fail "the Start-menu entry is left"
! reg_has_key "$uninst" || fail "the uninstall entry is left"
! reg_has_key "$url_key" || fail "the sign-in handler is left"
! reg_value "$run_key" Vantry-Desktop >/dev/null || fail "the start at login is left"
[ "$(cat "$data/config.json" 2>/dev/null)" = '{"force_home_file_local_storage":true}' ] ||
  fail "the settings file is gone or changed"
[ "$(cat "$data/5b1f0c1e-8f8a-4b51-9a39-2b0c3f7e6d10/notes.txt" 2>/dev/null)" = 'my notes' ] ||
  fail "the account's synchronised file is gone or changed"
echo "PASS in $((SECONDS - start)) s"
