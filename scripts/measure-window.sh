#!/usr/bin/env bash
# Measures the desktop program's idle cost in its real window: CPU over a stretch of seconds and
# resident memory, on a private Xvfb display with Mesa's software OpenGL and a temporary HOME.
#
#   scripts/measure-window.sh [--build DIR] [--seconds N] [--state connected|disconnected|both]
#                             [--directory FILE] [--page servers] [--keep] [--perf FILE]
#
# connected: a tunnel-fixture server gives the access key and the program connects by itself at
# start-up (auto_connect), with the desktop proxy switch off, so nothing outside the display and
# the temporary HOME is touched. --directory serves FILE (a server directory document) as the
# directory download; --page servers shows the Servers page (a click on its tab) before the
# measured stretch. --perf records a profile of the measured stretch into FILE.
# Extra environment for the program (LP_NUM_THREADS=..., MALLOC_ARENA_MAX=...) passes through.
# This is a measurement for people, not a test: CI does not run it.
set -euo pipefail

build=build
seconds=20
state=both
keep=0
perf_out=
directory=
page=connect
while [ $# -gt 0 ]; do
  case "$1" in
    --directory) directory=$(realpath "$2"); shift 2 ;;
    --page) page=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --state) state=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --perf) perf_out=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--seconds N] [--state connected|disconnected|both] [--directory FILE] [--page servers] [--keep] [--perf FILE]" >&2; exit 2 ;;
  esac
done
kovra=$(realpath "$build/desktop/kovra")
fixture=$(realpath "$build/core/tunnel-fixture")
[ -x "$kovra" ] && [ -x "$fixture" ] || { echo "build $build first" >&2; exit 2; }

