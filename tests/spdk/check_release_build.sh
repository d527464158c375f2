#!/bin/sh
# Usage: check_release_build.sh RELEASE_OBJECT DEBUG_OBJECT...
# The release object carries no debug record's text; the debug build's objects carry it, so the
# text is a debug record's and the check is not vacuous.
set -eu
text='io-thread abort retrying IOs'
release=$1
shift
if grep -qa "$text" "$release"; then
  echo "$release: holds the debug record \"$text\": SPDK_DEBUGLOG is not compiled out" >&2
  exit 1
fi
if ! cat "$@" | grep -qa "$text"; then
  echo "the debug build lacks the debug record \"$text\"" >&2
  exit 1
fi
