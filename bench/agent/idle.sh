#!/usr/bin/env bash
# The agent's cost at rest: the real agent capturing live on lo for a server port without
# traffic, with every task running (check-ins and features against the API stand-in, samples to
# qz-listen), measured over SECONDS (default 60) after a 5-second warm-up. Prints the CPU share of
# one core, the resident memory (VmRSS now and its peak) and the largest resident mappings, where
# memory that sits idle shows. Needs root (live capture).
# Usage: bench/agent/idle.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-60}
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

coproc API { exec /usr/bin/python3 "$here/tests/support/fake_api.py"; }
pids+=("$API_PID")
read -r -u "${API[0]}" hello
port=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])["port"])' "$hello")
"$build/tools/listener/qz-listen" --json "$work/aggregator.sock" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -S $work/aggregator.sock ]] && break; sleep 0.05; done

"$build/src/qz-es-query" -host-id=42 -api-token=bench -api-uri="http://127.0.0.1:$port" -binding=127.0.0.1:19299 \
  -capture-device=lo -aggr-uri="$work/aggregator.sock" -lock-dir="$work" -log-dir="$work" -run-dir="$work" &
agent=$!
pids+=("$agent")
sleep 5
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
start=$(cpu)
sleep "$seconds"
end=$(cpu)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$agent/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$agent/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$agent/status")
awk -v t="$((end - start))" -v hz="$ticks" -v s="$seconds" -v rss="$rss" -v hwm="$hwm" -v th="$threads" \
  'BEGIN { printf "idle over %d s: cpu %.2f%% of one core, rss %.1f MiB (peak %.1f MiB), %d threads\n", s, 100 * t / hz / s, rss / 1024, hwm / 1024, th }'
# The five largest resident mappings ([heap], [anon] for anonymous ones, else the file).
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anon]"; range = $1 }
     /^Rss:/ && $2 >= 1024 { printf "  %8.1f MiB  %s %s\n", $2 / 1024, range, name }' "/proc/$agent/smaps" |
  sort -rn | head -5
