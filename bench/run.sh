#!/usr/bin/env bash
# bench/run.sh [--quick]: builds, installs the peers, measures the daemon gatewardend (and the window
# program gatewarden for the window figure) against a bare C epoll loop,
# node-policyfile and nginx on loopback in one run, and prints the table. Run as root on an otherwise idle machine; see bench/README.md.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$src/build-bench}
quick=0
[ "${1:-}" = "--quick" ] && quick=1
scale() { if [ $quick -eq 1 ]; then echo $(( $1 / 10 )); else echo "$1"; fi; }

# --- peers and tools, from Debian's packages
need=()
dpkg-query -W -f='${Status}' node-policyfile 2>/dev/null | grep -q 'ok installed' || need+=(node-policyfile)
dpkg-query -W -f='${Status}' nginx 2>/dev/null | grep -q 'ok installed' || need+=(nginx)
dpkg-query -W -f='${Status}' libnginx-mod-stream 2>/dev/null | grep -q 'ok installed' || need+=(libnginx-mod-stream)
command -v strace >/dev/null || need+=(strace)
command -v Xvfb >/dev/null || need+=(xvfb)
command -v openbox >/dev/null || need+=(openbox)
command -v xwininfo >/dev/null || need+=(x11-utils)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null; }
fi

# --- build (optimised as `make run` builds it)
if [ -e "$build/CMakeCache.txt" ]; then
  cmake "$build" >/dev/null
else
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j2 --target gatewardend gatewarden gw_loadgen gw_refloop $( [ -e "$src/bench/sweep_bench.cpp" ] && echo gw_sweep_bench ) >/dev/null
# The daemon serves every headless figure; the window program only the window's.
gw="$build/gatewardend"
gw_window="$build/gatewarden"
loadgen="$build/bench/gw_loadgen"
refloop="$build/bench/gw_refloop"

work=$(mktemp -d /tmp/gwbench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"
export XDG_RUNTIME_DIR="$work/run"; mkdir -m 0700 "$XDG_RUNTIME_DIR"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2; return 1
}
value() { sed -n "s/^$1=//p" "$2"; }

# --- the default policy document, as the program itself stores it on its first run
mkdir "$work/first"
"$gw" --app-dir "$work/first" >/dev/null 2>&1 & first=$!
for _ in $(seq 200); do [ -s "$work/first/Gatewarden.ini" ] && break; sleep 0.05; done
sleep 0.3; kill "$first"; wait "$first" 2>/dev/null || true
python3 - "$work" <<'EOF'
import sys
work = sys.argv[1]
for line in open(work + "/first/Gatewarden.ini", "rb").read().split(b"\r\n"):
    if line.lower().startswith(b"policy="):
        open(work + "/policy.txt", "wb").write(line[7:].replace(b"\0", b""))
EOF

# start_gatewarden NAME MAXCONNECTIONS TIMEOUT [window]: one server in its own folder; sets GW_PID, GW_PORT.
start_gatewarden() {
  local dir="$work/$1"; GW_PORT=$(free_port)
  mkdir -p "$dir/run"; chmod 0700 "$dir/run"; cp "$work/first/Gatewarden.ini" "$dir/"
  printf 'listenport=%s\r\nmaxconnections=%s\r\ntimeoutdefault=%s\r\n' "$GW_PORT" "$2" "$3" >>"$dir/Gatewarden.ini"
  if [ "${4:-}" = "window" ]; then
    (cd "$dir" && XDG_RUNTIME_DIR="$dir/run" DISPLAY=:77 exec "$gw_window" --app-dir "$dir" >"$dir/stdout" 2>"$dir/stderr") &
  else
    (cd "$dir" && XDG_RUNTIME_DIR="$dir/run" exec "$gw" --app-dir "$dir" >/dev/null 2>"$dir/stderr") &
  fi
  GW_PID=$!; pids+=("$GW_PID")
  wait_port "$GW_PORT"
}
stop_gatewarden() { kill "$GW_PID"; wait "$GW_PID" 2>/dev/null || true; }

node_port=$(free_port)
node "$src/bench/peers/policyfile-server.js" "$node_port" "$work/policy.txt" >"$work/node.out" 2>&1 & node_pid=$!
pids+=("$node_pid")
nginx_port=$(free_port)
nginxlog_port=$(free_port)
python3 - "$work" "$nginx_port" "$nginxlog_port" <<'EOF2'
import sys
work, port, logport = sys.argv[1], sys.argv[2], sys.argv[3]
policy = open(work + "/policy.txt", "rb").read()
reply = policy.replace(b"\\", b"\\\\").replace(b'"', b'\\"') + b"\0"
# nginx takes the reply byte for byte from its quoted string, the NUL included. Two servers, each
# with one worker: plain, and with a stream access log to a file (one line per connection, as the
# program writes one activity line per request).
for name, p, log in (("nginx", port, None), ("nginxlog", logport, work + "/nginx-access.log")):
    fmt = "log_format conn '$remote_addr [$time_local] $status';\n  access_log %s conn;\n" % log if log else ""
    conf = ("worker_processes 1;\ndaemon off;\npid %s/%s.pid;\nerror_log %s/%s-error.log;\n"
            "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\nworker_rlimit_nofile 20000;\n"
            "events { worker_connections 19000; }\nstream {\n  %s  server {\n    listen 127.0.0.1:%s backlog=4096;\n"
            "    return \"" % (work, name, work, name, fmt, p)).encode() + reply + b"\";\n  }\n}\n"
    open("%s/%s.conf" % (work, name), "wb").write(conf)
