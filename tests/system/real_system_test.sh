#!/usr/bin/env bash
# real_system_test.sh BUILD_DIR
# The package on a real Debian 12 system: systemd as PID 1 (with logind and
# dbus) in a container sharing this machine's network, the cloud played by
# plenx-cloud-sim on loopback. Installs the package with apt-get, enables the
# PAM profile, signs a directory user in through login, su, ssh and a
# password check run as the user, looks at the unit and its journal, sends
# the sign-in socket frames meant to forge log lines and checks the journal
# and the log file, ends every process of a user the directory disabled,
# and purges, which releases the device and lists the accounts the
# directory changed. Exit 77 (skipped) when this machine cannot boot such a container.
set -euo pipefail
SKIP=77
skip() {
  echo "SKIPPED: $*"
  exit "$SKIP"
}
fail() {
  echo "FAILED: $*"
  exit 1
}
step() { printf '\n== %s\n' "$*"; }

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
converse=$here/converse.py
sim_bin=$build/tools/cloud-sim/plenx-cloud-sim

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
# The package holds this build's binaries: sanitized ones would need the
# sanitizer runtime preloaded into login, su and sshd.
[ -z "${PLENX_SANITIZE:-}" ] || skip "a $PLENX_SANITIZE sanitizer build is not packaged for a real system"
for tool in systemd-nspawn mmdebstrap nsenter python3 sqlite3 dpkg-buildpackage; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/bootstrap.sh installs it)"
done
[ -x "$sim_bin" ] || skip "plenx-cloud-sim is not built in $build"
[ -d /run/systemd/system ] && skip "this machine runs systemd itself; the recipe here is for hosts without it"
sources=/etc/apt/sources.list.d/debian.sources
[ -r "$sources" ] || skip "no $sources to build a Debian 12 root from"

work=$(mktemp -d "$build/system-test.XXXXXX")
init=""
nspawn=""
sim=""
cgroups=()
cleanup() {
  set +e
  if [ -n "$init" ] && kill -0 "$init" 2>/dev/null; then kill -RTMIN+4 "$init"; fi
  if [ -n "$nspawn" ]; then
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null
    wait "$nspawn" 2>/dev/null
  fi
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; fi
  for c in "${cgroups[@]}"; do rmdir "$c" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# --- the package (as built in BUILD_DIR) -------------------------------------
step "package"
version=$(sed -n 's/.*kAgentVersion\[\] = "\([^"]*\)".*/\1/p' "$source/src/core/version.cpp")
deb=$(PLENX_DEB_COMPRESS=gzip "$source/packaging/build-deb.sh" "$build" "$version" "$work" | tail -n 1)
[ -f "$deb" ] || fail "no package was built"
echo "$deb"

# --- the root: built once per package list, then reused ------------------------
# The package's own dependencies go into the root, so that apt-get installs
# the package inside without a network or package lists.
base=systemd,systemd-sysv,dbus,libpam-systemd,libpam-modules,passwd,login,procps,openssh-server,pamtester,util-linux
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v '^$' | sort -u | paste -sd,)
packages=$(printf '%s,%s' "$base" "$deps" | tr ',' '\n' | sort -u)
cache=${PLENX_SYSTEM_ROOT_CACHE:-$build/system-root}
mkdir -p "$cache"
# Any cached root that holds every package will do.
tarball=""
for list in "$cache"/*.list; do
  [ -f "$list" ] && [ -f "${list%.list}.tar" ] || continue
  if [ -z "$(comm -23 <(printf '%s\n' "$packages") <(sort -u "$list"))" ]; then
    tarball=${list%.list}.tar
    break
  fi
done
if [ -z "$tarball" ]; then
  key=$(printf '%s' "$packages" | sha256sum | cut -c1-16)
  tarball=$cache/bookworm-$key.tar
  step "building the Debian 12 root (once; cached in $tarball)"
  if ! mmdebstrap --quiet --format=tar --variant=minbase --include="$(paste -sd, <<<"$packages")" bookworm \
    "$tarball.part" "$sources" >"$work/mmdebstrap.log" 2>&1; then
    tail -n 20 "$work/mmdebstrap.log"
    rm -f "$tarball.part"
    skip "mmdebstrap could not build the root (no network to the Debian mirror?)"
  fi
  mv "$tarball.part" "$tarball"
  # What the root holds, dependencies included.
  tar -xOf "$tarball" ./var/lib/dpkg/status | sed -n 's/^Package: //p' | sort -u >"${tarball%.tar}.list"
fi
echo "root: $tarball"
root=$work/root
mkdir "$root"
tar -C "$root" -xf "$tarball"

# --- the system before the package ----------------------------------------------
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ssh_port=$(free_port)
sim_port=$(free_port)
master=$(head -c 32 /dev/urandom | base64)
alice_password="Correct horse 7"
mkdir -p "$root/etc/ssh/sshd_config.d" "$root/etc/quorith" "$root/etc/plenx-test"
printf 'Port %s\nListenAddress 127.0.0.1\nPasswordAuthentication yes\n' "$ssh_port" \
  >"$root/etc/ssh/sshd_config.d/test.conf"
printf '127.0.0.1 localhost\n::1 localhost ip6-localhost\n' >"$root/etc/hosts"
printf 'Tenant=tenant-1\nDomain=localhost:%s\n' "$sim_port" >"$root/etc/quorith/PlenxIdentityAgentInstall.conf"
# alice: a local account the directory manages; bob: an ordinary local user.
chroot "$root" useradd --create-home --shell /bin/bash --uid 1001 --user-group alice
chroot "$root" useradd --create-home --shell /bin/bash --uid 1002 --user-group bob
printf 'alice:an old local password\nbob:bob local password\n' | chroot "$root" chpasswd
snapshot() {
  (cd "$root/etc/pam.d" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
  # Sorted: a rename there and back may leave the line elsewhere in the file.
  cut -d: -f1,3,4,6,7 "$root/etc/passwd" | sort
  # Group names and ids only: the memberships the directory gave its user
  # (privilege) are the directory's decisions and stay with the account.
  cut -d: -f1,3 "$root/etc/group"
}
snapshot >"$work/before"

# --- boot -------------------------------------------------------------------------
step "booting systemd in the container"
# A cgroup of its own in every hierarchy, so two containers never share one.
for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
  if [ -f "$h/cgroup.procs" ] && mkdir "$h/plenx-system-test.$$" 2>/dev/null; then
    cgroups+=("$h/plenx-system-test.$$")
    [ "$h" = /sys/fs/cgroup ] && break
  fi
done
[ ${#cgroups[@]} -gt 0 ] || skip "no writable cgroup hierarchy"
(
  for c in "${cgroups[@]}"; do echo "$BASHPID" >"$c/cgroup.procs"; done
  # A container's root lacks CAP_IPC_LOCK by default; a machine's root has
  # it, and the agent locks its key pages in memory.
  exec systemd-nspawn -D "$root" --boot --register=no --keep-unit --system-call-filter=bpf \
    --capability=CAP_IPC_LOCK --console=read-only --machine="plenx-test-$$"
) >"$work/console.log" 2>&1 &
nspawn=$!
for _ in $(seq 300); do
  init=$(pgrep -P "$nspawn" -x systemd || true)
  [ -n "$init" ] && break
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$init" ]; then
  tail -n 20 "$work/console.log"
  skip "systemd-nspawn could not boot the container"
fi
inside() { nsenter -t "$init" -a "$@"; }
# systemctl answers once PID 1 has its socket; "running" or "degraded" once
# the boot has finished.
state=""
for _ in $(seq 600); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case "$state" in running | degraded) break ;; esac
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
echo "system state: $state"
case "$state" in running | degraded) ;; *) tail -n 30 "$work/console.log"; skip "the container did not boot ($state)" ;; esac

# --- install -------------------------------------------------------------------------
step "apt-get install ./$(basename "$deb")"
# Not in /tmp: the container has a tmpfs of its own there.
cp "$deb" "$root/root/"
inside env DEBIAN_FRONTEND=noninteractive apt-get install -y "/root/$(basename "$deb")" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install failed"; }
grep -E "mervane-service|provisioned|Setting up" "$work/install.log" || true
data=/var/lib/Quorith/PlenxIdentityAgent
[ -f "$root$data/registration.json" ] || fail "the installation did not provision the device"
# The stack as it is without the module, for the timed rounds below.
cp -a "$root/etc/pam.d" "$work/pam-off"
inside pam-auth-update --enable plenx
grep -q pam_plenx "$root/etc/pam.d/common-auth" || fail "the PAM profile is not in common-auth"
echo "common-auth: $(grep pam_plenx "$root/etc/pam.d/common-auth")"

# The unit trusts the simulator's certificate authority.
mkdir -p "$root/etc/systemd/system/mervane-service.service.d"
printf '[Service]\nEnvironment=SSL_CERT_FILE=/etc/plenx-test/ca.pem\n' \
  >"$root/etc/systemd/system/mervane-service.service.d/test-ca.conf"
inside systemctl daemon-reload

# --- the cloud ----------------------------------------------------------------------
start_sim() {
  local uuid
  uuid=$(sed -n 's/.*"uuid":"\([^"]*\)".*/\1/p' "$root$data/registration.json")
  cp "$root$data/registration.json" "$work/registration.json"
  printf '{"devices":[{"uuid":"%s","status":"approved","master_key":"%s"}]}\n' "$uuid" "$master" >"$work/directory.json"
  "$sim_bin" --state-dir "$work/sim" --ca-out "$root/etc/plenx-test/ca.pem" --port "$sim_port" --control-port 0 \
    --directory "$work/directory.json" --registration "$work/registration.json" >"$work/sim.out" 2>&1 &
  sim=$!
  for _ in $(seq 200); do grep -q control_port "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
  control=$(sed -n 's/.*"control_port":\([0-9]*\).*/\1/p' "$work/sim.out")
  [ -n "$control" ] || { cat "$work/sim.out"; fail "the simulator did not start"; }
  # alice in the directory, mapped onto the local account of the same name.
  python3 - "$control" "$alice_password" <<'PY'
