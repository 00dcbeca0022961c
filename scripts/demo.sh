#!/usr/bin/env bash
# The agent's main job on this machine, end to end on loopback, with the
# administrator's own steps: the cloud service played by plenx-cloud-sim,
# `plenx-status join` (checks the cloud and its certificate authority,
# provisions a throw-away data folder), the directory administrator
# registering the record and approving the device, the agent in the
# background. The directory user alice is synchronised onto the local
# account of the same name; alice signs in with her directory password
# through the PAM module (pamtester under pam_wrapper, with a PAM service
# file of the demo's own), a wrong password is refused, the directory
# disables her and the account follows, and one event per sign-in reaches
# the simulated cloud. Local accounts and PAM files are throw-away trees:
# nothing on this machine changes. Ctrl+C stops the agent and the simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "demo: the accounts, PAM files and data folder below are throw-away trees under the build folder; nothing on this machine changes"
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
export PLENX_PIPE_PATH=$demo/agent.sock
data=$PROGRAMDATA/Quorith/PlenxIdentityAgent
step() { echo "== $*"; }

mkdir -p "$PLENX_ACCOUNTS_ROOT/etc"
printf '%s\n' 'root:x:0:0:root:/root:/bin/bash' \
  'zezazezuvodezo:x:1500:1500::/nonexistent:/usr/sbin/nologin' \
  'Administrator:x:1001:1001:Local administrator:/home/admin:/bin/bash' \
  'alice:x:1002:1002:Alice:/home/alice:/bin/bash' >"$PLENX_ACCOUNTS_ROOT/etc/passwd"
printf '%s\n' 'root:*:19000:0:99999:7:::' 'zezazezuvodezo:!:19000::::::' \
  'Administrator:!:19000::::::' 'alice:!:19000::::::' >"$PLENX_ACCOUNTS_ROOT/etc/shadow"
printf '%s\n' 'root:x:0:' 'sudo:x:27:Administrator' 'users:x:100:' 'zezazezuvodezo:x:1500:' \
  'Administrator:x:1001:' 'alice:x:1002:' >"$PLENX_ACCOUNTS_ROOT/etc/group"
printf '%s\n' 'root:*::' 'sudo:*::Administrator' 'users:*::' 'zezazezuvodezo:!::' \
  'Administrator:!::' 'alice:!::' >"$PLENX_ACCOUNTS_ROOT/etc/gshadow"
printf '%s\n' 'UID_MIN 1000' 'UID_MAX 60000' 'GID_MIN 1000' 'GID_MAX 60000' >"$PLENX_ACCOUNTS_ROOT/etc/login.defs"
chmod 0600 "$PLENX_ACCOUNTS_ROOT/etc/shadow" "$PLENX_ACCOUNTS_ROOT/etc/gshadow"

# The cloud, with a certificate authority of its own that nothing trusts yet.
"$bin/tools/cloud-sim/plenx-cloud-sim" --state-dir "$demo/sim" --ca-out "$demo/ca.pem" \
  --port 0 --control-port 0 >"$demo/sim.out" 2>&1 &
sim=$!
agent=
stop() {  # [EXIT CODE]: ends the agent and the simulator, then the demo
  trap - INT TERM
  echo
  echo "stopping the agent and the simulator"
  if [ -n "$agent" ]; then
    kill -TERM "$agent" 2>/dev/null || true
    wait "$agent" 2>/dev/null || true
  fi
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  echo "device status now: $(cat "$data/device_status" 2>/dev/null || echo none)"
  exit "${1:-0}"
}
die() { echo "demo: $*"; stop 1; }
trap stop INT TERM
until grep -q wss_port "$demo/sim.out" 2>/dev/null; do
  kill -0 "$sim" 2>/dev/null || { cat "$demo/sim.out"; die "the simulator did not start"; }
  sleep 0.1
done
port=$(sed -n 's/.*"wss_port":\([0-9]*\).*/\1/p' "$demo/sim.out")
control=$(sed -n 's/.*"control_port":\([0-9]*\).*/\1/p' "$demo/sim.out")
step "cloud simulator on localhost:$port (control: http://127.0.0.1:$control/received), its CA in $demo/ca.pem"

# The administrator's step. The demo starts the agent itself (--no-start):
# systemd's unit on this machine, if any, is left alone.
join=(join --tenant demo-tenant --domain "localhost:$port" --ca-file "$demo/ca.pem" --no-start --wait 0)
out=$("$bin/tools/status/plenx-status" "${join[@]}" 2>&1) || { printf '%s\n' "$out"; die "plenx-status join failed"; }
step "plenx-status ${join[*]}: the cloud answers and its CA (now the cafile setting) is trusted; next: $(grep -o 'hand the registration record [^ ]*' <<<"$out") to the directory administrator"

