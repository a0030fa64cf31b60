#!/usr/bin/env bash
# The agent capturing live under load, beside tcpdump: a network namespace of its own with a veth
# pair (qzr1 carries the server's 10.0.0.5/24, qzr0 the clients' 10.1.0.1/16, so every address of
# the capture belongs to the namespace and nothing leaves it), a generated capture of
# Elasticsearch traffic sent onto qzr1 by frame_blaster at each rate while the real agent, with
# default settings, and tcpdump, with the agent's own filter, snapshot length and buffer size
# (`-w /dev/null`), capture on that same end at the same time. For each rate a fresh agent (and
# aggregator stand-in) and a fresh tcpdump run; the table gives the rate the sender reached, the
# packets it sent, and for each capturing program the packets received and dropped (the agent's as
# its telemetry reported libpcap's counts, agents.all.libpcap.qzr1.*; tcpdump's as it printed them
# on exit) and its CPU time per packet sent: the agent's whole ("us/pkt", its idle tasks included)
# and that of its capture thread alone ("loop", the thread that worked most while the packets
# came), each with its ratio to tcpdump's; and the agent's resident memory (current and peak). The agent runs unpinned: the processors it may
# use are printed first.
# Needs root (namespaces, live capture), tcpdump, and frame_blaster from the build directory.
# Usage: bench/agent/live_replay.sh BUILD_DIR [SECONDS_PER_RATE] [RATES...]
#   SECONDS_PER_RATE defaults to 5, RATES to 50000 100000 200000 400000 max (packets per second;
#   "max": as fast as the sender can).
#   CAPTURE=FILE replays FILE (server 10.0.0.5:9200, Ethernet) instead of generating one.
#   THREADS=1 also prints, on standard error, the CPU time of each agent thread that worked.
#   AGENT_OPTIONS="..." adds options to the agent's command line (e.g. -capture-timeout=1000, the
#   read time-out tcpdump uses; the agent's default of 10 ms wakes it more often at low rates).
set -euo pipefail
build=$(realpath "${1:-build}")
seconds=${2:-5}
shift $(($# > 2 ? 2 : $#))
rates=("$@")
((${#rates[@]})) || rates=(50000 100000 200000 400000 max)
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

# CPU time in nanoseconds from the scheduler's own count (schedstat), not the 10 ms ticks of
# /proc/PID/stat, which are too coarse for the few hundred milliseconds a slow rate costs. Each
# thread's, "tid ns" per line; a process's is the sum over its threads (the agent's threads live
# as long as it does, tcpdump has one).
threads() { for f in /proc/$1/task/*; do echo "${f##*/} $(cut -d' ' -f1 "$f/schedstat")"; done; }
cpu() { threads "$1" | awk '{s += $2} END {print s}'; }
# The last value of a metric in qz-listen's JSON lines.
last() { /usr/bin/python3 -c '
import json, sys
v = "-"
for line in open(sys.argv[1]):
    o = json.loads(line)
    if o.get("name") == sys.argv[2]: v = "%d" % o["value"]
print(v)' "$1" "$2"; }

blaster=$build/bench/frame_blaster
[[ -x $blaster ]] || { echo "no $blaster: build the frame_blaster target" >&2; exit 1; }
field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
# tcpdump's closing counts: "N packets received by filter", "N packets dropped by kernel".
tdcount() { sed -n "s/^\([0-9]*\) packets $2.*/\1/p" "$1"; }

printf "%-7s %-9s %-9s | %-9s %-8s %-9s %-9s | %-9s %-8s %-9s | %-6s %-6s %-8s %-8s\n" rate reached sent \
  "agent rx" drop "us/pkt" "loop" "tcpd rx" drop "us/pkt" ratio "loop" "rss MiB" "peak MiB"
for rate in "${rates[@]}"; do
  run=$work/$rate
  mkdir -p "$run"
  "$build/tools/listener/qz-listen" --json "$run/aggregator.sock" >"$run/telemetry.jsonl" 2>/dev/null &
  listener=$!
  pids+=("$listener")
  for _ in $(seq 100); do [[ -S $run/aggregator.sock ]] && break; sleep 0.05; done

  ip netns exec "$ns" "$build/src/qz-es-query" -host-id=42 -api-token=bench -api-uri="http://127.0.0.1:$port" \
    -binding=10.0.0.5:9200 -capture-device=qzr1 -aggr-uri="$run/aggregator.sock" -lock-dir="$run" \
    -log-dir="$run" -run-dir="$run" ${AGENT_OPTIONS:-} >/dev/null 2>&1 &
  agent=$!
  pids+=("$agent")
  log=$run/qz-es-query_42.log
  for _ in $(seq 200); do grep -q "Applying filter" "$log" 2>/dev/null && break; sleep 0.05; done
  grep -q "Applying filter" "$log" || { echo "the agent did not start capturing" >&2; exit 1; }
  filter=$(sed -n 's/.*Applying filter \[[0-9]*\]: //p' "$log" | tail -1)
  [[ $rate == "${rates[0]}" ]] && echo "agent on processors $(awk '/^Cpus_allowed_list/ {print $2}' "/proc/$agent/status"); filter: $filter"

  ip netns exec "$ns" tcpdump -i qzr1 -n -s 65552 -B 8192 -w /dev/null "$filter" 2>"$run/tcpdump.txt" &
  tcpd=$!
  pids+=("$tcpd")
  for _ in $(seq 200); do grep -q "listening on" "$run/tcpdump.txt" 2>/dev/null && break; sleep 0.05; done
  sleep 2

  start=$(cpu "$agent")
  threads "$agent" >"$run/threads.before"
  tstart=$(cpu "$tcpd")
  if [[ $rate == max ]]; then
    ip netns exec "$ns" "$blaster" --iface qzr1 --seconds "$seconds" "$capture" >"$run/sender.json"
  else
    ip netns exec "$ns" "$blaster" --iface qzr1 --pps "$rate" --count $((rate * seconds)) "$capture" >"$run/sender.json"
  fi
  sleep 3 # the capture statistics of the last second reach the aggregator
  end=$(cpu "$agent")
  threads "$agent" >"$run/threads.after"
  tend=$(cpu "$tcpd")
  # The capture thread: the one that worked most while the packets came.
  loop=$(awk 'NR == FNR { before[$1] = $2; next } { d = $2 - before[$1]; if (d > most) most = d } END { print most + 0 }' \
    "$run/threads.before" "$run/threads.after")
  if [[ -n ${THREADS:-} ]]; then # each agent thread that worked, by name, on standard error
    for t in /proc/$agent/task/*; do echo "${t##*/} $(cat "$t/comm")"; done >"$run/names"
    awk -v r="$rate" 'FILENAME == ARGV[1] { n[$1] = $2; next } FILENAME == ARGV[2] { b[$1] = $2; next }
         { d = $2 - b[$1]; if (d > 0) printf "  %s thread %s %s: %.1f ms\n", r, $1, n[$1], d / 1e6 }' \
      "$run/names" "$run/threads.before" "$run/threads.after" >&2
  fi
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$agent/status")
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$agent/status")
  kill -INT "$tcpd"
  kill "$agent" "$listener"
  wait "$agent" "$listener" "$tcpd" 2>/dev/null || true

  sent=$(field "$(cat "$run/sender.json")" sent)
  reached=$(field "$(cat "$run/sender.json")" pps)
  received=$(last "$run/telemetry.jsonl" agents.all.libpcap.qzr1.packets_received.tput)
  dropped=$(last "$run/telemetry.jsonl" agents.all.libpcap.qzr1.packets_dropped.tput)
  trec=$(tdcount "$run/tcpdump.txt" "received by filter")
  tdrop=$(tdcount "$run/tcpdump.txt" "dropped by kernel")
  awk -v rate="$rate" -v reached="$reached" -v sent="$sent" -v rec="$received" -v drop="$dropped" \
    -v trec="$trec" -v tdrop="$tdrop" -v t="$((end - start))" -v tt="$((tend - tstart))" \
    -v lt="$loop" -v rss="$rss" -v hwm="$hwm" \
    'BEGIN { a = t / 1e3 / sent; l = lt / 1e3 / sent; d = tt / 1e3 / sent; r = "-"; rl = "-";
             if (d > 0) { r = sprintf("%.2f", a / d); rl = sprintf("%.2f", l / d) }
             printf "%-7s %-9s %-9s | %-9s %-8s %-9.2f %-9.2f | %-9s %-8s %-9.2f | %-6s %-6s %-8.1f %-8.1f\n", rate, reached,
                    sent, rec, drop, a, l, trec, tdrop, d, r, rl, rss / 1024, hwm / 1024 }'
done
