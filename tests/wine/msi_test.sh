#!/usr/bin/env bash
# The agent's Windows Installer package under Wine: a first installation with
# its configuration values, the service running, a major upgrade that keeps
# the data folder, a refused downgrade and an uninstallation that removes the
# service and keeps the data. Exit codes come whole through the probe.
#   WINE, PROBE, AGENT, PROVISION, REAL_AGENT, BUILD_DIR, SRC_DIR (from the Windows tree's ctest)
set -euo pipefail
: "${WINEPREFIX:?}"
work=$(mktemp -d)
root=$WINEPREFIX/drive_c
svc=mervane-service
upgrade_code='{4C597785-64DF-4440-BFEA-B4BE02A670B4}'
data=$root/ProgramData/Quorith/PlenxIdentityAgent
program=$root/'Program Files'/Quorith/PlenxIdentityAgent

win() { echo "Z:${1//\//\\}"; }
probe() { "$WINE" "$PROBE" "$@" | tr -d '\r'; }
fail() { echo "FAIL: $*" >&2; exit 1; }
msiexec() {  # <expected exits, as A|B> args...: runs msiexec and checks its whole exit code
  local want=$1; shift
  local got
  got=$(probe run 'C:\windows\system32\msiexec.exe' "$@")
  echo "msiexec $1 $(basename "${2//\\//}"): $got"
  [[ $got =~ ^exit\ ($want)$ ]] || fail "msiexec $* gave '$got', expected exit $want"
}
expect_service() {  # <what> <pattern>
  local got
  got=$(probe service $svc)
  echo "service $1: $got"
  [[ $got =~ $2 ]] || fail "service $1: '$got' does not match '$2'"
}

cleanup() {
  for v in 165 164; do
    [ -f "$work/mervane-service-1.0.$v-x64.msi" ] &&
      probe run 'C:\windows\system32\msiexec.exe' /x "$(win "$work/mervane-service-1.0.$v-x64.msi")" /qn >/dev/null || true
  done
  probe delete plenx-start-fails >/dev/null 2>&1 || true
  [ -n "${holder:-}" ] && kill "$holder" 2>/dev/null || true
  rm -rf "$data" "$root/users/Public/Quorith" "$work"
  rmdir "$root/ProgramData/Quorith" 2>/dev/null || true
}
trap cleanup EXIT

# Wine gives services C:\users\Public as ProgramData and every other process
# C:\ProgramData; on Windows both are C:\ProgramData. One folder for both here.
rm -rf "$data" "$root/users/Public/Quorith"
mkdir -p "$root/ProgramData/Quorith"
ln -s ../../ProgramData/Quorith "$root/users/Public/Quorith"

# A service ends with the last ordinary Wine process.
"$WINE" "$PROBE" hold >/dev/null &
holder=$!

# The real agent as a service, in a data folder whose configuration cannot
# be brought up to date: the start stops, and the manager is told so with a
# failure code instead of the service staying start-pending.
mkdir -p "$data/log"
probe create plenx-start-fails "$(win "$REAL_AGENT")" >/dev/null || fail "cannot create the service"
probe start plenx-start-fails >/dev/null || fail "cannot start the service"
probe wait plenx-start-fails 1 30 || fail "a start that stops did not stop the service"
got=$(probe service plenx-start-fails)
echo "service whose start stops: $got"
[[ $got =~ ^state\ 1\ controls\ 0\ exit\ 1066\ specific\ 1\  ]] || fail "stopped without its failure code: $got"
grep -q 'The start stopped' "$data/log/service.log" || fail "the log does not say why the start stopped"
probe delete plenx-start-fails >/dev/null
rm -rf "$data"

for v in 164 165; do
  MSI_VERSION=1.0.$v MSI_AGENT=$AGENT MSI_PROVISION=$PROVISION "$SRC_DIR/scripts/package-windows.sh" "$BUILD_DIR" "$work" >/dev/null
done
old=$(win "$work/mervane-service-1.0.164-x64.msi")
new=$(win "$work/mervane-service-1.0.165-x64.msi")
openssl genpkey -algorithm ed25519 2>/dev/null | openssl pkey -pubout -out "$work/upgrade.pem"

# A first installation without its values fails in provisioning and is
# rolled back whole. Windows reports a failed custom action as 1603, Wine's
# installer as 1627.
msiexec '1603|1627' /i "$old" /qn
expect_service "after the refused first installation" "^absent$"
[ -z "$(probe product "$upgrade_code")" ] || fail "registered after a failed installation"
[ ! -e "$data" ] || fail "a data folder was made without its values"

# First installation: the values land in the data folder, the service runs.
msiexec 0 /i "$old" /qn TENANT=tenant-one DOMAIN=127.0.0.1:9 UPGRADEKEY="$(win "$work/upgrade.pem")"
expect_service installed "^state 4 controls 5 .* start 2 account LocalSystem display Quorith Plenx Identity Agent Service$"
[ "$(cat "$data/tenant")" = tenant-one ] || fail "tenant not installed"
[ "$(cat "$data/domain")" = 127.0.0.1:9 ] || fail "domain not installed"
[ "$(cat "$data/device_status")" = reboot_needed ] || fail "the agent did not take the first status: $(cat "$data/device_status")"
cmp -s "$work/upgrade.pem" "$program/upgrade-signing-key.pem" || fail "signing key not installed"
[ -s "$program/registration.json" ] || fail "no registration record"
for f in PlenxIdentityAgent.exe plenx-provision.exe plenx-signin.exe plenx-status.exe; do
  [ -f "$program/$f" ] || fail "$f not installed"
done
[ "$(probe product "$upgrade_code")" = 1.0.164 ] || fail "installed version: $(probe product "$upgrade_code")"
signature=$(cat "$data/device_signature")

# A major upgrade with no values given: the data folder stays as it was.
msiexec 0 /i "$new" /qn
expect_service upgraded "^state 4 controls 5 "
[ "$(probe product "$upgrade_code")" = 1.0.165 ] || fail "after the upgrade: $(probe product "$upgrade_code")"
[ "$(cat "$data/tenant")" = tenant-one ] || fail "the upgrade changed the tenant"
[ "$(cat "$data/device_signature")" = "$signature" ] || fail "the upgrade provisioned the folder again"
cmp -s "$work/upgrade.pem" "$program/upgrade-signing-key.pem" || fail "the upgrade lost the signing key"
[ "$(grep -c 'Start service' "$data/log/service.log")" -ge 2 ] || fail "the new agent did not start"

# An older package is refused and changes nothing.
msiexec 1603 /i "$old" /qn
expect_service "after the refused downgrade" "^state 4 controls 5 "
[ "$(probe product "$upgrade_code")" = 1.0.165 ] || fail "after the downgrade: $(probe product "$upgrade_code")"

# Uninstallation: the service is deleted, the programs removed, the data
# kept. Windows' installer waits up to 30 s for the stop it asks for; Wine's
# asks and goes on, and removing the files of a service still stopping
# fails now and then: the stop is asked and awaited here first.
probe run 'C:\windows\system32\sc.exe' stop $svc >/dev/null
probe wait $svc 1 20 || fail "the service did not stop"
msiexec 0 /x "$new" /qn
expect_service uninstalled "^absent$"
[ -z "$(probe product "$upgrade_code")" ] || fail "still registered: $(probe product "$upgrade_code")"
[ ! -f "$program/PlenxIdentityAgent.exe" ] || fail "the agent was left installed"
[ "$(cat "$data/tenant")" = tenant-one ] || fail "the uninstallation touched the data folder"
[ "$(cat "$data/device_signature")" = "$signature" ] || fail "the uninstallation touched the data folder"
echo "all steps passed"
