#!/usr/bin/env bash
# The programs open libcurl on their first request, never as they start:
# fails when the dynamic loader would bring it in with any program named.
set -uo pipefail
status=0
for program in "$@"; do
  if ! libraries="$(ldd "$program")"; then
    echo "$program: ldd could not read it"
    status=1
  elif grep -q 'libcurl' <<<"$libraries"; then
    echo "$program loads libcurl at start:"
    grep 'libcurl' <<<"$libraries"
    status=1
  fi
done
exit "$status"