import json, sys, urllib.request
user = {"id": "u-alice", "username": "alice", "displayName": "Alice", "password": sys.argv[2],
        "userStatus": "Active", "uid": 1001, "gid": 1001, "privilege": "general", "version": 1}
req = urllib.request.Request("http://127.0.0.1:%s/users" % sys.argv[1], json.dumps(user).encode(), method="POST")
print("directory:", urllib.request.urlopen(req, timeout=10).read().decode().strip())
PY
}
stop_sim() { kill "$sim"; wait "$sim" || true; sim=""; }
step "plenx-cloud-sim on 127.0.0.1:$sim_port"
start_sim
# The first start after installation waits for a restart; this is it.
inside systemctl restart mervane-service.service ||
  { inside journalctl -u mervane-service.service --no-pager | tail -n 20; fail "the agent did not start"; }

# The device random key: the agent creates it once it holds the master key.
# An agent that does not is given one the way the integration tests do it.
random_rows() {
  sqlite3 -readonly "file:$root$data/random.db?mode=ro" "SELECT count(*) FROM random WHERE type=1" 2>/dev/null || echo 0
}
for _ in $(seq 40); do [ "$(random_rows)" -ge 1 ] && break; sleep 0.5; done
if [ "$(random_rows)" -ge 1 ]; then
  echo "the agent created the device random key itself"
else
  echo "no device random key after 20 s: seeding it with plenx-provision --seed-random-key"
  inside systemctl stop mervane-service.service
  stop_sim
  inside sh -c "plenx-provision --tenant tenant-1 --domain localhost:$sim_port --status init --force \
    --registration $data/registration.json --seed-random-key - >/dev/null" <<<"$master"
  start_sim
  inside systemctl start mervane-service.service
fi

