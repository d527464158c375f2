#!/usr/bin/env bash
# Checks a relocatable kernel-side object: its global symbols are exactly EXPORTS, everything it
# leaves undefined is kernel glue or the kernel's retpoline thunks, and its returns match its build
# (return thunks by default, plain returns in an *_sls build).
# Usage: check_kernel_object.sh OBJECT EXPORTS GLUE   (EXPORTS and GLUE comma-separated)
set -euo pipefail
object=$1
exports=$2
glue=$3
name=$(basename "$object" .o)
failed=0

defined=$(nm -g --defined-only "$object" | awk '{print $3}' | sort)
expected=$(tr ',' '\n' <<<"$exports" | sort)
if [[ "$defined" != "$expected" ]]; then
    echo "$name: global symbols differ from the exports"
    diff <(echo "$expected") <(echo "$defined") || true
    failed=1
fi

allowed=$(tr ',' '\n' <<<"$glue")
while read -r symbol; do
    [[ -z "$symbol" ]] && continue
    if grep -qxF "$symbol" <<<"$allowed" || [[ "$symbol" =~ ^__x86_indirect_thunk_[a-z0-9]+$ ]]; then
        continue
    fi
    if [[ "$symbol" == __x86_return_thunk && "$name" != *_sls ]]; then
        continue
    fi
    echo "$name: undefined symbol that is no kernel glue: $symbol"
    failed=1
done < <(nm -u "$object" | awk '{print $2}')

returns=$(objdump -d "$object" | grep -cP '\tret[q]?\s*$' || true)
if [[ "$name" == *_sls ]]; then
    if nm -u "$object" | grep -q __x86_return_thunk; then
        echo "$name: uses return thunks"
        failed=1
    fi
    if [[ "$returns" -eq 0 ]]; then
        echo "$name: has no plain return"
        failed=1
    fi
else
    if [[ "$returns" -ne 0 ]]; then
        echo "$name: has $returns plain returns"
        failed=1
    fi
    if ! nm -u "$object" | grep -q __x86_return_thunk; then
        echo "$name: does not return through the return thunk"
        failed=1
    fi
fi

if [[ $failed -eq 0 ]]; then
    echo "$name: $(wc -w <<<"$defined") exports, undefined: $(nm -u "$object" | awk '{print $2}' | tr '\n' ' ')"
fi
exit $failed
