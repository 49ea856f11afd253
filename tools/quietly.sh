#!/bin/sh
# Runs a command with its output held back: shown (and its status passed on)
# only when it fails.
log=$(mktemp) || exit 1
if "$@" >"$log" 2>&1; then
  rm -f "$log"
  exit 0
else
  status=$?
  cat "$log" >&2
  rm -f "$log"
  echo "failed ($status): $*" >&2
  exit "$status"
fi
