#!/usr/bin/env python3
"""Figures of a simulated fleet (scripts/fleet.sh runs it; standard library only).

  fleet.py rest RUN_DIR OUT.json                 requests and bytes per gate at rest
  fleet.py traffic RUN_DIR REST.json OUT.json    requests per vehicle (the rest rate taken off)
  fleet.py probe RUN_DIR SECONDS OUT.json        ping latency and input-poll reaction of every gate
  fleet.py outage RUN_DIR LABEL OUT.json         back-office request rate around the outage's end
  fleet.py plot DATA_DIR IMAGES_DIR              the SVG figures from the JSON files in DATA_DIR

RUN_DIR is a `manless-site --fleet` folder: fleet.json (the gates) and backoffice.log (one line
per request: seconds since the start, gate, method, path, status, bytes in, bytes out; lines
starting with "#" mark events: "up", "traffic", "backoffice down", "backoffice up", "stopped").
"""
import glob
import http.client
import json
import mmap
import os
import re
import sys
import threading
import time
from collections import defaultdict


def read_log(run):
    requests, marks = [], []
    with open(os.path.join(run, "backoffice.log")) as f:
        for line in f:
            p = line.split()
            if not p:
                continue
            if p[0] == "#":
                marks.append((float(p[1]), " ".join(p[2:])))
                continue
            requests.append({"t": float(p[0]), "gate": p[1], "method": p[2], "path": p[3],
                             "status": int(p[4]), "in": int(p[5]), "out": int(p[6])})
    return requests, marks


def mark(marks, prefix, after=-1.0):
    for t, text in marks:
        if text.startswith(prefix) and t > after:
            return t
    raise SystemExit("no '%s' mark in the log" % prefix)


def route(path):
    # The main engine's path carries the gate id.
    return re.sub(r"/location-package/[^/]+/", "/location-package/:gate/", path)


def gates(run):
    with open(os.path.join(run, "fleet.json")) as f:
        return json.load(f)["gates"]


def rest(run, out):
    """Requests per gate per hour by route and bytes per gate per day over the steady window:
    from 60 s after the fleet is up (start-up requests left out) to the stop."""
    reqs, marks = read_log(run)
    n = len(gates(run))
    t0 = mark(marks, "up") + 60
    t1 = mark(marks, "stopped")
    window = [r for r in reqs if t0 <= r["t"] < t1 and r["gate"] != "-"]
    hours = (t1 - t0) / 3600.0
    by_route = defaultdict(int)
    for r in window:
        by_route[route(r["path"])] += 1
    total_bytes = sum(r["in"] + r["out"] for r in window)
    kind = {g["name"]: g["type"] for g in gates(run)}
    by_type = {}
    for t in ("in", "out"):
        count = sum(1 for g in kind.values() if g == t)
        routes = defaultdict(int)
        for r in window:
            if kind.get(r["gate"]) == t:
                routes[route(r["path"])] += 1
        if count:
            by_type[t] = {k: round(v / count / hours, 1) for k, v in sorted(routes.items())}
    result = {
        "gates": n, "seconds": round(t1 - t0, 1),
        "per_gate_hour": {k: round(v / n / hours, 1) for k, v in sorted(by_route.items())},
        "per_gate_hour_total": round(len(window) / n / hours, 1),
        "per_gate_hour_by_type": by_type,
        "bytes_per_request": round(total_bytes / max(1, len(window)), 1),
        "bytes_per_gate_day": round(total_bytes / n / (t1 - t0) * 86400),
        "unanswered": sum(1 for r in window if r["status"] == 0),
    }
    json.dump(result, open(out, "w"), indent=1)
    print(json.dumps(result, indent=1))


