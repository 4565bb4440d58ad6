#!/usr/bin/env bash
# bench/front.sh [--quick]: a front of gatewardend against nginx's stream proxy_pass (one worker) and a direct
# connection, in one run on loopback: request-reply latency, CPU per passed megabyte, a bulk transfer and the
# memory of idle passed connections. Run as root (it raises the open-file limit); see bench/README.md.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$src/build-bench}
quick=0
[ "${1:-}" = "--quick" ] && quick=1
rounds=$([ $quick -eq 1 ] && echo 1 || echo 5)
trips=$([ $quick -eq 1 ] && echo 2000 || echo 20000)
megabytes=$([ $quick -eq 1 ] && echo 128 || echo 1024)
idle=$([ $quick -eq 1 ] && echo 1000 || echo 10000)

for package in nginx libnginx-mod-stream; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$package" >/dev/null
done
if [ -e "$build/CMakeCache.txt" ]; then
  cmake "$build" >/dev/null
else
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j2 --target gatewardend gw_frontbench >/dev/null
gw="$build/gatewardend"
tool="$build/bench/gw_frontbench"

work=$(mktemp -d /tmp/gwfront-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
# 10,000 passed connections: each holds six descriptors in the front (two sockets, two pipes),
# which the front counts before it takes a client. A container may forbid raising the hard
# limit: then as many as it allows, and the figure says how many.
ulimit -Hn 200000 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
most=$(( ($(ulimit -Hn) - 200) / 6 ))
if [ "$idle" -gt "$most" ]; then
  echo "open-file limit $(ulimit -Hn): $most idle connections rather than $idle" >&2
  idle=$most
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2).close()" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2; return 1
}

game_port=$(free_port); front_port=$(free_port); policy_port=$(free_port); nginx_port=$(free_port)
"$tool" serve --port "$game_port" & pids+=($!)

mkdir -m 0700 "$work/gw" "$work/gw/run"
printf 'listenport=%s\r\npolicy=<cross-domain-policy/>\r\nfront=%s 127.0.0.1:%s\r\nfrontmax=20000\r\nfrontidle=0\r\n' \
  "$policy_port" "$front_port" "$game_port" >"$work/gw/Gatewarden.ini"
(cd "$work/gw" && XDG_RUNTIME_DIR="$work/gw/run" exec "$gw" --app-dir "$work/gw" >/dev/null 2>"$work/gw/stderr") &
gw_pid=$!; pids+=("$gw_pid")

cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_rlimit_nofile 100000;
events { worker_connections 30000; }
stream {
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    proxy_pass 127.0.0.1:$game_port;
    tcp_nodelay on;
  }
}
EOF
nginx -c "$work/nginx.conf" & nginx_pid=$!; pids+=("$nginx_pid")
wait_port "$game_port"; wait_port "$front_port"; wait_port "$nginx_port"
nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" -d ' ' || true)"
pid_args() { for p in "$@"; do printf -- '--pid %s ' "$p"; done; }

declare -A port=([direct]=$game_port [front]=$front_port [nginx]=$nginx_port)
declare -A watched=([direct]="" [front]="$gw_pid" [nginx]="$nginx_pids")
# Round by round, the three paths one after another, so that a burst of load elsewhere spoils a
# round rather than one path's figures.
for round in $(seq "$rounds"); do
  for path in direct front nginx; do
    echo "== round $round: $path" >&2
    "$tool" latency --port "${port[$path]}" --count "$trips" >"$work/latency-$path-$round.txt"
    # shellcheck disable=SC2046,SC2086  # the pids are words of their own
    "$tool" transfer --port "${port[$path]}" --megabytes "$megabytes" $(pid_args ${watched[$path]}) \
      >"$work/transfer-$path-$round.txt"
  done
done
for path in front nginx; do
  echo "== $idle idle connections: $path" >&2
  # shellcheck disable=SC2046,SC2086  # the pids are words of their own
  "$tool" idle --port "${port[$path]}" --clients "$idle" --hold 3 $(pid_args ${watched[$path]}) >"$work/idle-$path.txt"
  sleep 2
done
XDG_RUNTIME_DIR="$work/gw/run" "$gw" --status --app-dir "$work/gw" >"$work/status.txt" 2>&1 || true

python3 - "$work" "$rounds" "$megabytes" "$idle" <<'EOF'
import statistics, sys
work, rounds, megabytes, idle = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def read(name):
    values = {}
    for line in open("%s/%s.txt" % (work, name)):
        key, _, value = line.strip().partition("=")
        values[key] = float(value)
    return values
def med(kind, path, key):
    return statistics.median(read("%s-%s-%d" % (kind, path, r))[key] for r in range(1, rounds + 1))
def ratio(kind, a, b, key):
    each = [read("%s-%s-%d" % (kind, a, r))[key] / read("%s-%s-%d" % (kind, b, r))[key] for r in range(1, rounds + 1)]
    return statistics.median(each), min(each), max(each)
print("| figure (median of %d rounds) | direct | front | nginx |" % rounds)
print("|---|---|---|---|")
for key, label in (("rtt_p50_us", "1 KB round trip p50 (µs)"), ("rtt_p99_us", "1 KB round trip p99 (µs)")):
    d, f, n = (med("latency", p, key) for p in ("direct", "front", "nginx"))
    print("| %s | %.1f | %.1f (+%.1f) | %.1f (+%.1f) |" % (label, d, f, f - d, n, n - d))
d, f, n = (med("transfer", p, "mb_per_s") for p in ("direct", "front", "nginx"))
print("| %s MB one way (MB/s) | %.0f | %.0f | %.0f |" % (megabytes, d, f, n))
print("| proxy CPU per passed MB (ms) | – | %.3f | %.3f |" % (med("transfer", "front", "cpu_ms_per_mb"), med("transfer", "nginx", "cpu_ms_per_mb")))
fi, ni = read("idle-front"), read("idle-nginx")
print("| RSS per idle passed connection, %s held (bytes) | – | %.0f | %.0f |" % (idle, fi["bytes_per_connection"], ni["bytes_per_connection"]))
print()
m, lo, hi = ratio("transfer", "front", "direct", "mb_per_s")
print("- transfer through the front: %.1f%% of direct (rounds %.1f%%–%.1f%%); goal >= 90%%: %s" % (100 * m, 100 * lo, 100 * hi, "met" if m >= 0.9 else "missed"))
m, lo, hi = ratio("transfer", "front", "nginx", "cpu_ms_per_mb")
print("- CPU per passed MB: front / nginx ×%.2f (rounds ×%.2f–×%.2f)" % (m, lo, hi))
for key in ("rtt_p50_us", "rtt_p99_us"):
    added_f = statistics.median(read("latency-front-%d" % r)[key] - read("latency-direct-%d" % r)[key] for r in range(1, rounds + 1))
    added_n = statistics.median(read("latency-nginx-%d" % r)[key] - read("latency-direct-%d" % r)[key] for r in range(1, rounds + 1))
    print("- added round trip %s: front %+.1f µs, nginx %+.1f µs" % (key[4:7], added_f, added_n))
r = fi["bytes_per_connection"] / ni["bytes_per_connection"] if ni["bytes_per_connection"] > 0 else float("inf")
print("- idle memory per connection: front / nginx ×%.2f; goal <= ×2: %s" % (r, "met" if r <= 2 else "missed"))
EOF
echo "raw results: $work" >&2
