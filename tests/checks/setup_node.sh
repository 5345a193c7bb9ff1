#!/usr/bin/env bash
# scripts/setup and Node.js, with the package tools as stand-ins that record
# what they were asked: Node.js comes from the archive only where it offers
# 20.19 or later, else setup says what to install and installs nothing of
# it; and setup installs no npm packages (the tests' own tools are installed
# by scripts/test, never by running the app).
#   setup_node.sh REPO
set -uo pipefail
repo="${1:?usage: setup_node.sh REPO}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0

# A copy of the scripts in a root of their own, beside a lock file of the
# database tests' tool that nothing has installed yet.
mkdir -p "$work/root/tests/db-tools"
cp -r "$repo/scripts" "$work/root/"
echo '{}' >"$work/root/tests/db-tools/package-lock.json"

# Only the programs setup may use: no node unless a case puts one there.
mkdir -p "$work/bin"
for tool in bash dirname grep awk dpkg id cat chmod; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
printf 'install ok installed'
STUB
cat >"$work/bin/sudo" <<'STUB'
#!/bin/sh
exec "$@"
STUB
cat >"$work/bin/apt-cache" <<'STUB'
#!/bin/sh
printf 'nodejs:\n  Installed: (none)\n  Candidate: %s\n' "$OFFERED"
STUB
# Installing nodejs leaves a node new enough.
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >>"$RECORD"
case " $* " in *" nodejs "*) printf '#!/bin/sh\nexit 0\n' >"$STUBS/node" && chmod +x "$STUBS/node" ;; esac
STUB
cat >"$work/bin/npm" <<'STUB'
#!/bin/sh
echo "npm $*" >>"$RECORD"
STUB
chmod +x "$work/bin/"*

# check NAME OFFERED NODE(none|old) STATUS INSTALLS_NODE
check() {
  local name="$1" offered="$2" node="$3" want_status="$4" want_install="$5"
  rm -f "$work/bin/node" "$work/record"
  touch "$work/record"
  if [ "$node" = old ]; then
    printf '#!/bin/sh\n[ "$1" = --version ] && echo v18.19.0\nexit 1\n' >"$work/bin/node"
    chmod +x "$work/bin/node"
  fi
  local out
  out="$(PATH="$work/bin" OFFERED="$offered" RECORD="$work/record" STUBS="$work/bin" \
    "$work/bin/bash" "$work/root/scripts/setup" 2>&1)"
  local got=$?
  local installs=no
  grep -q '^apt-get install.* nodejs' "$work/record" && installs=yes
  if [ "$got" != "$want_status" ] || [ "$installs" != "$want_install" ]; then
    echo "$name: exit $got (want $want_status), installs nodejs: $installs (want $want_install)"
    echo "$out"
    status=1
  fi
  if [ "$want_status" != 0 ] && ! grep -q 'Install Node.js 20.19 or later' <<<"$out"; then
    echo "$name: does not say what to install:"
    echo "$out"
    status=1
  fi
  if grep -q '^npm' "$work/record"; then
    echo "$name: setup ran npm:"
    cat "$work/record"
    status=1
  fi
}

check "no node, the archive's is too old" 18.19.0+dfsg-6~deb12u2 none 1 no
check "no node, the archive offers none" '(none)' none 1 no
check "no node, the archive's is new enough" 20.19.2+dfsg-1 none 0 yes
check "an old node installed" 18.19.0+dfsg-6~deb12u2 old 1 no

[ $status -eq 0 ] && echo "setup: Node.js only when new enough, and what to install otherwise"
exit $status
