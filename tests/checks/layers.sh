#!/usr/bin/env bash
# Fails on an include that runs upward or sideways through the layers. The
# rule is CONTRIBUTING.md's "Layers"; the table below is that rule:
#   platform <- core <- xcode <- agent <- cloud <- marketing <- shell, where a
#   subsystem includes only the subsystem directly before it.
# config/ is plain constants and may be included from anywhere.
set -uo pipefail
src="${1:-$(cd "$(dirname "$0")/../.." && pwd)/src}"

# What each folder may include besides itself and config/.
declare -A allowed=(
  [platform]=""
  [core]="platform"
  [xcode]="platform core"
  [agent]="platform core xcode"
  [cloud]="platform core agent"
  [marketing]="platform core cloud"
  [shell]="platform core xcode agent cloud marketing"
)

status=0
for folder in "$src"/*/; do
  layer="$(basename "$folder")"
  if [[ ! -v "allowed[$layer]" ]]; then
    echo "src/$layer: a folder outside the layers; add it to tests/checks/layers.sh"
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