def traffic(run, rest_json, out):
    """Requests per vehicle by route, for entry and exit vehicles apart: the requests of the gates of
    that type from the start of the traffic to the stop, less what those gates send at rest over the
    same time, over the vehicles that went through them."""
    reqs, marks = read_log(run)
    gs = gates(run)
    kind = {g["name"]: g["type"] for g in gs}
    at_rest = json.load(open(rest_json))
    t0 = mark(marks, "traffic")
    t1 = mark(marks, "stopped")
    with open(os.path.join(run, "traffic.json")) as f:
        state = json.load(f)
    summary = state["summary"]
    through = defaultdict(int)
    for v in state["vehicles"]:
        if v.get("outcome") == "through":
            through[kind[v["gate"]]] += 1
    hours = (t1 - t0) / 3600.0
    result = {"gates": len(gs), "vehicles": summary["through"], "seconds": round(t1 - t0, 1),
              "payments": summary["payments"], "entries": summary["entries"], "by_type": {}}
    for t in ("in", "out"):
        n = sum(1 for g in gs if g["type"] == t)
        by_route = defaultdict(int)
        nbytes = 0
        for r in reqs:
            if t0 <= r["t"] < t1 and kind.get(r["gate"]) == t:
                by_route[route(r["path"])] += 1
                nbytes += r["in"] + r["out"]
        per_vehicle = {}
        for k, v in sorted(by_route.items()):
            rate = at_rest.get("per_gate_hour_by_type", {}).get(t, at_rest["per_gate_hour"])
            extra = v - rate.get(k, 0) * n * hours
            if extra > 0.5:
                per_vehicle[k] = round(extra / max(1, through[t]), 2)
        rest_bytes = at_rest["bytes_per_gate_day"] / 86400.0 * n * (t1 - t0)
        result["by_type"][t] = {"gates": n, "vehicles": through[t], "per_vehicle": per_vehicle,
                                "per_vehicle_total": round(sum(per_vehicle.values()), 2),
                                "bytes_per_vehicle": round(max(0.0, nbytes - rest_bytes) / max(1, through[t]))}
    json.dump(result, open(out, "w"), indent=1)
    print(json.dumps(result, indent=1))


# --- probe: the local server's ping and the input poll of every gate, from outside

PIN_HEADER, PIN_RECORD = 64, 64


def pin_offset(data, name):
    for n in range(64):
        base = PIN_HEADER + n * PIN_RECORD
        if data[base + 32:base + 64].split(b"\0")[0] == name.encode():
            return base
    raise SystemExit("no pin named " + name)


LOG_TIME = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3})\]")


def log_times(gate_dir, text):
    """Wall-clock times of the log lines of the gate that hold text."""
    times = []
    for path in sorted(glob.glob(os.path.join(gate_dir, "log_files", "*"))):
        with open(path, errors="replace") as f:
            for line in f:
                if text in line:
                    m = LOG_TIME.match(line)
                    if m:
                        t = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
                        times.append(t + int(m.group(2)) / 1000.0)
    return times


