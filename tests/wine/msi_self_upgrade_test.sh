#!/usr/bin/env bash
# The agent upgrades itself under Wine: installed from its package as a
# service, connected to the cloud simulator (Linux build), offered a newer
# package over https signed with the key the installation holds; the agent
# checks and starts msiexec, the installer replaces it, the newer agent
# reports its version to the cloud and reads the installer's end back.
#   WINE, PROBE, AGENT, NEXT_AGENT, NEXT_VERSION, PROVISION, SIM, BUILD_DIR,
#   SRC_DIR, OLD_MSI_VERSION, NEW_MSI_VERSION (from the Windows tree's ctest);
#   PLENX_KEEP_DATA=DIR keeps the data folder and the simulator's output
set -euo pipefail
skip() { echo "SKIPPED: $*"; exit 77; }
command -v wixl >/dev/null || skip "wixl is not installed (PLENX_WINDOWS=1 scripts/bootstrap.sh)"
[ -n "${SIM:-}" ] && [ -x "$SIM" ] ||
  skip "no Linux cloud simulator (configure the Windows tree with PLENX_LINUX_BUILD_DIR, build plenx-cloud-sim there)"
: "${WINEPREFIX:?}"
work=$(mktemp -d)
root=$WINEPREFIX/drive_c
svc=mervane-service
upgrade_code='{4C597785-64DF-4440-BFEA-B4BE02A670B4}'
data=$root/ProgramData/Quorith/PlenxIdentityAgent
program=$root/'Program Files'/Quorith/PlenxIdentityAgent
old_msi=$work/mervane-service-$OLD_MSI_VERSION-x64.msi
new_msi=$work/mervane-service-$NEW_MSI_VERSION-x64.msi

win() { echo "Z:${1//\//\\}"; }
probe() { "$WINE" "$PROBE" "$@" | tr -d '\r'; }
fail() {
  echo "FAIL: $*" >&2
  [ -f "$data/log/service.log" ] && tail -n 60 "$data/log/service.log" >&2
  exit 1
}
control() { curl -sS --max-time 10 -X "$1" "http://127.0.0.1:$control_port$2" ${3:+--data-binary "$3"}; }
# Waits up to <seconds> for the command to succeed, once a second.
eventually() {
  local limit=$1; shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 1; done
  return 1
}
logged() { grep -q -- "$1" "$data/log/service.log" 2>/dev/null; }

cleanup() {
  if [ -n "${PLENX_KEEP_DATA:-}" ]; then
    rm -rf "$PLENX_KEEP_DATA" && mkdir -p "$PLENX_KEEP_DATA"
    cp -r "$data" "$work"/sim.* "$work"/standin.log "$PLENX_KEEP_DATA"/ 2>/dev/null || true
  fi
  for m in "$new_msi" "$old_msi"; do
    [ -f "$m" ] && probe run 'C:\windows\system32\msiexec.exe' /x "$(win "$m")" /qn >/dev/null || true
  done
  rm -f "$program/plenx-standins.env"
  rmdir "$program" "${program%/*}" 2>/dev/null || true
  [ -n "${sim:-}" ] && kill "$sim" 2>/dev/null || true
  [ -n "${holder:-}" ] && kill "$holder" 2>/dev/null || true
  rm -rf "$data" "$root/users/Public/Quorith" "$work"
  rmdir "$root/ProgramData/Quorith" 2>/dev/null || true
}
trap cleanup EXIT

[ -z "$(probe product "$upgrade_code")" ] || fail "a package is installed in this Wine prefix already"
# As in the installer test: one ProgramData for services and other processes.
rm -rf "$data" "$root/users/Public/Quorith"
mkdir -p "$root/ProgramData/Quorith"
ln -s ../../ProgramData/Quorith "$root/users/Public/Quorith"
"$WINE" "$PROBE" hold >/dev/null &
holder=$!

MSI_VERSION=$OLD_MSI_VERSION MSI_AGENT=$AGENT MSI_PROVISION=$PROVISION \
  "$SRC_DIR/scripts/package-windows.sh" "$BUILD_DIR" "$work" >/dev/null
MSI_VERSION=$NEW_MSI_VERSION MSI_AGENT=$NEXT_AGENT MSI_PROVISION=$PROVISION \
  "$SRC_DIR/scripts/package-windows.sh" "$BUILD_DIR" "$work" >/dev/null
openssl genpkey -algorithm ed25519 -out "$work/publisher.pem" 2>/dev/null
openssl pkey -in "$work/publisher.pem" -pubout -out "$work/upgrade.pem"

# The first installation, with a domain nobody answers: its registration
# record is what the simulator needs to know the device.
got=$(probe run 'C:\windows\system32\msiexec.exe' /i "$(win "$old_msi")" /qn TENANT=tenant-up DOMAIN=localhost:9 \
  UPGRADEKEY="$(win "$work/upgrade.pem")")
[ "$got" = "exit 0" ] || fail "first installation: $got"
probe wait $svc 4 30 || fail "the service did not start"
probe run 'C:\windows\system32\sc.exe' stop $svc >/dev/null
probe wait $svc 1 20 || fail "the service did not stop"
uuid=$(jq -r .uuid "$program/registration.json")
jq -n --arg u "$uuid" '{devices: [{uuid: $u, status: "staged"}]}' >"$work/dir.json"
"$SIM" --state-dir "$work/sim-state" --ca-out "$work/ca.pem" --port 0 --control-port 0 \
  --directory "$work/dir.json" --registration "$program/registration.json" >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
