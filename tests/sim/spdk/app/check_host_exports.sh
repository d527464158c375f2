#!/usr/bin/env bash
# Checks that the host program exports every name of API_LIST, so that a module library it loads
# resolves them there.
# Usage: check_host_exports.sh API_LIST HOST
set -euo pipefail
listed=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$1" | grep -v '^$' | sort)
exported=$(nm -D --defined-only "$2" | awk 'NF == 3 && ($2 == "T" || $2 == "W") {print $3}' | sort)
missing=$(comm -23 <(echo "$listed") <(echo "$exported"))
if [[ -n "$missing" ]]; then
    echo "not exported by the host:"
    echo "$missing"
    exit 1
fi
echo "$(wc -l <<<"$listed") names exported"
