#!/usr/bin/env bash
# Reading a record's field by a key the record does not declare is refused
# by the compiler. The same source reading a declared key compiles, so the
# refusal is the key's and nothing else's.
# Usage: undeclared_field.sh COMPILER SOURCE_DIR
set -uo pipefail
compiler="$1"
include="$2/src"
source="$(dirname "$0")/undeclared_field.cpp"
compile() { "$compiler" -std=gnu++23 -Wall -Wextra -Werror -fsyntax-only -I"$include" "$@" "$source" 2>&1; }

if ! output="$(compile)"; then
  echo "a read of a declared key did not compile:"
  echo "$output"
  exit 1
fi
if output="$(compile -DUNDECLARED)"; then
  echo "a read of an undeclared key compiled"
  exit 1
fi
if ! grep -q 'not a field this record declares' <<<"$output"; then
  echo "a read of an undeclared key failed for another reason:"
  echo "$output"
  exit 1
fi
