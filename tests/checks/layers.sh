#!/usr/bin/env bash
# Fails on an include that runs upward through the layers:
#   platform <- core <- subsystems (xcode, agent, cloud, marketing) <- shell
# A subsystem includes no other subsystem, except that agent may use xcode,
# cloud may use agent (sync restores chats and environment values), and
# marketing may use cloud (the AI service needs the signed-in session).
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
