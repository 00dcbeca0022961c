#!/usr/bin/env bash
# The agent's main job on this machine, end to end on loopback: a throw-away
# data folder made as the installer would (plenx-provision), the cloud
# service played by plenx-cloud-sim, and the agent in the foreground with
# its log on the terminal. The device is approved by the simulated cloud,
# receives its master key, opens its stores and reports itself.
# Local accounts are a throw-away tree too: nothing on this machine changes.
# Ctrl+C stops the agent (and the simulator).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
bin=$(realpath "$build")

demo=$bin/demo
rm -rf "$demo"
mkdir -p "$demo"
export PROGRAMDATA=$demo/programdata
export PLENX_ACCOUNTS_ROOT=$demo/accounts
export PLENX_UTMP=$demo/utmp
export SSL_CERT_FILE=$demo/ca.pem
data=$PROGRAMDATA/Quorith/PlenxIdentityAgent

mkdir -p "$PLENX_ACCOUNTS_ROOT/etc"
printf '%s\n' 'root:x:0:0:root:/root:/bin/bash' \
  'zezazezuvodezo:x:1500:1500::/nonexistent:/usr/sbin/nologin' \
  'Administrator:x:1001:1001:Local administrator:/home/admin:/bin/bash' >"$PLENX_ACCOUNTS_ROOT/etc/passwd"
printf '%s\n' 'root:*:19000:0:99999:7:::' 'zezazezuvodezo:!:19000::::::' \
  'Administrator:!:19000::::::' >"$PLENX_ACCOUNTS_ROOT/etc/shadow"
printf '%s\n' 'root:x:0:' 'sudo:x:27:Administrator' 'users:x:100:' 'zezazezuvodezo:x:1500:' \
  'Administrator:x:1001:' >"$PLENX_ACCOUNTS_ROOT/etc/group"
printf '%s\n' 'root:*::' 'sudo:*::Administrator' 'users:*::' 'zezazezuvodezo:!::' \
  'Administrator:!::' >"$PLENX_ACCOUNTS_ROOT/etc/gshadow"
printf '%s\n' 'UID_MIN 1000' 'UID_MAX 60000' 'GID_MIN 1000' 'GID_MAX 60000' >"$PLENX_ACCOUNTS_ROOT/etc/login.defs"
chmod 0600 "$PLENX_ACCOUNTS_ROOT/etc/shadow" "$PLENX_ACCOUNTS_ROOT/etc/gshadow"

master=$(head -c 32 /dev/urandom | base64)
"$bin/tools/provision/plenx-provision" --tenant demo-tenant --domain localhost:1 --status init \
  --registration "$demo/registration.json" --seed-random-key - <<<"$master"
uuid=$(sed -n 's/.*"uuid":"\([^"]*\)".*/\1/p' "$demo/registration.json")
printf '{"devices":[{"uuid":"%s","status":"updated","master_key":"%s"}]}\n' "$uuid" "$master" >"$demo/directory.json"

"$bin/tools/cloud-sim/plenx-cloud-sim" --state-dir "$demo/sim" --ca-out "$SSL_CERT_FILE" \
  --port 0 --control-port 0 --directory "$demo/directory.json" \
  --registration "$demo/registration.json" >"$demo/sim.out" 2>&1 &
sim=$!
until grep -q wss_port "$demo/sim.out" 2>/dev/null; do sleep 0.1; done
port=$(sed -n 's/.*"wss_port":\([0-9]*\).*/\1/p' "$demo/sim.out")
control=$(sed -n 's/.*"control_port":\([0-9]*\).*/\1/p' "$demo/sim.out")
printf 'localhost:%s' "$port" >"$data/domain"
echo "cloud simulator on port $port (control: http://127.0.0.1:$control/received)"

"$bin/src/main/PlenxIdentityAgent" &
agent=$!
stop() {
  kill -TERM "$agent" 2>/dev/null || true
  wait "$agent" || true
  kill "$sim" 2>/dev/null || true
  echo
  echo "device status now: $(cat "$data/device_status")"
}
trap stop INT TERM
echo "agent running as pid $agent with data folder $data; Ctrl+C stops it"
until [ -f "$data/log/service.log" ]; do sleep 0.1; done
tail -n +1 -f "$data/log/service.log" --pid="$agent" &
wait "$agent" || true
