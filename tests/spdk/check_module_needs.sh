#!/usr/bin/env bash
# Checks that a module library records each given library as needed, so that it loads into an
# application that does not link that library itself.
# Usage: check_module_needs.sh LIBRARY NEEDED...
set -euo pipefail
lib=$1
shift
needed=$(readelf -d "$lib" | awk '/\(NEEDED\)/ {gsub(/[\[\]]/, "", $5); print $5}')
failed=0
for want in "$@"; do
    if ! grep -qxF "$want" <<<"$needed"; then
        echo "$lib does not record $want as needed"
        failed=1
    fi
done
echo "needed: $(echo "$needed" | tr '\n' ' ')"
exit $failed
