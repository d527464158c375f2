#!/usr/bin/env bash
# qorin_spdk_host with the 512-byte emulation objects linked in: devices created by JSON-RPC (one
# of them before its base) are saved once each in the configuration, rebuilt from it by --json, and
# pass a verifying workload of 1.5 KiB I/Os, whose neighbours share base blocks.
# Usage: qorin512e_host_test.sh HOST RPC
set -euo pipefail
host=$1
rpc=$2
dir=$(mktemp -d)
sock=$dir/spdk.sock
pid=
cleanup() {
    [[ -z "$pid" ]] || kill -KILL "$pid" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
fail() {
    echo "qorin512e_host_test: $*"
    for f in "$dir"/*.err; do echo "--- $f"; cat "$f"; done
    exit 1
}
call() { "$rpc" -s "$sock" "$@"; }

"$host" -r "$sock" -m 0x3 >"$dir/first.out" 2>"$dir/first.err" &
pid=$!
for _ in $(seq 400); do
    call -t 1 rpc_get_methods >/dev/null 2>&1 && break
    kill -0 "$pid" 2>/dev/null || fail "the host did not start"
    sleep 0.05
done
call bdev_malloc_create '{"name": "Base0", "num_blocks": 1024, "block_size": 4096}' >/dev/null
[[ $(call bdev_qorin512e_create '{"base_bdev_name": "Base0", "name": "E0"}') == '"E0"' ]] || fail "E0 not created"
[[ $(call bdev_qorin512e_create '{"base_bdev_name": "Base1", "name": "E1"}') == '"E1"' ]] || fail "E1 not recorded"
call bdev_malloc_create '{"name": "Base1", "num_blocks": 512, "block_size": 4096}' >/dev/null
call bdev_get_bdevs '{"name": "E1"}' | grep -q '"num_blocks": 4096' || fail "E1 not built with its base"
call save_config >"$dir/saved.json"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[[ $status -eq 0 ]] || fail "the host stopped with status $status"
creates=$(grep -c '"method": "bdev_qorin512e_create"' "$dir/saved.json" || true)
[[ $creates -eq 2 ]] || fail "the saved configuration holds $creates creations, not 2: $(cat "$dir/saved.json")"

"$host" -r "$sock" -m 0xF --json "$dir/saved.json" --workload verify --bdev E0,E1 --io-size 1536 --qd 8 \
    --ios 20000 --seed 5 >"$dir/second.out" 2>"$dir/second.err" ||
    fail "replay or workload failed: $(cat "$dir/second.out")"
cat "$dir/second.out"