EOF2
nginx -c "$work/nginx.conf" & nginx_pid=$!
pids+=("$nginx_pid")
nginx -c "$work/nginxlog.conf" & nginxlog_pid=$!
pids+=("$nginxlog_pid")
# The bare loop stats a policy.xml that is not there, as gatewarden does in its folder here.
refloop_port=$(free_port)
mkdir "$work/refloop"
"$refloop" "$refloop_port" "$work/policy.txt" "$work/refloop/Gatewarden.log" "$work/refloop/policy.xml" \
  >"$work/refloop.out" 2>&1 & refloop_pid=$!
pids+=("$refloop_pid")
wait_port "$node_port"; wait_port "$nginx_port"; wait_port "$nginxlog_port"; wait_port "$refloop_port"
nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" -d ' ' || true)"
nginxlog_pids="$nginxlog_pid $(pgrep -P "$nginxlog_pid" -d ' ' || true)"
pidargs() { for p in "$@"; do printf -- '--pid %s ' "$p"; done; }

requests=$(scale 30000)
rounds=$( [ $quick -eq 1 ] && echo 1 || echo 5 )
run_latency() { # NAME PORT PIDS...
  local name=$1 port=$2; shift 2
  "$loadgen" latency --port "$port" --concurrency 50 --requests 2000 >/dev/null  # warm-up
  sleep 1.2
  "$loadgen" latency --port "$port" --concurrency 50 --requests "$requests" $(pidargs "$@") >"$work/latency-$name.txt"
}
echo "== 1, 2: latency with 50 concurrent clients and CPU per request ($rounds rounds of $requests requests each)" >&2
# Every round measures gatewarden at both settings, the bare loop between them and nginx with its
# access log after them: a burst of load elsewhere on the machine then spoils one round, not a
# figure, and the table reads the median of the rounds' ratios (and says how far they spread).
for round in $(seq "$rounds"); do
  for slots in 10000 50; do
    start_gatewarden "latency-$slots-$round" "$slots" 10
    run_latency "gatewarden-$slots-$round" "$GW_PORT" "$GW_PID"
    stop_gatewarden
    if [ "$slots" = 10000 ]; then run_latency "refloop-$round" "$refloop_port" "$refloop_pid"; fi
  done
  # shellcheck disable=SC2086
  run_latency "nginxlog-$round" "$nginxlog_port" $nginxlog_pids
done
run_latency node "$node_port" "$node_pid"
# shellcheck disable=SC2086
run_latency nginx "$nginx_port" $nginx_pids

# count_calls NAME INFLIGHT PORT PIDS...: system calls per served request under strace -c -f, 2,000
# requests with INFLIGHT clients at a time after a warm-up; every process of the server is followed.
# Writes calls-NAME-INFLIGHT.txt: the total per request, and per_request.CALL for each system call.
count_calls() {
  local name=$1-$2 inflight=$2 port=$3; shift 3
  "$loadgen" latency --port "$port" --concurrency "$inflight" --requests 500 >/dev/null
  sleep 1.2
  local args=() p; for p in "$@"; do args+=(-p "$p"); done
  strace -c -f -o "$work/strace-$name.txt" "${args[@]}" 2>/dev/null & local tracer=$!
  sleep 0.5
  "$loadgen" latency --port "$port" --concurrency "$inflight" --requests 2000 >"$work/strace-run-$name.txt"
  sleep 0.2
  kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
  python3 - "$work/strace-$name.txt" "$work/strace-run-$name.txt" >"$work/calls-$name.txt" <<'EOF2'
import sys
per_call = {}
for line in open(sys.argv[1]):
    # "% time  seconds  usecs/call  calls  [errors]  syscall": the errors column may be empty.
    parts = line.split()
    if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
        per_call[parts[-1]] = per_call.get(parts[-1], 0) + int(parts[3])
served = float([l.split("=")[1] for l in open(sys.argv[2]) if l.startswith("served=")][0])
calls = sum(per_call.values())
print("calls=%d\nserved=%d\ncalls_per_request=%.2f" % (calls, served, calls / served))
for name, n in sorted(per_call.items()):
    print("per_request.%s=%.3f" % (name, n / served))
EOF2
}
echo "== syscalls per served request (strace -c -f, 2,000 requests, 10 and 50 in flight)" >&2
for inflight in 10 50; do
  start_gatewarden "calls-$inflight" 50 10
  count_calls gatewarden "$inflight" "$GW_PORT" "$GW_PID"
  stop_gatewarden
  count_calls refloop "$inflight" "$refloop_port" "$refloop_pid"
  # shellcheck disable=SC2086
  count_calls nginx "$inflight" "$nginx_port" $nginx_pids
  # shellcheck disable=SC2086
  count_calls nginxlog "$inflight" "$nginxlog_port" $nginxlog_pids
