#!/bin/sh
# A coding agent, run as `claude`, whose helper hides from its run: the
# helper starts in a session of its own with an empty environment (as
# `env -i`, `sudo` or `su -` leave it), so neither the run's process group
# nor its marker leads to it; only its parentage does.
#
# TALLOX_HIDING_AGENT_DIR names a folder. Call N (1, 2, ...) writes its own
# pid to agent-N and its helper's to helper-N, then waits until finish-N
# exists (ten minutes at most) and answers Claude Code's result event.
d="$TALLOX_HIDING_AGENT_DIR"
n=$(($(cat "$d/calls" 2>/dev/null || echo 0) + 1))
echo "$n" >"$d/calls"

setsid env -i sleep 300 </dev/null >/dev/null 2>&1 &
echo "$!" >"$d/helper-$n"
echo "$$" >"$d/agent-$n"

i=0
while [ ! -e "$d/finish-$n" ] && [ "$i" -lt 12000 ]; do
    sleep 0.05
    i=$((i + 1))
done
printf '%s\n' '{"type":"result","subtype":"success","is_error":false,"result":"Done.","session_id":"s-hiding","num_turns":1,"total_cost_usd":0,"usage":{"input_tokens":1,"output_tokens":1}}'
