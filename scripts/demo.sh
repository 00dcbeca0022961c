#!/usr/bin/env bash
# The agent's main job on this machine: a throw-away data folder under the
# build tree (made as the installer would), the agent in the foreground with
# its log on the terminal. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

demo=$(realpath "$build")/demo
rm -rf "$demo"
export PROGRAMDATA=$demo/programdata
data=$PROGRAMDATA/Quorith/PlenxIdentityAgent
mkdir -p "$data/log" "$data/data"
chmod 0755 "$data/log"
printf '%s' demo-tenant >"$data/tenant"
printf '%s' 127.0.0.1:1 >"$data/domain"
printf '%s' 3 >"$data/config_version"
printf '%s' newly_installed >"$data/device_status"

"$build/src/main/PlenxIdentityAgent" &
agent=$!
trap 'kill -TERM $agent 2>/dev/null; wait $agent; echo; echo "device status now: $(cat "$data/device_status")"' INT TERM
echo "agent running as pid $agent with data folder $data; Ctrl+C stops it"
until [ -f "$data/log/service.log" ]; do sleep 0.1; done
tail -n +1 -f "$data/log/service.log" --pid=$agent &
wait $agent
