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


gw, node, nginx = load("latency-gatewarden.txt"), load("latency-node.txt"), load("latency-nginx.txt")
flood, idle, sweep = load("flood.txt"), load("idle.txt"), load("sweep.txt")
headless, window = load("rate-headless.txt"), load("rate-window.txt")
rows = []


def ratio(a, b):
    return a / b if a and b else float("nan")


def verdict(ok):
    return "met" if ok else "MISSED"


def add(figure, ours, peers, target, ok):
    rows.append((figure, ours, peers, target, verdict(ok)))


for key, label, unit in (("p50_ms", "latency p50, 50 clients", "ms"), ("p99_ms", "latency p99, 50 clients", "ms"),
                         ("cpu_us_per_request", "CPU per served request", "µs")):
    o, n, x = gw.get(key, 0), node.get(key, 0), nginx.get(key, 0)
    rn, rx = ratio(o, n), ratio(o, x)
    peers = f"node {n:.3g} {unit} (×{rn:.2f}); nginx {x:.3g} {unit} (×{rx:.2f})"
    if key == "p50_ms":
        rows.append((label, f"{o:.3g} {unit}", peers, "(reported)", ""))
    else:
        add(label, f"{o:.3g} {unit}", peers, "≤ 0.5× node and ≤ 2× nginx", rn <= 0.5 and rx <= 2)
def answered(r):
    return f"{r.get('served', 0):.0f} of {r.get('clients', 0):.0f} answered"


rows.append(("served rate, closed loop", f"{gw.get('rate', 0):.0f}/s ({answered(gw)})",
             f"node {node.get('rate', 0):.0f}/s ({answered(node)}); nginx {nginx.get('rate', 0):.0f}/s "
             f"({answered(nginx)})", "(reported)", ""))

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

h, w = headless.get("rate", 0), window.get("rate", 0)
if window.get("window_shown", 0):
    add("served rate with the window shown (Xvfb)", f"{w:.0f}/s vs headless {h:.0f}/s = {ratio(w, h):.0%}",
        "", "≥ 80% of headless", ratio(w, h) >= 0.8)
else:
    rows.append(("served rate with the window shown (Xvfb)", "no window appeared: not measured", "",
                 "≥ 80% of headless", "NOT MEASURED"))

print(f"Measured {datetime.date.today().isoformat()} on {cores} cores, {cpu}; loopback, one run.\n")
print("| figure | gatewarden | peers (ratio gatewarden/peer) | target | |")
print("|---|---|---|---|---|")
for r in rows:
    print("| " + " | ".join(r) + " |")