def percentile(values, p):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def probe(run, seconds, out):
    """Pings every gate's local server (GET /api/v1/gate/ping, one at a time, each gate about every
    2 s) and presses each gate's ticket button with no vehicle on loop 1 (the controller logs
    "ticket button detected" and does nothing else): the time from the press to that log line is
    how late the 100 ms input poll saw it."""
    gs = gates(run)
    seconds = float(seconds)
    pings = defaultdict(list)
    presses = defaultdict(list)
    errors = defaultdict(int)
    end = time.time() + seconds

    def pinger():
        conns = {}
        while time.time() < end:
            for g in gs:
                host, port = g["web"].split(":")
                t = time.monotonic()
                try:
                    c = conns.get(g["name"]) or http.client.HTTPConnection(host, int(port), timeout=5)
                    conns[g["name"]] = c
                    c.request("GET", "/api/v1/gate/ping")
                    r = c.getresponse()
                    r.read()
                    if r.status != 200:
                        errors[g["name"]] += 1
                    pings[g["name"]].append((time.monotonic() - t) * 1000)
                except Exception:
                    errors[g["name"]] += 1
                    conns.pop(g["name"], None)
                time.sleep(max(0.0, 2.0 / len(gs) - (time.monotonic() - t)))

    def presser():
        files = {}
        for g in gs:
            f = open(os.path.join(g["dir"], "gpio.pins"), "r+b")
            m = mmap.mmap(f.fileno(), 0)
            files[g["name"]] = (f, m, pin_offset(m, "ticket") + 2)
        while time.time() < end - 3:
            for g in gs:
                _, m, at = files[g["name"]]
                presses[g["name"]].append(time.time())
                m[at] = 1  # driven low: pressed
                time.sleep(0.3)
                m[at] = 0  # let go to its pull-up
            time.sleep(max(0.0, 2.5 - 0.3 * len(gs)))
        for f, m, _ in files.values():
            m.close()
            f.close()

    threads = [threading.Thread(target=pinger), threading.Thread(target=presser)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(1)
    result = {"gates": len(gs), "seconds": seconds, "per_gate": {}}
    worst_ping, worst_poll = [], []
    for g in gs:
        seen = log_times(g["dir"], "ticket button detected")
        reactions = []
        for p in presses[g["name"]]:
            later = [s - p for s in seen if -0.005 <= s - p < 2.0]
            reactions.append(min(later) * 1000 if later else 2000.0)
        ping = pings[g["name"]]
        row = {"pings": len(ping), "ping_errors": errors[g["name"]],
               "ping_p50_ms": round(percentile(ping, 50) or 0, 1),
               "ping_p99_ms": round(percentile(ping, 99) or 0, 1),
               "ping_max_ms": round(max(ping) if ping else 0, 1),
               "presses": len(reactions),
               "poll_p50_ms": round(percentile(reactions, 50) or 0, 1),
               "poll_p99_ms": round(percentile(reactions, 99) or 0, 1),
               "poll_max_ms": round(max(reactions) if reactions else 0, 1)}
        result["per_gate"][g["name"]] = row
        worst_ping.append(row["ping_p99_ms"])
        worst_poll.append(row["poll_p99_ms"])
    result["ping_p99_ms_worst_gate"] = max(worst_ping)
    result["poll_p99_ms_worst_gate"] = max(worst_poll)
    result["ping_max_ms"] = max(r["ping_max_ms"] for r in result["per_gate"].values())
    result["poll_max_ms"] = max(r["poll_max_ms"] for r in result["per_gate"].values())
    result["ping_errors"] = sum(errors.values())
    # Holds: every gate's 99th percentile ping within 100 ms and input reaction within 120 ms
    # (one 100 ms poll period, and 20 ms for the log line and the clock's millisecond steps).
    result["holds"] = (result["ping_p99_ms_worst_gate"] <= 100 and result["poll_p99_ms_worst_gate"] <= 120
                       and result["ping_errors"] == 0)
    json.dump(result, open(out, "w"), indent=1)
    print(json.dumps({k: v for k, v in result.items() if k != "per_gate"}, indent=1))


def outage(run, label, out):
    """Requests per second seen by the back office by route, from 60 s before it went down to 90 s
    after it came back, times relative to its return."""
    reqs, marks = read_log(run)
    n = len(gates(run))
    down = mark(marks, "backoffice down")
    up = mark(marks, "backoffice up", down)
    # Connections open when the listeners closed still finish a request or two: the outage, as the
    # gates saw it, starts at the last request before the back office's return.
    quiet = max([r["t"] for r in reqs if r["t"] < up] + [down])
    lo, hi = -30, 90
    series = defaultdict(lambda: [0] * (hi - lo))
    for r in reqs:
        s = int((r["t"] - up) // 1)
        if lo <= s < hi and r["gate"] != "-":
            series[route(r["path"])][s - lo] += 1
    total = [sum(col) for col in zip(*series.values())] if series else [0] * (hi - lo)
    # At rest before the outage: the 90 s that end a minute before the back office went down (the
    # minute before it may hold the draining of its open connections when the mark came late).
    before = [r for r in reqs if down - 150 <= r["t"] < down - 60 and r["gate"] != "-"]
    base_rate = len(before) / 90.0
    rest = [0] * 60
    for r in before:
        s = int((r["t"] - (down - 120)) // 1)
        if 0 <= s < 60:
            rest[s] += 1
    first = total[-lo:-lo + 60]
    result = {"label": label, "gates": n, "outage_seconds": round(up - quiet, 1),
              "signal_to_return_seconds": round(up - down, 1), "from": lo,
              "baseline_per_s": round(base_rate, 2), "rest_peak_per_s": max(rest), "rest": rest,
              "first_minute_total": sum(first),
              "first_minute_peak_per_s": max(first), "first_minute_peak_at_s": first.index(max(first)),
              "first_minute_by_route": {k: sum(v[-lo:-lo + 60]) for k, v in sorted(series.items())},
              "total": total, "by_route": dict(series)}
    json.dump(result, open(out, "w"), indent=1)
    print(json.dumps({k: v for k, v in result.items() if k not in ("total", "by_route", "rest")}, indent=1))


# --- plots, drawn by hand as SVG

COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b"]


def svg_chart(title, xlabel, ylabel, series, xs_range, ys_max, path, marks=()):
    """series: list of (name, [(x, y)...], colour, dashed)."""
    w, h, left, right, top, bottom = 760, 380, 64, 20, 40, 52
    x0, x1 = xs_range
    ys_max = max(ys_max, 1)

    def px(x):
        return left + (x - x0) / float(x1 - x0) * (w - left - right)

    def py(y):
        return h - bottom - y / float(ys_max) * (h - top - bottom)

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'font-family="sans-serif" font-size="12">' % (w, h, w, h),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="22" font-size="15" font-weight="bold">%s</text>' % (left, title)]
    step = nice_step(ys_max)
    y = 0.0
    while y <= ys_max + 1e-9:
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#ddd"/>' % (left, w - right, py(y), py(y)))
        out.append('<text x="%d" y="%.1f" text-anchor="end">%g</text>' % (left - 6, py(y) + 4, y))
        y += step
    xstep = nice_step(x1 - x0)
    x = x0 - (x0 % xstep) if x0 % xstep else x0
    while x <= x1:
        if x >= x0:
            out.append('<line x1="%.1f" x2="%.1f" y1="%d" y2="%d" stroke="#eee"/>' % (px(x), px(x), top, h - bottom))
            out.append('<text x="%.1f" y="%d" text-anchor="middle">%g</text>' % (px(x), h - bottom + 16, x))
        x += xstep
    for mx, text in marks:
        out.append('<line x1="%.1f" x2="%.1f" y1="%d" y2="%d" stroke="#888" stroke-dasharray="3,3"/>'
                   % (px(mx), px(mx), top, h - bottom))
        out.append('<text x="%.1f" y="%d" fill="#555">%s</text>' % (px(mx) + 4, top + 12, text))
    out.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="black"/>' % (left, w - right, h - bottom, h - bottom))
    out.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="black"/>' % (left, left, top, h - bottom))
    out.append('<text x="%d" y="%d" text-anchor="middle">%s</text>' % ((left + w - right) // 2, h - 12, xlabel))
    out.append('<text transform="translate(16,%d) rotate(-90)" text-anchor="middle">%s</text>'
               % ((top + h - bottom) // 2, ylabel))
    for i, (name, pts, colour, dashed) in enumerate(series):
        d = " ".join("%.1f,%.1f" % (px(a), py(b)) for a, b in pts)
        out.append('<polyline fill="none" stroke="%s" stroke-width="1.6"%s points="%s"/>'
                   % (colour, ' stroke-dasharray="6,3"' if dashed else "", d))
        for a, b in pts if len(pts) < 20 else ():
            out.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' % (px(a), py(b), colour))
        ly = top + 18 + 16 * i
        out.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="%s" stroke-width="2"%s/>'
                   % (w - right - 330, w - right - 306, ly - 4, ly - 4, colour,
                      ' stroke-dasharray="6,3"' if dashed else ""))
        out.append('<text x="%d" y="%d">%s</text>' % (w - right - 300, ly, name))
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    print("wrote", path)


def nice_step(span):
    for s in (1, 2, 5, 10, 20, 25, 50, 100, 200, 500, 1000):
        if span / s <= 10:
            return s
    return span / 10.0


def plot(data, images):
    runs = sorted(glob.glob(os.path.join(data, "outage-*.json")))
    if runs:
        series, top = [], 1
        for i, path in enumerate(runs):
            r = json.load(open(path))
            pts = [(r["from"] + k, v) for k, v in enumerate(r["total"])]
            top = max(top, max(r["total"]))
            series.append(("%s: %d gates, %.0f s down" % (r["label"], r["gates"], r["outage_seconds"]), pts,
                           COLOURS[i % len(COLOURS)], i > 0))
        svg_chart("Back-office requests per second around the end of an outage", "seconds after the back office is back",
                  "requests per second (all gates)", series, (series[0][1][0][0], series[0][1][-1][0]), top * 1.15,
                  os.path.join(images, "fleet-outage.svg"), marks=[(0, "back office back")])
        series, top = [], 1
        for i, path in enumerate(runs):
            r = json.load(open(path))
            if "rest" not in r:
                continue
            top = max(top, max(r["rest"]))
            series.append(("%s: %d gates started together" % (r["label"], r["gates"]),
                           list(enumerate(r["rest"])), COLOURS[i % len(COLOURS)], i > 0))
        if series:
            svg_chart("The same fleet at rest, the minute before the outage", "seconds", "requests per second (all gates)",
                      series, (0, 59), top * 1.15, os.path.join(images, "fleet-rest.svg"))
    scale = os.path.join(data, "scale.json")
    if os.path.exists(scale):
        rows = json.load(open(scale))
        xs = [r["gates"] for r in rows]
        series = [("ping, 99th percentile (worst gate)", [(r["gates"], r["ping_p99_ms_worst_gate"]) for r in rows],
                   COLOURS[0], False),
                  ("input reaction, 99th percentile (worst gate)",
                   [(r["gates"], r["poll_p99_ms_worst_gate"]) for r in rows], COLOURS[1], False),
                  ("limit: ping 100 ms", [(min(xs), 100), (max(xs), 100)], "#888", True),
                  ("limit: input 120 ms", [(min(xs), 120), (max(xs), 120)], "#bbb", True)]
        top = max([120] + [p[1] for s in series for p in s[1]])
        svg_chart("Gates on one 2-core machine: ping and input poll", "gates (each a manless process with its twins)",
                  "milliseconds", series, (0, max(xs) + 1), min(top * 1.1, 1000),
                  os.path.join(images, "fleet-scale.svg"))


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    cmd, args = argv[1], argv[2:]
    {"rest": rest, "traffic": traffic, "probe": probe, "outage": outage, "plot": plot}[cmd](*args)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
