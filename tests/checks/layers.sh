#!/usr/bin/env bash
# Fails on an include that runs upward or sideways through the layers:
#   layers.sh SRC TABLE
# The rule is CONTRIBUTING.md's "Layers"; TABLE is the build's layers.txt,
# written from the rows that link each layer in CMakeLists.txt: a line per
# layer, its name and then the layers it may include besides itself.
# config/ is plain constants and may be included from anywhere.
set -uo pipefail
src="${1:?usage: layers.sh SRC TABLE}"
table="${2:?usage: layers.sh SRC TABLE}"

declare -A allowed=()
while read -r layer others; do
  [ -n "$layer" ] && allowed[$layer]="$others"
done <"$table"
[ ${#allowed[@]} -gt 0 ] || { echo "$table: no layers"; exit 1; }

status=0
for folder in "$src"/*/; do
  layer="$(basename "$folder")"
  if [[ ! -v "allowed[$layer]" ]]; then
    echo "src/$layer: a folder outside the layers; give it a row in CMakeLists.txt"
    status=1
    continue
  fi
  while IFS=: read -r file line target; do
    included="${target%%/*}"
    [[ "$included" == "$layer" || "$included" == config ]] && continue
    if [[ " ${allowed[$layer]} " != *" $included "* ]]; then
      echo "${file#"$src"/}:$line: src/$layer may not include $target"
      status=1
    fi
  done < <(grep -rnoE '^\s*#\s*include\s+"[^"]+/[^"]+"' "$folder" | sed -E 's/:\s*#\s*include\s+"([^"]+)"$/:\1/')
done
[ $status -eq 0 ] && echo "layers: every include runs downward"
exit $status