work=$(mktemp -d /tmp/kovra-measure-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "$keep" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

# A private display; Xvfb writes its number once it listens.
Xvfb -displayfd 1 -screen 0 800x900x24 -nolisten tcp -noreset >"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(head -n1 "$work/display")"
# Without a window manager the decoration hints' atom must exist before the window asks for it.
DISPLAY=$display xprop -root -f _MOTIF_WM_HINTS 32c -set _MOTIF_WM_HINTS 0

# The exit-address probe would fetch a public page: a stand-in curl fails as an unreachable host,
# or hands out the given directory document for the directory download.
mkdir -p "$work/bin"
{
  printf '#!/bin/sh\n'
  if [ -n "$directory" ]; then
    printf 'for a; do last=$a; done\ncase "$last" in */api/servers) exec cat %s ;; esac\n' "'$directory'"
  fi
  printf 'exit 7\n'
} >"$work/bin/curl"
chmod +x "$work/bin/curl"

cpu_of() {  # utime + stime of a process, in clock ticks
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

threads_cpu() {  # one line per thread: tid, name, utime + stime
  local t
  for t in /proc/"$1"/task/*; do
    [ -r "$t/stat" ] || continue
    # The name sits in parentheses and may hold blanks: the fields after it are counted from ")".
    sed -e 's/^\([0-9]*\) (\(.*\)) /\1 \2) /' "$t/stat" |
      awk '{ for (i = 1; i <= NF; ++i) if ($i ~ /\)$/) break
             name = $2; for (j = 3; j <= i; ++j) name = name "_" $j; sub(/\)$/, "", name)
             print $1, name, $(i + 12) + $(i + 13) }'
  done
}

measure() {  # measure NAME AUTO_CONNECT
  local name=$1 auto=$2 home="$work/home-$1"
  mkdir -p "$home/.config/Kovra"
  local key="kovra://127.0.0.1:9?pub=$(printf '11%.0s' $(seq 32))&psk=$(printf '22%.0s' $(seq 32))"
  if [ "$auto" = 1 ]; then
    coproc FIXTURE { exec "$fixture"; }
    pids+=("$FIXTURE_PID")
    read -r key <&"${FIXTURE[0]}"
  fi
  printf 'uri=%s\nsysproxy=0\nauto_connect=%s\n' "$key" "$auto" >"$home/.config/Kovra/config.ini"
  env -u XDG_CONFIG_HOME -u WAYLAND_DISPLAY HOME="$home" DISPLAY="$display" SDL_VIDEODRIVER=x11 \
    LIBGL_ALWAYS_SOFTWARE=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kovra-measure-bus \
    ALL_PROXY=http://127.0.0.1:9 all_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
    https_proxy=http://127.0.0.1:9 PATH="$work/bin:$PATH" "$kovra" >"$work/$name.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  local window=
  for _ in $(seq 200); do
    window=$(DISPLAY=$display xdotool search --name '^Kovra$' 2>/dev/null | head -n1) && [ -n "$window" ] && break
    sleep 0.05
  done
  if [ "$auto" = 1 ]; then
    # Connected once the program's own proxy listens.
    local listening=0
    for _ in $(seq 100); do
      if ss -ltnpH 2>/dev/null | grep -q "pid=$pid,"; then listening=1; break; fi
      sleep 0.1
    done
    [ "$listening" = 1 ] || { echo "$name: the program did not connect" >&2; return 1; }
  fi
  if [ "$page" = servers ]; then
    sleep 1
    DISPLAY=$display xdotool mousemove --window "$window" 168 61
    sleep 0.4
    DISPLAY=$display xdotool click 1
  fi
  sleep 3  # start-up, font atlas and shader compiles are not part of the idle cost
  local hz t0 t1
  hz=$(getconf CLK_TCK)
  local perf_pid=
  if [ -n "$perf_out" ] && [ "$auto" = 1 ]; then
    perf record -q -g -p "$pid" -o "$perf_out" -- sleep "$seconds" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  t0=$(cpu_of "$pid")
  threads_cpu "$pid" >"$work/$name.threads0"
  local start=$(date +%s.%N)
  sleep "$seconds"
  t1=$(cpu_of "$pid")
  local end=$(date +%s.%N)
  threads_cpu "$pid" >"$work/$name.threads1"
  [ -z "$perf_pid" ] || wait "$perf_pid" || true
  DISPLAY=$display import -window root "$work/$name.png" 2>/dev/null || true
  local rss rss_anon rss_file
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
  rss_anon=$(awk '/^RssAnon/ { print $2 }' "/proc/$pid/status")
  rss_file=$(awk '/^RssFile/ { print $2 }' "/proc/$pid/status")
  awk -v n="$name" -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$start" -v e="$end" -v r="$rss" \
      -v ra="$rss_anon" -v rf="$rss_file" 'BEGIN {
    printf "%-12s cpu %5.1f%% of one core over %.1f s   VmRSS %6.1f MB (anon %.1f, file %.1f)\n",
           n, (b - a) / hz / (e - s) * 100, e - s, r / 1024, ra / 1024, rf / 1024 }'
  # Threads that used the CPU, by name (main: the window's thread).
  awk -v hz="$hz" -v s="$start" -v e="$end" -v main="$pid" '
    NR == FNR { before[$1] = $3; next }
    { d = $3 - before[$1]; if (d > 0) { name = ($1 == main ? "main" : $2); used[name] += d } }
    END { for (n in used) printf "    %5.1f%%  thread %s\n", used[n] / hz / (e - s) * 100, n }' \
      "$work/$name.threads0" "$work/$name.threads1" | sort -rn
  # The largest resident mappings, by what backs them.
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6 ? $6 : "[anon]") }
       /^Rss:/ { rss[name] += $2 }
       END { for (n in rss) if (rss[n] >= 1024) printf "    %7.1f MB  %s\n", rss[n] / 1024, n }' \
      "/proc/$pid/smaps" | sort -rn | head -12
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ "$auto" = 1 ]; then
    kill "$FIXTURE_PID" 2>/dev/null || true
    wait "$FIXTURE_PID" 2>/dev/null || true
  fi
}

case "$state" in
  connected) measure connected 1 ;;
  disconnected) measure disconnected 0 ;;
  both) measure disconnected 0; measure connected 1 ;;
  *) echo "unknown state $state" >&2; exit 2 ;;
esac
[ "$keep" = 0 ] || echo "screenshots and logs kept in $work"