# --- sign-ins -----------------------------------------------------------------------
pam_check() {  # USER PASSWORD [RUN_AS]
  local as=${3:-root}
  printf '%s\n' "$2" | inside runuser -u "$as" -- pamtester login "$1" authenticate 2>&1
}
step "waiting for alice to be synchronised (pamtester login alice as root)"
ok=""
for _ in $(seq 60); do
  if out=$(pam_check alice "$alice_password"); then ok=1; break; fi
  sleep 1
done
echo "$out"
[ -n "$ok" ] || { tail -n 40 "$root$data/log/service.log" 2>/dev/null; fail "alice's directory password was never accepted"; }

results=()
check() {  # NAME COMMAND...
  local name=$1
  shift
  echo "-- $name"
  if "$@"; then results+=("PASS  $name"); else results+=("FAIL  $name"); fi
}
expect_output() {  # PATTERN COMMAND...: COMMAND succeeds and prints PATTERN
  local pattern=$1 out rc=0
  shift
  out=$("$@" 2>&1) || rc=$?
  printf '%s\n' "$out" | sed 's/^/   /'
  [ "$rc" -eq 0 ] && grep -q -- "$pattern" <<<"$out"
}
refused() { ! "$@"; }

check "pamtester as alice herself (the screen locker case)" \
  expect_output "successfully authenticated" pam_check alice "$alice_password" alice
check "a wrong directory password is refused" refused pam_check alice "not the password"
check "login alice at a terminal" \
  expect_output "LOGIN-OK alice" python3 "$converse" 30 "[Pp]assword: ?$" "$alice_password" "\\$ $" "echo LOGIN-OK \$(id -un); exit" -- \
  nsenter -t "$init" -a script -qefc "login alice" /dev/null
check "su - alice from bob" \
  expect_output "SU-OK alice" python3 "$converse" 30 "[Pp]assword: ?$" "$alice_password" -- \
  nsenter -t "$init" -a runuser -u bob -- script -qefc "su - alice -c 'echo SU-OK \$(id -un)'" /dev/null
check "ssh alice@127.0.0.1 -p $ssh_port" \
  expect_output "SSH-OK alice" python3 "$converse" 30 "[Pp]assword: ?$" "$alice_password" -- \
  nsenter -t "$init" -a script -qefc "ssh -p $ssh_port -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o PubkeyAuthentication=no -o LogLevel=ERROR alice@127.0.0.1 'echo SSH-OK \$(id -un)'" /dev/null

# --- accounts the directory does not manage, with the agent hung ----------------------
step "bob (local only) and alice (directory) while the agent is stopped with SIGSTOP"
list=$root$data/managed_accounts
listed_alice_only() {
  printf '   %s (mode %s): %s\n' "$data/managed_accounts" "$(stat -c %a "$list" 2>/dev/null)" \
    "$(tr '\n' ' ' <"$list" 2>/dev/null)"
  [ "$(cat "$list")" = alice ] && [ "$(stat -c %a "$list")" = 644 ]
}
check "the agent lists the accounts its directory manages: alice, not bob" listed_alice_only

