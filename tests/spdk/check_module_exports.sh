#!/usr/bin/env bash
# Checks that a module library exports exactly the given symbols (its internal ones stay hidden).
# Usage: check_module_exports.sh LIBRARY SYMBOL...
set -euo pipefail
lib=$1
shift
expected=$(printf '%s\n' "$@" | sort -u)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
if [[ "$actual" != "$expected" ]]; then
    echo "exported: $(echo "$actual" | tr '\n' ' ')"
    echo "expected: $(echo "$expected" | tr '\n' ' ')"
    exit 1
fi
echo "exported: $(echo "$actual" | tr '\n' ' ')"
