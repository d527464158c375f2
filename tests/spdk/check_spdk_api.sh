#!/usr/bin/env bash
# Checks a module's relocatable objects: every symbol they leave undefined is defined by one of them,
# listed in the declared SPDK subset (API_LIST, one name a line, '#' comments), or exported by the C
# library, libpthread, libnuma or libuuid, so the module links against a real SPDK.
# Usage: check_spdk_api.sh API_LIST OBJECT...
set -euo pipefail
api_list=$1
shift

allowed=$(mktemp)
trap 'rm -f "$allowed"' EXIT
sed -e 's/#.*//' -e 's/[[:space:]]//g' "$api_list" | grep -v '^$' >"$allowed"
for lib in libc.so.6 libpthread.so.0 libnuma.so.1 libuuid.so.1; do
    # awk reads to the end: an early exit would break ldconfig's pipe.
    path=$(ldconfig -p | awk -v lib="$lib" '$1 == lib && /x86-64/ && !found {print $NF; found = 1}')
    if [[ -z "$path" ]]; then
        echo "check_spdk_api: $lib is not installed"
        exit 1
    fi
    nm -D --defined-only "$path" | awk '{sub(/@.*/, "", $3); print $3}' >>"$allowed"
done
# The linker provides these to every object.
echo _GLOBAL_OFFSET_TABLE_ >>"$allowed"
nm -g --defined-only "$@" 2>/dev/null | awk 'NF == 3 {print $3}' >>"$allowed"
sort -u -o "$allowed" "$allowed"

failed=0
for symbol in $(nm -u "$@" 2>/dev/null | awk 'NF == 2 {print $2}' | sort -u); do
    # A sanitized build's instrumentation calls its runtime, which the application links.
    [[ ! "$symbol" =~ ^__(tsan|asan|ubsan|lsan|sanitizer)_ ]] || continue
    if ! grep -qxF "$symbol" "$allowed"; then
        echo "undefined symbol outside the SPDK subset and the allowed libraries: $symbol"
        failed=1
    fi
done
if [[ $failed -eq 0 ]]; then
    echo "$(nm -u "$@" | awk 'NF == 2 {print $2}' | sort -u | tr '\n' ' ')"
fi
exit $failed