done

echo "== 3: served rate against the cap (MaxConnections 5000, 6000 clients offered a second)" >&2
start_gatewarden flood 5000 10
"$loadgen" flood --port "$GW_PORT" --rate 6000 --seconds "$( [ $quick -eq 1 ] && echo 3 || echo 10 )" \
  --pid "$GW_PID" >"$work/flood.txt"
stop_gatewarden

clients=$(scale 10000)
echo "== 4, 5: $clients idle clients: memory per connection and the sweep tick" >&2
start_gatewarden idle 10000 100000
"$loadgen" idle --port "$GW_PORT" --clients "$clients" --hold 10 --baseline 5 --pid "$GW_PID" >"$work/idle.txt"
stop_gatewarden
if [ -x "$build/bench/gw_sweep_bench" ]; then
  "$build/bench/gw_sweep_bench" 10000 >"$work/sweep.txt"
fi

echo "== 6: the daemon idle: resident memory, wake-ups, start to serving" >&2
# Resident memory once it has served one client and settled; wake-ups: the waits it ends over
# ten idle seconds (strace counts every epoll_wait, and a wake is one wait ended).
start_gatewarden idle-daemon 50 10
python3 -c "import socket; s=socket.create_connection(('127.0.0.1',$GW_PORT)); s.sendall(b'<policy-file-request/>\0'); s.recv(65536)"
sleep 2
echo "rss_kb=$(sed -n 's/^VmRSS:\s*\([0-9]*\).*/\1/p' "/proc/$GW_PID/status")" >"$work/daemon-idle.txt"
strace -f -c -e trace=epoll_wait,epoll_pwait -o "$work/strace-idle.txt" -p "$GW_PID" 2>/dev/null & tracer=$!
sleep 10.2
kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
echo "waits_in_10s=$(awk '$NF ~ /^epoll_p?wait$/ { n += $4 } END { print n + 0 }' "$work/strace-idle.txt")" >>"$work/daemon-idle.txt"
stop_gatewarden
# Start to serving: from the exec to the first policy served, a fresh folder each time.
python3 - "$gw" "$work/starts" "$( [ $quick -eq 1 ] && echo 5 || echo 21 )" >>"$work/daemon-idle.txt" <<'EOF3'
import os, socket, statistics, subprocess, sys, time
program, base, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.makedirs(base, exist_ok=True)
first = open(os.path.join(os.path.dirname(base), "first", "Gatewarden.ini"), "rb").read()
times = []
for k in range(count):
    folder = os.path.join(base, str(k)); run = os.path.join(folder, "run")
    os.makedirs(run, mode=0o700)
    probe = socket.socket(); probe.bind(("127.0.0.1", 0)); port = probe.getsockname()[1]; probe.close()
    open(os.path.join(folder, "Gatewarden.ini"), "wb").write(first + b"listenport=%d\r\n" % port)
    env = dict(os.environ, XDG_RUNTIME_DIR=run)
    begun = time.monotonic()
    server = subprocess.Popen([program, "--app-dir", folder], cwd=folder, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as client:
                client.sendall(b"<policy-file-request/>\0")
                if client.recv(65536):
                    break
        except OSError:
            time.sleep(0.0005)
    times.append((time.monotonic() - begun) * 1000)
    server.terminate(); server.wait()
print("start_ms_median=%.1f" % statistics.median(times))
print("start_ms_max=%.1f" % max(times))
EOF3

echo "== 7: served rate with the window shown (Xvfb) against the daemon" >&2
Xvfb :77 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 & pids+=($!)
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X77 ] && break; sleep 0.1; done
DISPLAY=:77 openbox >"$work/openbox.log" 2>&1 & pids+=($!)
sleep 1
window_requests=$(scale 20000)
for mode in headless window; do
  start_gatewarden "rate-$mode" 10000 10 "$( [ $mode = window ] && echo window )"
  sleep 1
  "$loadgen" latency --port "$GW_PORT" --concurrency 50 --requests "$window_requests" --pid "$GW_PID" >"$work/rate-$mode.txt"
  if [ "$mode" = window ]; then
    # The figure means something only if a window really showed.
    # (grep -c, not -q: with pipefail an early exit of grep would fail the pipeline.)
    if [ "$(DISPLAY=:77 xwininfo -root -tree 2>/dev/null | grep -c '"Gatewarden"')" -gt 0 ]; then shown=1; else shown=0; fi
    echo "window_shown=$shown" >>"$work/rate-window.txt"
  fi
  stop_gatewarden
done

python3 "$src/bench/table.py" "$work" "$(nproc)" "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
# The fronts against nginx's stream proxy, in a run of their own.
BUILD="$build" "$src/bench/front.sh" $( [ $quick -eq 1 ] && echo --quick )
echo "raw results: $work" >&2