eventually 20 grep -q control_port "$work/sim.out" || fail "the simulator did not start: $(cat "$work/sim.err")"
control_port=$(jq -r .control_port "$work/sim.out")
wss_port=$(jq -r .wss_port "$work/sim.out")
# The programs' stand-ins for what Wine lacks (the accounts, the share of
# the verifier store) and short timings, for the service beside it.
printf '%s\n' '{"computer":"WINEHOST","users":[{"name":"Administrator","groups":["Administrators"]}],"sessions":[]}' \
  >"$work/accounts.json"
cat >"$program/plenx-standins.env" <<EOF
PLENX_STANDIN_ACCOUNTS=$(win "$work/accounts.json")
PLENX_STANDIN_LOG=$(win "$work/standin.log")
PLENX_TICK_MS=100
PLENX_INIT_WAIT_MS=1500
PLENX_BACKOFF_UNIT_MS=100
PLENX_DIAL_TIMEOUT_MS=5000
EOF
printf 'localhost:%s' "$wss_port" >"$data/domain"
printf '%s' "$(win "$work/ca.pem")" >"$data/cafile"
probe start $svc >/dev/null || fail "cannot start the service"
connected() { control GET /connections | grep -q "$uuid"; }
eventually 60 connected || fail "the agent did not connect"

# The upgrade route is in place once the device status arrived: this
# build is offered until the agent answers it.
offered_same() {
  control POST /upgrade '{"name":"same.msi","content":"x","build_number":"'"${OLD_MSI_VERSION##*.}"'"}' >/dev/null
  eventually 2 logged "deviceUpgrade version is the same as current version"
}
eventually 30 offered_same || fail "the agent never handled an upgrade offer"

offer() {  # <name> <package> <build number> <private key>
  local got
  got=$(control POST /upgrade "$(jq -n --arg n "$1" --arg p "$2" --arg b "$3" --arg k "$4" \
    '{name: $n, path: $p, build_number: $b, signing_key: $k}')")
  [ "$(jq -r '.sent // 0' <<<"$got")" -ge 1 ] || fail "the offer of $1 reached no device: $got"
}

# The newer package signed by somebody else: refused, nothing installed.
openssl genpkey -algorithm ed25519 -out "$work/stranger.pem" 2>/dev/null
offer stranger.msi "$new_msi" "${NEW_MSI_VERSION##*.}" "$work/stranger.pem"
eventually 30 logged "Package check failed" || fail "a package signed by a stranger was not refused"
[ "$(probe product "$upgrade_code")" = "$OLD_MSI_VERSION" ] || fail "a stranger's package changed the installation"

# The newer package, signed by the publisher whose key was installed.
offer next.msi "$new_msi" "${NEW_MSI_VERSION##*.}" "$work/publisher.pem"
new_installed() { [ "$(probe product "$upgrade_code")" = "$NEW_MSI_VERSION" ]; }
eventually 120 new_installed || fail "the newer package was not installed: $(probe product "$upgrade_code")"
logged "RunInstaller '" || fail "the agent did not start the installer"
reported() {
  control GET '/received?channel=systemInfo' |
    jq -e --arg v "$NEXT_VERSION" 'map(select(.data.agentVersion == $v)) | length > 0' >/dev/null
}
# Every session starts with the report; under a loaded Wine its hardware
# query times out now and then (60 s) and that session's report is lost:
# the session is then closed, and the next one reports.
for attempt in 1 2 3; do
  eventually 70 reported && break
  [ $attempt = 3 ] && fail "the newer agent did not report $NEXT_VERSION"
  control POST /close "{\"uuid\":\"$uuid\"}" >/dev/null
done
probe wait $svc 4 10 || fail "the service is not running after the upgrade"
logged "Start service: $NEXT_VERSION" || fail "no start of $NEXT_VERSION in the log"
[ "$(control GET /files | jq '.["next.msi"].downloads')" -ge 1 ] || fail "the package was not downloaded"

# The newer agent waited for the installer that started it and read its
# end: success, nothing recorded as failed, the run's traces gone; the
# version change is the one activity event.
eventually 60 logged "upgrade installed '" || fail "the installer's end was not read back"
! logged "upgrade failed" || fail "the upgrade was read back as failed"
[ ! -e "$data/upgrade_result.run" ] && [ ! -e "$data/upgrade_result.log" ] || fail "the run's traces were left"
upgraded_event() {
  control GET '/received?channel=log' |
    jq -e --arg v "$NEXT_VERSION" '[.[].data[]? | .event | select(test("upgraded to " + $v))] | length > 0' >/dev/null
}
eventually 90 upgraded_event || fail "no upgrade event for $NEXT_VERSION reached the cloud"

# An older package, signed as well: the agent starts the installer, which
# refuses the downgrade; the newer agent runs on, sees the installer end
# and reports the refusal with its exit status at once.
offer old.msi "$old_msi" "${OLD_MSI_VERSION##*.}" "$work/publisher.pem"
eventually 60 logged "upgrade failed: the installer exited with status 1603" ||
  fail "the refused downgrade was not read back with its status"
[ "$(grep -c "RunInstaller '" "$data/log/service.log")" -eq 2 ] || fail "installers started: not the two offered"
[ "$(probe product "$upgrade_code")" = "$NEW_MSI_VERSION" ] || fail "after the downgrade: $(probe product "$upgrade_code")"
probe wait $svc 4 5 || fail "the service is not running after the refused downgrade"
failed_event() {
  control GET '/received?channel=log' | jq -e '[.[].data[]? | .event | select(test("upgrade failed: "))] | length > 0' >/dev/null
}
eventually 90 failed_event || fail "the refused downgrade did not reach the cloud"
[ ! -e "$data/upgrade_result.run" ] || fail "the refused run's note was left"
grep "upgrade failed: " "$data/log/service.log" | tail -n 1 | cut -c1-300
echo "all steps passed"