# The directory administrator registers the record; the device waits as staged.
curl -fsS -X POST "http://127.0.0.1:$control/devices" --data-binary @"$data/registration.json" >/dev/null ||
  die "the simulator refused the registration record"
step "the directory administrator registered that record: the cloud knows the device as staged"

"$bin/src/main/PlenxIdentityAgent" >"$demo/agent.out" 2>&1 &
agent=$!
step "the agent runs as pid $agent (as systemd would start it); data folder $data, log $data/log/service.log"

# alice in the directory, with the directory's password.
password="Correct horse 7"
curl -fsS -X POST "http://127.0.0.1:$control/users" --data-binary @- >/dev/null <<JSON
{"id":"u-alice","username":"alice","displayName":"Alice","password":"$password",
 "userStatus":"Active","uid":1002,"gid":1002,"privilege":"general","version":1}
JSON
step "the directory has the user alice, password \"$password\""

# A PAM service of the demo's own, read through pam_wrapper.
pamdir=$demo/pam.d
mkdir -p "$pamdir"
printf 'auth required %s socket=%s\naccount required pam_permit.so\n' \
  "$bin/src/pam/pam_plenx.so" "$PLENX_PIPE_PATH" >"$pamdir/demo-login"
printf 'auth required pam_deny.so\naccount required pam_deny.so\n' >"$pamdir/other"
wrapper=$(find /usr/lib -name libpam_wrapper.so -print -quit)
# The module looks the account up through the name service: nss_wrapper
# serves the demo's accounts tree.
nss=$(dirname "$wrapper")/libnss_wrapper.so
signin() {  # PASSWORD: pamtester's verdict for alice
  printf '%s\n' "$1" | LD_PRELOAD=$wrapper:$nss PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR=$pamdir \
    NSS_WRAPPER_PASSWD=$PLENX_ACCOUNTS_ROOT/etc/passwd NSS_WRAPPER_GROUP=$PLENX_ACCOUNTS_ROOT/etc/group \
    pamtester demo-login alice authenticate 2>&1 | sed 's/^Password: //; s/^pamtester: //' | paste -sd ' ' -
}
wait_for() {  # SECONDS CONDITION...: true once the condition holds
  local n=$(( $1 * 10 )); shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}
status_is() { [ "$(cat "$data/device_status" 2>/dev/null)" = "$1" ]; }
managed() { grep -qx alice "$data/managed_accounts" 2>/dev/null; }
locked() { grep -q '^alice:!' "$PLENX_ACCOUNTS_ROOT/etc/shadow"; }

wait_for 60 status_is staged || die "the device did not register (see $data/log/service.log)"
step "the device registered with the cloud and waits as \"staged\""
curl -fsS -X POST "http://127.0.0.1:$control/device-status" -d '{"status":"approved"}' >/dev/null
wait_for 60 status_is approved || die "the approval did not arrive (see $data/log/service.log)"
step "the directory approved the device; the agent received its master key"
wait_for 120 managed || die "alice was not synchronised (see $data/log/service.log)"
step "the directory's alice is mapped onto the local account: $(grep '^alice:' "$PLENX_ACCOUNTS_ROOT/etc/passwd")"
step "alice signs in with her directory password: $(signin "$password")"
step "alice signs in with a wrong password:       $(signin "not her password")"
step "plenx-status user alice: $("$bin/tools/status/plenx-status" user alice | sed -n 's/^Last sign-in: *\(.*\)/last sign-in \1/p; s/^May sign in: *\(.*\)/may sign in: \1/p' | paste -sd ';' - | sed 's/;/; /')"
curl -fsS -X POST "http://127.0.0.1:$control/users/change" -d '{"id":"u-alice","userStatus":"Disabled"}' >/dev/null
curl -fsS -X POST "http://127.0.0.1:$control/user-changed" -d '{"id":"u-alice"}' >/dev/null
if wait_for 60 locked; then
  step "the directory disabled alice; her local account is locked: $(grep '^alice:' "$PLENX_ACCOUNTS_ROOT/etc/shadow" | cut -d: -f1,2)"
else
  step "the directory disabled alice; the account did not follow yet (see $data/log/service.log)"
fi
step "alice signs in with her directory password now: $(signin "$password")"
echo "== events the simulated cloud received, one per sign-in (the agent uploads them once a minute):"
for _ in $(seq 150); do
  events=$(curl -fsS "http://127.0.0.1:$control/received?channel=log" | grep -o '"alice has[^"]*"' || true)
  [ "$(printf '%s\n' "$events" | grep -c alice)" -ge 3 ] && break
  sleep 0.5
done
printf '%s\n' "${events:-(none yet)}" | sed 's/^/  /'
echo "the agent keeps running; Ctrl+C stops it"
wait "$agent" || true
