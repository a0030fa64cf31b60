#!/usr/bin/env bash
# The agent capturing live under load: a network namespace of its own with a veth pair (qzr1
# carries the server's 10.0.0.5/24, qzr0 the clients' 10.1.0.1/16, so every address of the capture
# belongs to the namespace and nothing leaves it), a generated capture of Elasticsearch traffic
# replayed with tcpreplay onto qzr1 at each rate while the real agent, with default settings,
# captures on that same end. For each rate a fresh agent (and aggregator stand-in) runs; the table
# gives the rate tcpreplay reached, the packets it sent, libpcap's received and dropped counts as
# the agent's telemetry reported them (agents.all.libpcap.qzr1.*), the agent's CPU time per packet
# sent (its idle tasks included) and its resident memory (current and peak).
# Needs root (namespaces, live capture) and tcpreplay (scripts/setup).
# Usage: bench/agent/live_replay.sh BUILD_DIR [SECONDS_PER_RATE] [RATES...]
#   SECONDS_PER_RATE defaults to 5, RATES to 50000 100000 200000 400000 (packets per second).
#   CAPTURE=FILE replays FILE (server 10.0.0.5:9200) instead of generating one.
set -euo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-5}
shift $(($# > 2 ? 2 : $#))
rates=("$@")
((${#rates[@]})) || rates=(50000 100000 200000 400000)
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
ns=qzlr-$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ipn() { ip -n "$ns" "$@"; }
ipn link set lo up
ipn link add qzr0 type veth peer name qzr1
ipn link set qzr0 addrgenmode none
ipn link set qzr1 addrgenmode none
ipn addr add 10.1.0.1/16 dev qzr0
ipn addr add 10.0.0.5/24 dev qzr1
ipn link set qzr0 up
ipn link set qzr1 up

capture=${CAPTURE:-$work/es.pcap}
if [[ ! -f $capture ]]; then
  /usr/bin/python3 "$here/bench/gen_es_capture" --frames 500000 --max-response 8000 --out "$capture" >/dev/null
fi

# The API stand-in inside the namespace, where the agent's requests go.
coproc API { exec ip netns exec "$ns" /usr/bin/python3 "$here/tests/support/fake_api.py"; }
pids+=("$API_PID")
read -r -u "${API[0]}" hello
port=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])["port"])' "$hello")

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The last value of a metric in qz-listen's JSON lines.
last() { /usr/bin/python3 -c '
import json, sys
v = "-"
for line in open(sys.argv[1]):
    o = json.loads(line)
    if o.get("name") == sys.argv[2]: v = "%d" % o["value"]
print(v)' "$1" "$2"; }

printf "%-9s %-11s %-10s %-10s %-9s %-9s %-12s %-9s %-9s\n" rate reached sent received dropped drop% "cpu/pkt(us)" "rss(MiB)" "peak(MiB)"
for rate in "${rates[@]}"; do
  run=$work/$rate
  mkdir -p "$run"
  "$build/tools/listener/qz-listen" --json "$run/aggregator.sock" >"$run/telemetry.jsonl" 2>/dev/null &
  listener=$!
  pids+=("$listener")
  for _ in $(seq 100); do [[ -S $run/aggregator.sock ]] && break; sleep 0.05; done

  ip netns exec "$ns" "$build/src/qz-es-query" -host-id=42 -api-token=bench -api-uri="http://127.0.0.1:$port" \
    -binding=10.0.0.5:9200 -capture-device=qzr1 -aggr-uri="$run/aggregator.sock" -lock-dir="$run" \
    -log-dir="$run" -run-dir="$run" >/dev/null 2>&1 &
  agent=$!
  pids+=("$agent")
  for _ in $(seq 200); do grep -q "Applying filter" "$run/qz-es-query_42.log" 2>/dev/null && break; sleep 0.05; done
  grep -q "Applying filter" "$run/qz-es-query_42.log" || { echo "the agent did not start capturing" >&2; exit 1; }
  sleep 2

  start=$(cpu "$agent")
  ip netns exec "$ns" tcpreplay -i qzr1 --pps="$rate" --loop=0 --limit=$((rate * seconds)) "$capture" >"$run/replay.txt" 2>&1
  sleep 3 # the capture statistics of the last second reach the aggregator
  end=$(cpu "$agent")
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$agent/status")
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$agent/status")
  kill "$agent" "$listener"
  wait "$agent" "$listener" 2>/dev/null || true

  sent=$(sed -n 's/.*Actual: \([0-9]*\) packets.*/\1/p' "$run/replay.txt")
  reached=$(sed -n 's/.*Rated: .* \([0-9.]*\) pps.*/\1/p' "$run/replay.txt")
  received=$(last "$run/telemetry.jsonl" agents.all.libpcap.qzr1.packets_received.tput)
  dropped=$(last "$run/telemetry.jsonl" agents.all.libpcap.qzr1.packets_dropped.tput)
  awk -v rate="$rate" -v reached="$reached" -v sent="$sent" -v rec="$received" -v drop="$dropped" \
    -v t="$((end - start))" -v hz="$ticks" -v rss="$rss" -v hwm="$hwm" \
    'BEGIN { share = (drop ~ /^[0-9]+$/ && rec + 0 > 0) ? sprintf("%.2f", 100 * drop / rec) : "-";
             printf "%-9s %-11s %-10s %-10s %-9s %-9s %-12.2f %-9.1f %-9.1f\n", rate, reached, sent, rec, drop, share,
                    1e6 * t / hz / sent, rss / 1024, hwm / 1024 }'
done
