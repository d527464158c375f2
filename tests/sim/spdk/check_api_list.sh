#!/usr/bin/env bash
# Checks that API_LIST names exactly the SPDK (spdk_*) and libnuma (numa_*) functions that the
# stand-in's library defines.
# Usage: check_api_list.sh API_LIST LIBRARY
set -euo pipefail
listed=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$1" | grep -v '^$' | sort)
defined=$(nm -g --defined-only "$2" 2>/dev/null | awk 'NF == 3 && $2 == "T" {print $3}' |
          grep -E '^(spdk_|numa_)' | sort)
if [[ "$listed" != "$defined" ]]; then
    echo "api list and the stand-in differ (< listed only, > defined only):"
    diff <(echo "$listed") <(echo "$defined") || true
    exit 1
fi
echo "$(wc -l <<<"$listed") names"
