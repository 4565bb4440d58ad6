#!/usr/bin/env python3
"""Prints the benchmark table from the key=value files that bench/run.sh collected in one folder."""
import datetime
import os
import sys

work, cores, cpu = sys.argv[1], sys.argv[2], sys.argv[3]


def load(name):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        return {}
    values = {}
    for line in open(path):
        key, _, value = line.strip().partition("=")
        try:
            values[key] = float(value)
        except ValueError:
            values[key] = value
    return values


def load_rounds(name):
    """Every round's results of one server: latency-NAME-1.txt, latency-NAME-2.txt, ..."""
    found = []
    while os.path.exists(os.path.join(work, "latency-%s-%d.txt" % (name, len(found) + 1))):
        found.append(load("latency-%s-%d.txt" % (name, len(found) + 1)))
    return found


def median(values):
    values = sorted(v for v in values if v == v)
    if not values:
        return float("nan")
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def summary(runs):
    """One server's figures over its rounds: each figure's median, the counts summed."""
    keys = set().union(*runs) if runs else set()
    out = {k: median([r.get(k, 0) for r in runs]) for k in keys}
    for k in ("served", "clients"):
        out[k] = sum(r.get(k, 0) for r in runs)
    return out


# The servers measured in rounds, and the two measured once.
gw_rounds, gw50_rounds = load_rounds("gatewarden-10000"), load_rounds("gatewarden-50")
refloop_rounds, nginxlog_rounds = load_rounds("refloop"), load_rounds("nginxlog")
gw, gw50, refloop, nginxlog = (summary(r) for r in (gw_rounds, gw50_rounds, refloop_rounds, nginxlog_rounds))
node, nginx = load("latency-node.txt"), load("latency-nginx.txt")
round_count = len(gw_rounds)
in_flight = (10, 50)
calls = {name: {n: load("calls-%s-%d.txt" % (name, n)) for n in in_flight}
         for name in ("gatewarden", "refloop", "nginx", "nginxlog")}
flood, idle, sweep = load("flood.txt"), load("idle.txt"), load("sweep.txt")
headless, window = load("rate-headless.txt"), load("rate-window.txt")
rows = []


def ratio(a, b):
    return a / b if a and b else float("nan")


def verdict(ok):
    return "met" if ok else "MISSED"


def add(figure, ours, peers, target, ok):
    rows.append((figure, ours, peers, target, verdict(ok)))


def answered(r):
    return f"{r.get('served', 0):.0f} of {r.get('clients', 0):.0f} answered"


def round_ratio(ours, theirs, key):
    """The median of the rounds' ratios (each round's servers measured side by side), and their spread."""
    each = [ratio(a.get(key, 0), b.get(key, 0)) for a, b in zip(ours, theirs)]
    each = [r for r in each if r == r]
    if not each:
        return float("nan"), ""
    spread = f"; rounds ×{min(each):.2f}–×{max(each):.2f}" if len(each) > 1 else ""
    return median(each), spread


def peers_of(key, unit, o, ours):
    parts = []
    for name, r, runs in (("bare C loop", refloop, refloop_rounds), ("nginx + access log", nginxlog, nginxlog_rounds)):
        value, spread = round_ratio(ours, runs, key)
        parts.append(f"{name} {r.get(key, 0):.3g} {unit} (×{value:.2f}{spread})")
    for name, r in (("nginx", nginx), ("node", node)):
        x = r.get(key, 0)
        parts.append(f"{name} {x:.3g} {unit} (×{ratio(o, x):.2f})")
    return "; ".join(parts)


# Latency compares with nginx writing its access log: both sides then write a line per request. CPU
# compares with the bare C loop, which makes only the system calls this job needs.
# With several rounds, a figure is its median over the rounds and a goal is judged on the median of
# the rounds' ratios.
for label, r, runs in (("MaxConnections 10000", gw, gw_rounds), ("MaxConnections 50", gw50, gw50_rounds)):
    o = r.get("p50_ms", 0)
    rows.append((f"latency p50, 50 clients, {label}", f"{o:.3g} ms", peers_of("p50_ms", "ms", o, runs), "(reported)", ""))
    o = r.get("p99_ms", 0)
    add(f"latency p99, 50 clients, {label}", f"{o:.3g} ms", peers_of("p99_ms", "ms", o, runs),
        "≤ 1.75× nginx + access log", round_ratio(runs, nginxlog_rounds, "p99_ms")[0] <= 1.75)
    o = r.get("cpu_us_per_request", 0)
    add(f"CPU per served request, {label}", f"{o:.3g} µs", peers_of("cpu_us_per_request", "µs", o, runs),
        "≤ 1.05× bare C loop", round_ratio(runs, refloop_rounds, "cpu_us_per_request")[0] <= 1.05)
    rows.append((f"served rate, closed loop, {label}", f"{r.get('rate', 0):.0f}/s ({answered(r)})",
                 f"bare C loop {refloop.get('rate', 0):.0f}/s ({answered(refloop)}); "
                 f"nginx + access log {nginxlog.get('rate', 0):.0f}/s ({answered(nginxlog)}); nginx "
                 f"{nginx.get('rate', 0):.0f}/s; node {node.get('rate', 0):.0f}/s ({answered(node)})", "(reported)", ""))
add("answered at the default 50 slots, 50 clients in flight", answered(gw50), "", "100%",
    gw50.get("clients", 0) > 0 and gw50.get("served", 0) == gw50.get("clients", 0))
