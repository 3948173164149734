#!/usr/bin/env bash
# Counts how often an idle local proxy wakes up: the voluntary context switches of all its threads
# (from /proc/PID/task/*/status) over a stretch of seconds, with a tunnel-fixture server behind
# it, after one stream and with no local program connected. The tunnel server's own figure is
# printed beside it.
#
#   scripts/measure-proxy-wakeups.sh [--build DIR] [--seconds N]
#
# A measurement for people, not a test: CI does not run it.
set -euo pipefail

build=build
seconds=10
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--seconds N]" >&2; exit 2 ;;
  esac
done
fixture=$(realpath "$build/core/tunnel-fixture")
[ -x "$fixture" ] || { echo "build $build first" >&2; exit 2; }

work=$(mktemp -d /tmp/kovra-wakeups-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Both fixtures run until their standard input ends: a pipe this script holds open.
mkfifo "$work/in"
exec {hold}<>"$work/in"

"$fixture" <"$work/in" >"$work/server" &
pids+=($!)
server_pid=$!
for _ in $(seq 100); do [ -s "$work/server" ] && break; sleep 0.05; done
key=$(head -n1 "$work/server")

"$fixture" --client "$key" --listen 127.0.0.1:0 <"$work/in" >"$work/proxy" &
pids+=($!)
proxy_pid=$!
for _ in $(seq 100); do [ -s "$work/proxy" ] && break; sleep 0.05; done

switches() {  # the sum of voluntary context switches over every thread of a process
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'
}

# One stream first, so the key material it used is made again before the count starts: a SOCKS5
# CONNECT to a closed loopback port, which the server answers with a refusal.
proxy_port=$(sed -n 's/^listening 127.0.0.1:\([0-9]*\)$/\1/p' "$work/proxy")
exec {socks}<>"/dev/tcp/127.0.0.1/$proxy_port"
printf '\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x01' >&"$socks"
timeout 5 head -c 12 <&"$socks" >/dev/null || true
exec {socks}>&-
sleep 1
proxy_before=$(switches "$proxy_pid")
server_before=$(switches "$server_pid")
sleep "$seconds"
proxy_after=$(switches "$proxy_pid")
server_after=$(switches "$server_pid")

report() {
  local what=$1 n=$2
  awk -v w="$what" -v n="$n" -v s="$seconds" 'BEGIN { printf "%-13s %7d wake-ups in %d s (%.1f per second)\n", w, n, s, n / s }'
}
report "local proxy" $((proxy_after - proxy_before))
report "tunnel server" $((server_after - server_before))
