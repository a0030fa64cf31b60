#!/usr/bin/env bash
# Writes the seed corpus of fuzz_gob from the Go peer's golden streams, each behind the mode byte
# the fuzz target reads (0: QuerySample, 1: QuerySample after this side's descriptions,
# 2: MetricAgentData).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/../../fuzz/corpus/fuzz_gob
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$here" && GOCACHE=$work/cache GOPATH=$work/path HOME=$work GOFLAGS= GOPROXY=off CGO_ENABLED=0 go build -o "$work/gobpeer" .)
mkdir -p "$work/golden" "$out"
"$work/gobpeer" golden "$work/golden"
for f in "$work"/golden/*.gob; do
  name=$(basename "$f" .gob)
  case $name in
    agent_*) mode='\x02' ;;
    sample_values) mode='\x01' ;;
    *) mode='\x00' ;;
  esac
  { printf "$mode"; cat "$f"; } >"$out/$name"
done