o, x = refloop.get("cpu_us_per_request", 0), nginxlog.get("cpu_us_per_request", 0)
value, spread = round_ratio(refloop_rounds, nginxlog_rounds, "cpu_us_per_request")
rows.append(("CPU per served request of the bare C loop (the yardstick)", f"{o:.3g} µs",
             f"nginx + access log {x:.3g} µs (bare C loop ×{value:.2f}{spread})", "(reported)", ""))
for n in in_flight:
    c = calls["gatewarden"][n].get("calls_per_request", 0)
    add(f"system calls per served request (strace -c -f, 2,000 requests, {n} in flight, 50 slots)", f"{c:.1f}",
        "; ".join(f"{name} {calls[key][n].get('calls_per_request', 0):.1f}"
                  for name, key in (("bare C loop", "refloop"), ("nginx + access log", "nginxlog"), ("nginx", "nginx"))),
        "≤ 8", 0 < c <= 8)

cap = 5000
served = flood.get("steady_served_rate", 0)
unclean = flood.get("partial", 0) + flood.get("connect_failed", 0) + flood.get("timed_out", 0) + flood.get("unfinished", 0)
add("served rate at MaxConnections 5000, 6000/s offered (after the first 2 s)",
    f"{served:.0f}/s = {served / cap:.1%} of cap; refused: {flood.get('closed_no_data', 0):.0f} closed + "
    f"{flood.get('reset_no_data', 0):.0f} reset with no data; unclean {unclean:.0f}",
    "", "≥ 95% of cap, every other client refused cleanly", served >= 0.95 * cap and unclean == 0)

per = idle.get("rss_per_connection_bytes", 0)
add(f"RSS per idle connection ({idle.get('admitted', 0):.0f} idle)", f"{per:.0f} B", "", "≤ 2048 B", 0 < per <= 2048)
tick = idle.get("tick_cpu_ms", 0)
add("CPU of one sweep tick, 10,000 active slots (process)", f"{tick:.2f} ms",
    f"with no client: {idle.get('baseline_cpu_ms_per_s', 0):.2f} ms a second", "≤ 10 ms", tick <= 10)
if sweep:
    every = sweep.get("tick_every_yield_ms")
    add("CPU of one sweep tick, 10,000 active slots (in-process)", f"{sweep.get('tick_ms', 0):.2f} ms",
        f"with every yield dispatching: {every:.2f} ms" if every is not None else "", "≤ 10 ms",
        sweep.get("tick_ms", 99) <= 10)

daemon = load("daemon-idle.txt")
rss = daemon.get("rss_kb", 0)
add("the daemon idle: resident memory", f"{rss / 1024:.2f} MB", "", "≤ 4 MB", 0 < rss <= 4096)
waits = daemon.get("waits_in_10s", 0)
add("the daemon idle: wake-ups in 10 s", f"{waits:.0f}", "", "≤ 10 (no more than once a second)", 0 < waits <= 10)
started = daemon.get("start_ms_median", 0)
add("the daemon: start to the first policy served (median)", f"{started:.1f} ms",
    f"slowest {daemon.get('start_ms_max', 0):.1f} ms", "≤ 20 ms", 0 < started <= 20)

h, w = headless.get("rate", 0), window.get("rate", 0)
if window.get("window_shown", 0):
    add("served rate with the window shown (Xvfb)", f"{w:.0f}/s vs the daemon {h:.0f}/s = {ratio(w, h):.0%}",
        "", "≥ 90% of the daemon", ratio(w, h) >= 0.9)
else:
    rows.append(("served rate with the window shown (Xvfb)", "no window appeared: not measured", "",
                 "≥ 90% of the daemon", "NOT MEASURED"))

rounds_said = f"latency and CPU in {round_count} rounds" if round_count > 1 else "latency and CPU in one round"
print(f"Measured {datetime.date.today().isoformat()} on {cores} cores, {cpu}; loopback, one run ({rounds_said}).\n")
print("| figure | gatewardend | peers (ratio gatewardend/peer) | target | |")
print("|---|---|---|---|---|")
for r in rows:
    print("| " + " | ".join(r) + " |")

# Where the system calls go: each call per served request, busiest first for gatewarden.
columns = (("gatewarden", "gatewarden"), ("bare C loop", "refloop"), ("nginx + access log", "nginxlog"))
for n in in_flight:
    per = {key: {k[len("per_request."):]: v for k, v in calls[key][n].items() if k.startswith("per_request.")}
           for _, key in columns}
    # A call made once or twice in the whole run (a timer's restart, a wake-up) rounds to nothing: left out.
    names = sorted((c for c in set().union(*per.values()) if max(p.get(c, 0) for p in per.values()) >= 0.005),
                   key=lambda c: (-per["gatewarden"].get(c, 0), c))
    print(f"\nSystem calls per served request, {n} in flight (strace -c -f, 2,000 requests):\n")
    print("| system call | " + " | ".join(label for label, _ in columns) + " |")
    print("|---|" + "---|" * len(columns))
    for c in names:
        print(f"| {c} | " + " | ".join(f"{per[key].get(c, 0):.2f}" for _, key in columns) + " |")
    print("| **total** | " + " | ".join(f"**{calls[key][n].get('calls_per_request', 0):.2f}**" for _, key in columns) + " |")
