#!/bin/bash
# A capture helper for tests, with the helper's command line:
#   -i any -B <MiB> -s <snaplen> -q -p -n -w - -f <filter>
# It records its pid and arguments, one per line, in $QZ_HELPER_ARGS (when set), and the masks of
# the signals it started with blocked and ignored (hexadecimal, from /proc) in $QZ_HELPER_SIGNALS
# (when set). With
# $QZ_HELPER_PCAP set it writes that file to standard output and exits with ${QZ_HELPER_EXIT:-0};
# otherwise it becomes tcpdump capturing on "any" with the same buffer, snapshot length and filter,
# writing the capture to standard output.
set -eu
if [ $# -ne 13 ] || [ "$1 $2 $3 $5 $7 $8 $9 ${10} ${11} ${12}" != "-i any -B -s -q -p -n -w - -f" ]; then
  echo "fake_qz_dump: unexpected arguments: $*" >&2
  exit 2
fi
if [ -n "${QZ_HELPER_ARGS:-}" ]; then
  printf '%s\n' "$$" "$@" > "$QZ_HELPER_ARGS"
fi
if [ -n "${QZ_HELPER_SIGNALS:-}" ]; then
  # Read with builtins only: while bash forks a child it blocks signals for a moment, and a child
  # reading this shell's masks could see them then.
  while read -r key value; do
    case $key in SigBlk: | SigIgn:) printf '%s\n' "$value" ;; esac
  done < /proc/$$/status > "$QZ_HELPER_SIGNALS"
fi
if [ -n "${QZ_HELPER_PCAP:-}" ]; then
  cat "$QZ_HELPER_PCAP"
  exit "${QZ_HELPER_EXIT:-0}"
fi
buffer=()
if [ "$4" -gt 0 ]; then
  buffer=(-B "$(( $4 * 1024 ))")  # tcpdump counts KiB
fi
# The helper's stream on "any" is Linux cooked capture (113), not tcpdump's default SLL2.
exec /usr/bin/tcpdump -i any -y LINUX_SLL "${buffer[@]}" -s "$6" -q -p -n -U -w - "${13}"