bob_password="bob local password"
login_bob() {
  python3 "$converse" 30 "[Pp]assword: ?$" "$bob_password" "\\$ $" "echo LOGIN-OK \$(id -un); exit" -- \
    nsenter -t "$init" -a script -qefc "login bob" /dev/null
}
su_bob() {
  python3 "$converse" 30 "[Pp]assword: ?$" "$bob_password" -- \
    nsenter -t "$init" -a runuser -u alice -- script -qefc "su - bob -c 'echo SU-OK \$(id -un)'" /dev/null
}
ssh_bob() {
  python3 "$converse" 30 "[Pp]assword: ?$" "$bob_password" -- \
    nsenter -t "$init" -a script -qefc "ssh -p $ssh_port -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
      -o PubkeyAuthentication=no -o LogLevel=ERROR bob@127.0.0.1 'echo SSH-OK \$(id -un)'" /dev/null
}
# timed SECONDS_VAR COMMAND...: runs COMMAND (output in $work/timed.out),
# stores its wall time in seconds in SECONDS_VAR, returns its status.
timed() {
  local var=$1 start rc=0
  shift
  start=$EPOCHREALTIME
  "$@" >"$work/timed.out" 2>&1 || rc=$?
  printf -v "$var" '%s' "$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')"
  return "$rc"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The PAM configuration with the module on (as enabled above) and off (as
# before), switched by copying: pam-auth-update --disable would also record
# the choice and change what purge leaves behind.
cp -a "$root/etc/pam.d" "$work/pam-on"
use_pam() { cp -a "$work/pam-$1/." "$root/etc/pam.d/"; }
use_pam on
agent_pid=$(inside systemctl show -p MainPID --value mervane-service.service)
[ -n "$agent_pid" ] && [ "$agent_pid" != 0 ] || fail "no main process of mervane-service"
inside kill -STOP "$agent_pid"
echo "   agent (pid $agent_pid in the container) stopped"

# Rounds interleaved, the order of on and off alternating, medians compared.
rounds=9
declare -A times=()
bob_ok=1
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then modes="on off"; else modes="off on"; fi
  for mode in $modes; do
    use_pam "$mode"
    for what in login su ssh; do
      want=$(tr '[:lower:]' '[:upper:]' <<<"$what")-OK
      if ! timed t "${what}_bob" || ! grep -q "$want bob" "$work/timed.out"; then
        bob_ok=""
        echo "   $what bob with the module $mode failed:"
        sed 's/^/     /' "$work/timed.out"
      fi
      times[$what-$mode]+="$t "
    done
  done
done
use_pam on
within=1
for what in login su ssh; do
  # shellcheck disable=SC2086
  on=$(median ${times[$what-on]})
  # shellcheck disable=SC2086
  off=$(median ${times[$what-off]})
  ratio=$(awk -v a="$on" -v b="$off" 'BEGIN { printf "%.2f", a / b }')
  printf '   %-5s bob, median of %d: module on %ss, off %ss, ratio %s (on: %s; off: %s)\n' \
    "$what" "$rounds" "$on" "$off" "$ratio" "${times[$what-on]% }" "${times[$what-off]% }"
  awk -v r="$ratio" 'BEGIN { exit !(r <= 1.2) }' || within=""
done
check "login, su and ssh of bob succeed with the module on and off" test -n "$bob_ok"
check "with the agent hung, bob's sign-ins take at most 1.2x as long with the module as without" test -n "$within"

# alice is the directory's: the module waits for the agent, but only its
# time-out (10 s by default); pam_unix then takes her old local password.
timeout_ok() {
  local t
  timed t pam_check alice "an old local password" || { cat "$work/timed.out"; return 1; }
  sed 's/^/   /' "$work/timed.out"
  echo "   alice's sign-in with the agent hung took ${t}s (module timeout 10 s)"
  awk -v t="$t" 'BEGIN { exit !(t >= 9.5 && t <= 11.5) }'
}
check "with the agent hung, alice's sign-in ends within the module's timeout" timeout_ok
check "the journal names the time-out" expect_output "timed out" \
  inside sh -c "journalctl --no-pager -q | grep -m1 'directory sign-in of alice: timed out'"
inside kill -CONT "$agent_pid"

# A wrong directory password takes the module's failure delay (2 s, which
# libpam stretches or shrinks by up to half), like a wrong local one
# pam_unix's.
fail_delay_ok() {
  local wrong_alice wrong_bob
  if timed wrong_alice pam_check alice "not the password"; then cat "$work/timed.out"; return 1; fi
  sed 's/^/   /' "$work/timed.out"
  if timed wrong_bob pam_check bob "not bob's password"; then cat "$work/timed.out"; return 1; fi
  echo "   pamtester saw a wrong directory password (alice) answered in ${wrong_alice}s, a wrong local one (bob) in ${wrong_bob}s"
  awk -v t="$wrong_alice" 'BEGIN { exit !(t >= 1.0) }'
}
check "a wrong directory password is answered after the failure delay" fail_delay_ok

# --- the unit -----------------------------------------------------------------------
step "the unit"
check "systemctl is-active mervane-service" expect_output "^active" inside systemctl is-active mervane-service.service
inside systemctl status --no-pager --lines=0 mervane-service.service | sed 's/^/   /' || true
inside journalctl -u mervane-service.service --no-pager -o short-monotonic >"$work/journal.txt" || true
echo "-- journalctl -u mervane-service.service (last lines)"
tail -n 12 "$work/journal.txt" | sed 's/^/   /'
check "the journal shows the unit started" grep -q "Started mervane-service.service" "$work/journal.txt"
# systemd never stops a unit with SIGHUP; one from elsewhere must not end it with status 0.
main_pid() { inside systemctl show -p MainPID --value mervane-service.service; }
hup_ignored() {
  local before; before=$(main_pid)
  inside systemctl kill -s HUP mervane-service.service
  sleep 2
  inside systemctl is-active --quiet mervane-service.service && [ "$(main_pid)" = "$before" ] &&
    inside journalctl -u mervane-service.service --no-pager | grep -q "SIGHUP ignored"
}
check "a SIGHUP is logged and ignored under systemd" hup_ignored

step "two units: the agent as the service account, its account helper as root"
agent_pid=$(main_pid)
helper_pid=$(inside systemctl show -p MainPID --value mervane-service-helper.service)
service_uid=$(inside id -u zezazezuvodezo)
service_gid=$(inside id -g zezazezuvodezo)
status_of() { inside cat "/proc/$1/status"; }
status_of "$agent_pid" | grep -E '^(Uid|Gid|Groups|CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs|Seccomp):' | sed 's/^/   /'
runs_as_service_account() {
  status_of "$agent_pid" | awk -v u="$service_uid" '/^Uid:/ { exit !($2 == u && $3 == u && $4 == u && $5 == u) }'
}
check "the agent's uids are all the service account's ($service_uid)" runs_as_service_account
# CAP_IPC_LOCK is capability 14. Ambient: the unit's AmbientCapabilities.
only_ipc_lock() {
  status_of "$agent_pid" | awk '/^CapPrm:|^CapEff:|^CapBnd:/ { if ($2 != "0000000000004000") bad = 1 } /^CapAmb:/ { if ($2 != "0000000000000000") bad = 1 } END { exit bad }'
}
check "the agent holds CAP_IPC_LOCK alone (CapPrm, CapEff, CapBnd), none ambient for what it starts" only_ipc_lock
no_new_privs() { status_of "$agent_pid" | grep -q '^NoNewPrivs:[[:space:]]*1$' && status_of "$agent_pid" | grep -q '^Seccomp:[[:space:]]*2$'; }
check "the agent cannot gain privileges (NoNewPrivs) and runs under a seccomp filter" no_new_privs
helper_is_root() {
  [ -n "$helper_pid" ] && [ "$helper_pid" != 0 ] && status_of "$helper_pid" | awk '/^Uid:/ { exit !($2 == 0) }'
}
check "the account helper is its own unit's process and runs as root" helper_is_root
socket_is_passed() {
  inside ls -l /run/mervane-service.sock /run/mervane-service-helper.sock | sed 's/^/   /'
  [ "$(inside stat -c '%a %U' /run/mervane-service.sock)" = "666 root" ] &&
    [ "$(inside stat -c '%a %U %G' /run/mervane-service-helper.sock)" = "660 root zezazezuvodezo" ] &&
    inside systemctl is-active --quiet mervane-service.socket mervane-service-helper.socket
}
check "both sockets are systemd's: the sign-in one 0666, the helper's 0660 for the service account's group" socket_is_passed
# helper_open AS: 0 served (an answer to a list request), 1 connected but
# closed without an answer, 2 refused by the socket's mode.
helper_open() {
  local rc=0
  inside runuser -u "$1" -- perl -e '
  use strict; use IO::Socket::UNIX;
  my $s = IO::Socket::UNIX->new(Peer => "/run/mervane-service-helper.sock") or exit 2;
  syswrite($s, pack("V", 1) . chr(4));
  local $SIG{ALRM} = sub { exit 3 }; alarm 10;
  exit(sysread($s, my $head, 4) ? 0 : 1);' || rc=$?
  echo "   $1: $rc"
  return "$rc"
}
bob_refused_by_mode() { local rc=0; helper_open bob || rc=$?; [ "$rc" -eq 2 ]; }
check "bob cannot open the helper's socket" bob_refused_by_mode
# The helper checks the opener itself: root, who may open it, is not served.
root_not_served() { local rc=0; helper_open root || rc=$?; [ "$rc" -eq 1 ]; }
check "the helper serves no opener but the service account (root's connection is closed)" root_not_served
# The agent's own namespaces and ids: nsenter with its credentials.
host_pid_of() {  # PID in the container -> PID on this host
  local p
  for p in $(pgrep -x "$1"); do
    [ "$(readlink "/proc/$p/ns/pid")" = "$(readlink "/proc/$init/ns/pid")" ] &&
      [ "$(awk '/^NSpid:/ { print $NF }' "/proc/$p/status")" = "$2" ] && echo "$p"
  done
  return 0
}
host_agent_pid=$(host_pid_of PlenxIdentityAg "$agent_pid")
host_helper_pid=$(host_pid_of plenx-account-h "$helper_pid")
[ -n "$host_agent_pid" ] && [ -n "$host_helper_pid" ] || fail "the agent's or the helper's process is not found on this host"
as_agent() { nsenter -t "$host_agent_pid" -m -p -S "$service_uid" -G "$service_gid" -- "$@"; }
as_helper() { nsenter -t "$host_helper_pid" -m -p -- "$@"; }
for f in /etc/ld.so.preload /etc/sudoers.d/x /etc/shadow /etc/passwd /etc/plenx-probe /root/x /run/x /usr/x; do
  check "from inside the agent's unit $f cannot be written" refused as_agent sh -c ": >>$f" 2>/dev/null
done
check "the agent's own data folder can be written" as_agent sh -c ": >>$data/probe && rm $data/probe"
# The helper, root, in its own sandbox: what takes the machine stays read-only.
for f in /etc/sudoers.d/x /etc/pam.d/x /etc/systemd/system/x.service /etc/ld.so.conf.d/x.conf /root/x /usr/x /var/x; do
  check "from inside the helper's unit (root) $f cannot be written" refused as_helper sh -c ": >>$f" 2>/dev/null
done
helper_offline() {  # its network namespace holds loopback alone; the agent's has this host's
  local h a
  h=$(nsenter -t "$host_helper_pid" -n -m -p awk 'NR > 2 { printf "%s ", $1 }' /proc/net/dev)
  a=$(nsenter -t "$host_agent_pid" -n -m -p awk 'NR > 2 { printf "%s ", $1 }' /proc/net/dev)
  echo "   helper: $h; agent: $a"
  [ "$h" = "lo: " ] && [ -n "$a" ] && [ "$a" != "lo: " ]
}
check "the helper has no network (PrivateNetwork), the agent has" helper_offline
check "the data folder is the service account's, its key 0600" \
  test "$(stat -c '%u %a' "$root$data/private.key")" = "$service_uid 600"
exposure() { inside systemd-analyze security --no-pager "$1" | tail -n 1 | grep -o '[0-9]\+\.[0-9]'; }
for u in mervane-service.service mervane-service-helper.service; do
  echo "-- systemd-analyze security $u"
  inside systemd-analyze security --no-pager "$u" | grep -E '✗' | sed 's/^/   /' || true
  inside systemd-analyze security --no-pager "$u" | tail -n 1 | sed 's/^/   /' || true
done
agent_exposure=$(exposure mervane-service.service)
check "the agent's exposure $agent_exposure is at most 2.0" awk -v e="$agent_exposure" 'BEGIN { exit !(e <= 2.0) }'
echo "   helper's exposure: $(exposure mervane-service-helper.service)"

# --- an upgrade through dpkg ---------------------------------------------------------
# The installed system as the one-unit package left it: its unit (the agent
# started as root, forking its helper, binding the sign-in socket itself),
# no socket or helper units.
step "the one-unit package's layout: the agent started as root by one unit"
inside systemctl stop mervane-service.service
cp "$here/previous-unit.service" "$root/lib/systemd/system/mervane-service.service"
rm -f "$root"/lib/systemd/system/mervane-service{.socket,-helper.service,-helper.socket}
inside systemctl daemon-reload
inside systemctl start mervane-service.service
agent_pid=$(main_pid)
one_unit() {
  local child
  child=$(inside pgrep -P "$agent_pid" -x plenx-account-h || true)
  echo "   agent $agent_pid, its helper ${child:-none}; socket: $(inside stat -c '%U %a' /run/mervane-service.sock)"
  [ -n "$child" ] && status_of "$child" | awk '/^Uid:/ { exit !($2 == 0) }' &&
    runs_as_service_account && ! inside systemctl cat mervane-service.socket >/dev/null 2>&1
}
check "the one-unit layout runs: the helper the agent's child, no socket unit" one_unit
step "dpkg -i of the package again: the upgrade from it keeps the stores and the sign-ins"
# The rows of every table of the random-key and verifier stores (activity
# grows with the restart's own events).
store_rows() {
  local db t
  for db in random verifier; do
    [ -e "$root$data/$db.db" ] || continue
    for t in $(sqlite3 -readonly "file:$root$data/$db.db?mode=ro" "SELECT name FROM sqlite_master WHERE type='table'"); do
      printf '%s.%s=%s ' "$db" "$t" "$(sqlite3 -readonly "file:$root$data/$db.db?mode=ro" "SELECT count(*) FROM \"$t\"")"
    done
  done
}
ls "$root$data"/*.db | sed 's/^/   /'
rows_before=$(store_rows)
key_before=$(sha256sum <"$root$data/private.key")
# Sign-ins all through the upgrade: the longest stretch without one is the
# restart's.
(
  echo "begin $EPOCHREALTIME"  # alice signed in just before
  while [ ! -e "$work/upgrade.done" ]; do
    if pam_check alice "$alice_password" >/dev/null 2>&1; then echo "ok $EPOCHREALTIME"; else echo "no $EPOCHREALTIME"; fi
    sleep 0.1
  done
) >"$work/upgrade.signins" &
signins=$!
sleep 1
dpkg_start=$EPOCHREALTIME
inside dpkg -i "/root/$(basename "$deb")" >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "dpkg -i failed"; }
upgrade_start=$EPOCHREALTIME
echo "   dpkg -i took $(awk -v a="$dpkg_start" -v b="$upgrade_start" 'BEGIN { printf "%.1f", b - a }') s"
# Until a sign-in after the upgrade worked (at most 30 s).
for _ in $(seq 300); do
  awk -v t="$upgrade_start" '$1 == "ok" && $2 > t { f = 1 } END { exit !f }' "$work/upgrade.signins" && break
  sleep 0.1
done
touch "$work/upgrade.done"
wait "$signins" || true
# From the last sign-in that worked before a refused one to the next that
# worked (or to the last try, when none did).
gap=$(awk '$1 == "begin" { last = $2 } $1 == "ok" { if (down) { g = $2 - last; if (g > worst) worst = g; down = 0 } last = $2 } $1 == "no" { down = 1; end = $2 }
  END { if (down && end - last > worst) worst = end - last; printf "%.1f", worst + 0 }' "$work/upgrade.signins")
echo "   sign-ins tried during the upgrade: $(grep -c ok "$work/upgrade.signins") answered, $(grep -c no "$work/upgrade.signins") not; longest gap $gap s"
echo "   refused at (s after dpkg -i ended): $(awk -v t="$upgrade_start" '$1 == "no" { printf "%.1f ", $2 - t }' "$work/upgrade.signins")"
check "no sign-in is lost for longer than a restart (gap ${gap} s, at most 15)" awk -v g="$gap" 'BEGIN { exit !(g <= 15) }'
signin_back() {
  for _ in $(seq 60); do pam_check alice "$alice_password" >/dev/null && return 0; sleep 0.5; done
  return 1
}
check "alice signs in after the upgrade" signin_back
echo "   from the end of dpkg -i to a sign-in: $(awk -v a="$upgrade_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"
check "the stores and the private key are kept" test "$(store_rows)" = "$rows_before" -a "$(sha256sum <"$root$data/private.key")" = "$key_before"
echo "   stores: $rows_before"
upgraded_units() {
  inside systemctl is-active mervane-service.service mervane-service.socket mervane-service-helper.socket | tr '\n' ' '
  echo
  [ "$(main_pid)" != "$agent_pid" ] && inside systemctl is-active --quiet mervane-service.service mervane-service.socket mervane-service-helper.socket &&
    inside systemctl is-enabled --quiet mervane-service.service
}
check "the upgrade restarted the agent; it is enabled, its sockets active" upgraded_units
agent_pid=$(main_pid)
if inside sh -c 'command -v plenx-status' >/dev/null; then
  check "plenx-status" expect_output "." inside plenx-status
else
  echo "-- plenx-status is not in this package: its check is left out"
fi

# --- log lines from outside -------------------------------------------------------
step "frames that fail to parse, sent by bob to the sign-in socket"
# A forged priority after a NUL, escape sequences, CR LF, invalid UTF-8 and a
# flood of near-largest frames, from an ordinary user. A connection the agent
# ends is opened again, up to a point: the flood is the sender's, not a test of
# how long the agent keeps talking to it.
send_as_bob() {  # FLOOD_FRAMES: the forging frames, then that many near-largest ones
  inside runuser -u bob -- perl -e '
  use strict; use IO::Socket::UNIX; $SIG{PIPE} = "IGNORE";
  my ($path, $n) = @ARGV; my $sep = "^^8894*5359^^";
  my @frames = ("\0<0>FORGED-EMERGENCY record",
                "\e[31mRED\e[0m\e]0;title\a\e[2J\r\nlevel=panic msg=FORGED-LINE\r\n",
                "\xff\xfe\xc0\xaf\xed\xa0\x80\xc2\x9b" . "2J FORGED-UTF8");
  push @frames, ("\0<0>FLOOD" x 6500) for 1 .. $n;
  my ($sock, $sent, $opened) = (undef, 0, 0);
  for my $f (@frames) {
    if (!$sock) { last if $opened++ >= 50; $sock = IO::Socket::UNIX->new(Peer => $path) or last; }
    my $ok = defined syswrite($sock, $f . $sep);
    my $answer = "";
    local $SIG{ALRM} = sub { die "timeout\n" };
    eval { alarm 10; while ($ok && index($answer, $sep) < 0) { my $got = sysread($sock, $answer, 4096, length $answer); $ok = $got; } alarm 0; };
    if ($ok) { $sent++ } else { close $sock; $sock = undef; }
  }
  print "   frames answered: $sent of ", scalar(@frames), ", connections: $opened\n";
' /run/mervane-service.sock "$1"
}
journal_is_the_agents_words() {
  python3 - "$work/journal.json" <<'PY'
import json, re, sys
bad, parse_failures = [], 0
ctrl = re.compile("[\x00-\x1f\x7f-\x9f]")
for line in open(sys.argv[1], encoding="utf-8"):
    rec = json.loads(line)
    msg, prio = rec.get("MESSAGE"), int(rec.get("PRIORITY", "6"))
    if msg is None:
        continue
    if not isinstance(msg, str):  # journalctl shows binary or non-UTF-8 fields as byte arrays
        bad.append("binary MESSAGE %r" % msg[:40])
        continue
    if len(msg) > 4096:
        bad.append("a record of %d characters" % len(msg))
    if prio < 3:
        bad.append("priority %d: %r" % (prio, msg[:80]))
    if ctrl.search(msg):
        bad.append("control character in %r" % msg[:80])
    if re.match(r"(FORGED|FLOOD|level=panic)", msg):
        bad.append("a record the sender began: %r" % msg[:80])
    parse_failures += "Fail to parse request" in msg
print("   journal records saying a request failed to parse: %d" % parse_failures)
for b in bad[:10]:
    print("   " + b)
sys.exit(1 if bad or parse_failures == 0 else 0)
PY
}
log_is_printable() {
  python3 - "$root$data/log" <<'PY'
import glob, os, re, sys
bad, seen = [], False
for path in sorted(glob.glob(os.path.join(sys.argv[1], "service.log*"))):
    raw = open(path, "rb").read()
    seen = seen or b"Fail to parse request" in raw
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        bad.append("%s: invalid UTF-8 at %d" % (os.path.basename(path), e.start))
        continue
    m = re.search("[\x00-\x09\x0b\x0c\x0e-\x1f\x7f-\x9f]|\r(?!\n)|(?<!\r)\n", text)
    if m:
        bad.append("%s: %r at %d" % (os.path.basename(path), m.group(), m.start()))
for b in bad:
    print("   " + b)
sys.exit(1 if bad or not seen else 0)
PY
}
send_as_bob 0
check "the data folder's log holds no raw control bytes or invalid UTF-8" log_is_printable
step "a flood of them"
send_as_bob 400
# --all: journalctl would show a field over 4096 bytes as null.
inside journalctl -u mervane-service.service --no-pager --all -o json >"$work/journal.json" || true
check "the journal holds the agent's own words (no priority below err, no raw control or invalid UTF-8)" \
  journal_is_the_agents_words
check "the data folder's log still holds no raw control bytes or invalid UTF-8" log_is_printable
ls -l "$root$data/log" | sed 's/^/   /'
check "the agent's start-up lines outlive the flood" grep -q "====== Start service" "$root$data"/log/service.log*
check "alice signs in after the flood" expect_output "successfully authenticated" pam_check alice "$alice_password"

# --- the administrator's tool: user, sync, leave, join ------------------------------
step "plenx-status user alice, sync, leave and join"
check "plenx-status shows the tenant and the cloud address" \
  expect_output "Cloud address:   localhost:$sim_port" inside plenx-status
check "plenx-status user alice: stored, active, may sign in" \
  expect_output "May sign in:     yes" inside plenx-status user alice
# A change the directory does not push: only a synchronisation brings it.
python3 - "$control" <<'PY'
import json, sys, urllib.request
req = urllib.request.Request("http://127.0.0.1:%s/users/change" % sys.argv[1],
                             json.dumps({"id": "u-alice", "displayName": "Alice Synced"}).encode(), method="POST")
print("   directory:", urllib.request.urlopen(req, timeout=10).read().decode().strip())
PY
synced_name() {
  inside plenx-status sync | sed 's/^/   /' || return 1
  for _ in $(seq 50); do grep -q "^alice:[^:]*:1001:1001:Alice Synced:" "$root/etc/passwd" && return 0; sleep 0.2; done
  grep "^alice:" "$root/etc/passwd" | sed 's/^/   /'
  return 1
}
check "plenx-status sync brings a change the directory did not push" synced_name
# A rename by the directory, there and back, through the account helper.
rename_alice() {  # NEW_NAME
  python3 - "$control" "$1" <<'PY'
import json, sys, urllib.request
def post(path, body):
    req = urllib.request.Request("http://127.0.0.1:%s%s" % (sys.argv[1], path), json.dumps(body).encode(), method="POST")
    return urllib.request.urlopen(req, timeout=10).read().decode().strip()
print("   directory:", post("/users/change", {"id": "u-alice", "username": sys.argv[2]}))
print("   told:", post("/user-changed", {"id": "u-alice"}))
PY
  for _ in $(seq 50); do grep -q "^$1:[^:]*:1001:" "$root/etc/passwd" && return 0; sleep 0.2; done
  grep ":1001:" "$root/etc/passwd" | sed 's/^/   /'
  return 1
}
check "a rename by the directory reaches the account" rename_alice alice-renamed
check "and a rename back" rename_alice alice
check "plenx-status leave stops the service and releases the device" \
  expect_output "The device is released from the directory" inside plenx-status leave
check "the service is stopped after leave" refused inside systemctl is-active --quiet mervane-service.service
# The unit's drop-in trusts the simulator; join itself checks with the
# system's authorities and --ca-file.
untrusted() {
  local out rc=0
  out=$(inside plenx-status join --tenant tenant-1 --domain "localhost:$sim_port" 2>&1) || rc=$?
  printf '%s\n' "$out" | sed 's/^/   /'
  [ "$rc" -eq 3 ] && grep -q "is not trusted" <<<"$out" && grep -q -- "--ca-file" <<<"$out"
}
check "join names the CA setting when the cloud's certificate is not trusted" untrusted
newcomer_start=$EPOCHREALTIME
# The running simulator does not know the new keys yet: join says to hand
# the record over, which the restarted simulator then reads.
check "join with the simulator's CA provisions, starts and says what comes next" \
  expect_output "hand the registration record" \
  inside plenx-status join --tenant tenant-1 --domain "localhost:$sim_port" --ca-file /etc/plenx-test/ca.pem --wait 60
stop_sim
start_sim
approved_again() {
  for _ in $(seq 150); do
    inside plenx-status --json | grep -q '"state":"connected"' && [ "$(cat "$root$data/device_status")" = approved ] && return 0
    sleep 0.2
  done
  inside plenx-status | sed 's/^/   /'
  return 1
}
check "the joined device is approved without a restart" approved_again
joined_signin() {
  for _ in $(seq 30); do pam_check alice "$alice_password" >/dev/null && break; sleep 1; done
  expect_output "successfully authenticated" pam_check alice "$alice_password"
}
check "alice signs in on the joined device" joined_signin
echo "   join to a directory sign-in: $(awk -v a="$newcomer_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"

# --- a sign-out through logind ------------------------------------------------------
step "the directory disables alice while she has a logind session"
sessions_of_alice() { inside loginctl list-sessions --no-legend 2>/dev/null | awk '$3 == "alice"' | wc -l; }
# A service run through the login PAM stack: pam_systemd registers a session.
inside systemd-run --quiet --unit=alice-session -p PAMName=login -p User=alice sleep 600 || true
for _ in $(seq 50); do [ "$(sessions_of_alice)" -ge 1 ] && break; sleep 0.2; done
echo "   alice's logind sessions before: $(sessions_of_alice)"
# Two of alice's processes no session holds: one that ignores SIGHUP and
# SIGTERM and one that left its session (setsid), both outside logind.
inside setpriv --reuid=alice --regid=alice --init-groups setsid -f sh -c 'trap "" HUP TERM; exec sleep 601' \
  </dev/null >/dev/null 2>&1
inside setpriv --reuid=alice --regid=alice --init-groups setsid -f sleep 602 </dev/null >/dev/null 2>&1
alice_processes() { inside ps -o pid=,ruid=,euid=,args= -e | awk '$2 == 1001 || $3 == 1001'; }
for _ in $(seq 50); do [ "$(alice_processes | grep -c 'sleep 60[12]')" -eq 2 ] && break; sleep 0.1; done
echo "   alice's processes before:"
alice_processes | sed 's/^/     /'
python3 - "$control" <<'PY'
import json, sys, urllib.request
def post(path, body):
    req = urllib.request.Request("http://127.0.0.1:%s%s" % (sys.argv[1], path), json.dumps(body).encode(), method="POST")
    return urllib.request.urlopen(req, timeout=10).read().decode().strip()
# Made an administrator, then disabled: both are for the purge to report.
print("   directory:", post("/users/change", {"id": "u-alice", "privilege": "administrator"}))
print("   told:", post("/user-changed", {"id": "u-alice"}))
PY
made_administrator() {
  for _ in $(seq 50); do grep -q "^sudo:.*alice" "$root/etc/group" && return 0; sleep 0.2; done
  grep "^sudo:" "$root/etc/group" | sed 's/^/   /'
  return 1
}
check "a privilege change by the directory reaches the account (sudo, through the helper)" made_administrator
python3 - "$control" <<'PY'
import json, sys, urllib.request
def post(path, body):
    req = urllib.request.Request("http://127.0.0.1:%s%s" % (sys.argv[1], path), json.dumps(body).encode(), method="POST")
    return urllib.request.urlopen(req, timeout=10).read().decode().strip()
print("   directory:", post("/users/change", {"id": "u-alice", "userStatus": "Disabled"}))
print("   told:", post("/user-changed", {"id": "u-alice"}))
PY
alice_signed_out() {
  for _ in $(seq 100); do
    [ "$(sessions_of_alice)" -eq 0 ] && ! inside systemctl is-active --quiet alice-session.service && return 0
    sleep 0.2
  done
  grep -v deviceLog "$root$data/log/service.log" | grep -E "Logout|logout|system bus" | tail -n 5 | cut -c1-300 | sed 's/^/   /'
  return 1
}
check "alice's logind session ends (TerminateUser over the system bus)" alice_signed_out
no_process_of_alice() {
  local left
  for _ in $(seq 50); do
    left=$(alice_processes)
    [ -z "$left" ] && return 0
    sleep 0.2
  done
  echo "   still running:"
  printf '%s\n' "$left" | sed 's/^/     /'
  return 1
}
check "no process of alice is left (one ignoring SIGHUP and SIGTERM, one after setsid)" no_process_of_alice
check "alice's directory password is refused once she is disabled" refused pam_check alice "$alice_password"

# --- a start that stops on a broken file --------------------------------------------
step "a device_signature that is not JSON stops the start: status 1, the file named, the start limit"
sig=$root$data/device_signature
cp -p "$sig" "$work/device_signature"
printf '{"bios_uuid": ' >"$sig"
inside systemctl restart mervane-service.service 2>/dev/null || true
unit_gave_up() {  # five failed starts, RestartSec=5 apart: the start limit leaves it failed
  for _ in $(seq 450); do
    [ "$(inside systemctl is-failed mervane-service.service 2>/dev/null)" = failed ] &&
      [ "$(inside systemctl show -p NRestarts --value mervane-service.service)" -ge 4 ] && return 0
    sleep 0.2
  done
  inside systemctl status --no-pager --lines=5 mervane-service.service | sed 's/^/   /' || true
  return 1
}
check "the unit fails after its start limit instead of restarting for ever" unit_gave_up
inside journalctl -u mervane-service.service --no-pager -o cat >"$work/journal-broken.txt" || true
grep -E "The start stopped|status=1|too quickly" "$work/journal-broken.txt" | tail -n 4 | cut -c1-240 | sed 's/^/   /'
inside journalctl -u mervane-service.service --no-pager -o cat -p err >"$work/journal-errors.txt" || true
check "the journal names the file at error level" \
  grep -q "The start stopped: the device signature cannot be read .*(file to fix: $data/device_signature)" \
  "$work/journal-errors.txt"
check "the start ends with status 1" grep -q "status=1/FAILURE" "$work/journal-broken.txt"
check "plenx-status shows the file to fix" expect_output "File to fix:     $data/device_signature" inside plenx-status
cp -p "$work/device_signature" "$sig"
inside systemctl reset-failed mervane-service.service
inside systemctl start mervane-service.service || true
check "restored, the unit starts and says so" expect_output "^started" \
  inside systemctl show -p StatusText --value mervane-service.service

# --- purge ------------------------------------------------------------------------------
step "apt-get purge mervane-service"
inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y mervane-service >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log"; fail "apt-get purge failed"; }
sed 's/^/   /' "$work/purge.log"
snapshot >"$work/after"
check "purge leaves /etc/pam.d and the accounts as they were" diff -u "$work/before" "$work/after"
check "purge removes the data folder" refused test -e "$root$data"
check "purge releases the device" grep -q "The device is released from the directory" "$work/purge.log"
check "purge prints the accounts the directory changed" \
  grep -q "alice: made administrator, disabled by the directory, enabled again" "$work/purge.log"
local_signin() {
  printf '%s\n' "an old local password" | inside pamtester login alice authenticate acct_mgmt 2>&1
}
check "alice signs in again with her local password (pam_unix, account unlocked)" \
  expect_output "successfully" local_signin

step "results"
printf '%s\n' "${results[@]}"
for r in "${results[@]}"; do [[ $r == PASS* ]] || exit 1; done
