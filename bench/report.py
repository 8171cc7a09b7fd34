#!/usr/bin/python3
"""report.py RESULTS_DIR DOCS_DIR: turns the results of run-all.sh into performance.md and
performance.png in DOCS_DIR.

Figures are medians over the rounds of a run. Ratios compare the IOCP library's hosts with the
best peer of the same case, measured in the same run.
"""
import json
import os
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

PEERS = ["asio", "libuv", "epoll"]
ECHO_SERVERS = ["iocp"] + PEERS
PINGPONG = [f"pingpong-{c}-{s}" for c in (1, 16, 256) for s in (64, 1024)]
# Throughput goals: the library's messages per second over the best single-threaded peer's.
THROUGHPUT_GOALS = {"pingpong-1-": 0.6, "pingpong-16-": 0.8, "pingpong-256-": 1.0,
                    "stream-": 1.0}


def load(results_dir):
    rows = [json.loads(line) for line in open(os.path.join(results_dir, "results.jsonl"))]
    machine = json.load(open(os.path.join(results_dir, "machine.json")))
    return rows, machine


class Figures:
    def __init__(self, rows):
        self.rows = rows

    def runs(self, case, server):
        return [r for r in self.rows if r["case"] == case and r["server"] == server]

    def errors(self, case, server):
        return [r["error"] for r in self.runs(case, server) if "error" in r]

    def median(self, case, server, key, pick=None):
        values = []
        for r in self.runs(case, server):
            if "error" in r:
                continue
            v = r.get(key)
            if pick is not None and v is not None:
                v = pick(v)
            if v is not None:
                values.append(v)
        return statistics.median(values) if values else None

    def switches_per_message(self, case, server):
        values = [r["server_ctxsw"] / r["messages"] for r in self.runs(case, server)
                  if "error" not in r and r.get("messages") and "server_ctxsw" in r]
        return statistics.median(values) if values else None

    def best_peer(self, case, key, servers=PEERS, higher_is_better=True):
        found = [(self.median(case, s, key), s) for s in servers]
        found = [f for f in found if f[0] is not None]
        if not found:
            return None, None
        return (max if higher_is_better else min)(found)


def fmt(value, digits=0):
    if value is None:
        return "–"
    if digits == 0:
        return f"{value:,.0f}"
    return f"{value:,.{digits}f}"


def goal_for(case):
    for prefix, goal in THROUGHPUT_GOALS.items():
        if case.startswith(prefix):
            return goal
    return None


def verdict(ok):
    return "met" if ok else "**missed**"


def throughput_table(fig, goals):
    lines = ["| case | " + " | ".join(f"{s} msg/s" for s in ECHO_SERVERS)
             + " | iocp p99 µs | best peer p99 µs | iocp switches/msg | best peer switches/msg"
             " | ratio to best peer | goal |",
             "|---|" + "---:|" * (len(ECHO_SERVERS) + 5) + "---|"]
    for case in PINGPONG + ["stream-16-1024"]:
        rates = [fig.median(case, s, "msgs_per_s") for s in ECHO_SERVERS]
        best, best_name = fig.best_peer(case, "msgs_per_s")
        ratio = rates[0] / best if rates[0] and best else None
        goal = goal_for(case)
        p99 = fig.median(case, "iocp", "p99_us")
        peer_p99 = fig.median(case, best_name, "p99_us") if best_name else None
        cells = [fmt(r) for r in rates]
        errs = fig.errors(case, "iocp")
        if errs:
            cells[0] += f" ({len(errs)} failed)"
        state = ""
        if goal is not None and ratio is not None:
            state = f"≥ {goal} ({verdict(ratio >= goal)})"
            goals.append((f"{case} ≥ {goal} × best peer", f"{ratio:.2f} ×", ratio >= goal))
        lines.append(f"| {case} | " + " | ".join(cells)
                     + f" | {fmt(p99, 1)} | {fmt(peer_p99, 1)}"
                     + f" | {fmt(fig.switches_per_message(case, 'iocp'), 2)}"
                     + f" | {fmt(fig.switches_per_message(case, best_name), 2)}"
                     + f" | {fmt(ratio, 2)} ({best_name or '–'}) | {state} |")
    return lines


def stall_table(fig, goals):
    lines = ["| server | p99 µs without | p99 µs with a never-reading client | ratio | "
             "msg/s with it | busiest thread % of a core |",
             "|---|---:|---:|---:|---:|---:|"]
    for s in ECHO_SERVERS:
        base = fig.median("pingpong-16-64", s, "p99_us")
        stalled = fig.median("stall-16-64", s, "p99_us")
        ratio = stalled / base if base and stalled else None
        busiest = fig.median("stall-16-64", s, "server_threads_cpu_pct", max)
        lines.append(f"| {s} | {fmt(base, 1)} | {fmt(stalled, 1)} | {fmt(ratio, 2)} | "
                     f"{fmt(fig.median('stall-16-64', s, 'msgs_per_s'))} | {fmt(busiest, 1)} |")
        if s == "iocp" and ratio is not None:
            goals.append(("never-reading client: others' p99 ≤ 2 × without it",
                          f"{ratio:.2f} ×", ratio <= 2.0))
    # The echo host's threads in creation order: main, listener, job thread, workers.
    def job_thread(threads):
        return threads[2] if len(threads) > 2 else None

    job_loaded = fig.median("stall-16-64", "iocp", "server_threads_cpu_pct", job_thread)
    job = fig.median("stall-idle", "iocp", "server_threads_cpu_pct", job_thread)
    if job is not None:
        goals.append(("never-reading client: job thread < 5 % of a core", f"{job:.1f} %",
                      job < 5.0))
    return lines, (job, job_loaded)


def idle_table(fig, goals):
    lines = ["| server | CPU, 1,000 idle clients (% of a core) | resident memory per client, "
             "10,000 idle clients |", "|---|---:|---:|"]
    for s in ECHO_SERVERS:
        cpu = fig.median("idle-1000", s, "server_cpu_pct")
        mem = fig.median("idle-10000", s, "rss_bytes_per_conn")
        lines.append(f"| {s} | {fmt(cpu, 2)} | {fmt(mem / 1024 if mem is not None else None, 2)}"
                     " KiB |")
        if s == "iocp":
            if cpu is not None:
                goals.append(("1,000 idle clients < 1 % of a core", f"{cpu:.2f} %", cpu < 1.0))
            if mem is not None:
                goals.append(("10,000 idle clients ≤ 4 KiB per client", f"{mem / 1024:.2f} KiB",
                              mem <= 4096))
    return lines


def http_table(fig, goals):
    lines = ["| server | requests/s | p50 µs | p99 µs |", "|---|---:|---:|---:|"]
    servers = [s for s in ("http-hello", "nginx") if fig.runs("http", s)]
    for s in servers:
        lines.append(f"| {s} | {fmt(fig.median('http', s, 'req_per_s'))} | "
                     f"{fmt(fig.median('http', s, 'p50_us'), 1)} | "
                     f"{fmt(fig.median('http', s, 'p99_us'), 1)} |")
    if "http-hello" not in servers:
        lines.append("| http-hello | pending: the host was not built in this run | | |")
        return lines
    hello = fig.median("http", "http-hello", "req_per_s")
    nginx = fig.median("http", "nginx", "req_per_s")
    if hello and nginx:
        goals.append(("http-hello ≥ 0.7 × nginx, one worker", f"{hello / nginx:.2f} ×",
                      hello / nginx >= 0.7))
    return lines


def wine_table(results_dir):
    path = os.path.join(results_dir, "wine.jsonl")
    if not os.path.exists(path):
        return []
    fig = Figures([json.loads(line) for line in open(path)])
    lines = ["## The Windows build under wine", "",
             "The same echo host built for 32-bit Windows (mingw-w64) and run under wine, next to "
             "the native build, alternately in one run of `bench/run-wine.sh`; no goal applies.",
             "", "| case | wine msg/s | native msg/s | wine / native | wine p99 µs | native p99 µs |",
             "|---|---:|---:|---:|---:|---:|"]
    for case in ["pingpong-1-64", "pingpong-16-64", "pingpong-256-64", "stream-16-1024"]:
        wine = fig.median(case, "iocp-wine", "msgs_per_s")
        native = fig.median(case, "iocp-native", "msgs_per_s")
        errs = fig.errors(case, "iocp-wine")
        ratio = wine / native if wine and native else None
        lines.append(f"| {case} | {fmt(wine)}{f' ({len(errs)} failed)' if errs else ''} | "
                     f"{fmt(native)} | {fmt(ratio, 2)} | "
                     f"{fmt(fig.median(case, 'iocp-wine', 'p99_us'), 1)} | "
                     f"{fmt(fig.median(case, 'iocp-native', 'p99_us'), 1)} |")
    return lines + [""]


def plot(fig, path):
    cases = PINGPONG + ["stream-16-1024"]
    width = 0.2
    _, ax = plt.subplots(figsize=(11, 4.5))
    for i, s in enumerate(ECHO_SERVERS):
        values = []
        for case in cases:
            best, _ = fig.best_peer(case, "msgs_per_s", ECHO_SERVERS)
            v = fig.median(case, s, "msgs_per_s")
            values.append(v / best if v and best else 0)
        ax.bar([x + (i - 1.5) * width for x in range(len(cases))], values, width, label=s)
    ax.set_xticks(range(len(cases)))
    ax.set_xticklabels(cases, rotation=20, ha="right")
    ax.set_ylabel("messages/s relative to the fastest")
    ax.set_title("Echo throughput, same run, medians")
    ax.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0))
    ax.grid(axis="y", alpha=0.3)
    plt.tight_layout()
    plt.savefig(path, dpi=110)


def main():
    results_dir, docs = sys.argv[1], sys.argv[2]
    rows, m = load(results_dir)
    fig = Figures(rows)
    goals = []
    tput = throughput_table(fig, goals)
    stall, job = stall_table(fig, goals)
    idle = idle_table(fig, goals)
    http = http_table(fig, goals)
    failures = sorted({(r["case"], r["server"], r["error"][:160]) for r in rows if "error" in r})

    out = ["# Performance", ""]
    if m["quick"]:
        out += ["> Written by a `--quick` run: runs of a fraction of a second, one round. The "
                "figures check the suite; they are not figures to quote.", ""]
    out += [
        f"Measured {m['date']} on {m['cpus']} CPUs ({m['cpu_model']}), Linux {m['kernel']}, "
        f"commit {m['commit']}, with `bench/run-all.sh`. Servers ran on CPUs {m['server_cpus']}, "
        f"load generators on CPUs {m['load_cpus']} ({m['load_threads']} threads), both pinned "
        f"with taskset, the same for every server. Each case ran every server in turn, "
        f"{m['rounds']} round(s) of {m['run_ms']} ms each; figures are medians. The IOCP echo "
        f"host ran with {m['iocp_workers']} worker threads; asio, libuv and the epoll loop are "
        "single-threaded. Every echoed byte was checked by `bench/loadgen`.",
        "",
        "## Goals", "",
        "| goal | measured | |", "|---|---:|---|",
    ]
    out += [f"| {g} | {v} | {verdict(ok)} |" for g, v, ok in goals]
    out += ["", "## Echo: ping-pong and streaming", "",
            "Ping-pong: one message per connection in flight, round-trip latency per message. "
            "Streaming: 16 messages per connection in flight. Every echoed byte was checked in "
            "order; the context switches are the server's, per message.", "", *tput, "", "![Echo throughput](performance.png)", "",
            "## A client that never reads", "",
            "16 connections ping-pong 64-byte messages while one more connection sends 4 MiB "
            "and never reads, so that its echo backs up inside the server for the whole run.",
            "", *stall, ""]
    job_idle, job_loaded = job
    out += [f"The IOCP job thread used {fmt(job_loaded, 1)} % of a core in that run, and "
            f"{fmt(job_idle, 1)} % with the never-reading client and 16 silent clients only "
            "(idle mode, the goal's figure).", ""]
    out += ["## Idle clients", "", *idle, "", "## HTTP keep-alive, wrk -t2 -c64", "",
            "nginx runs as one process (`master_process off`, one worker) with "
            "`return 200 \"Hello, world\\n\"`.", "", *http, ""]
    if failures:
        out += ["## Failed runs", "", "| case | server | error |", "|---|---|---|"]
        out += [f"| {c} | {s} | {e.replace('|', '/')} |" for c, s, e in failures]
        out += [""]
    out += wine_table(results_dir)
    profile = os.path.join(results_dir, "profile.md")
    if os.path.exists(profile):
        out += [open(profile).read().rstrip(), ""]
    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notes.md")
    if os.path.exists(notes):
        out += [open(notes).read().rstrip(), ""]
    os.makedirs(docs, exist_ok=True)
    with open(os.path.join(docs, "performance.md"), "w") as f:
        f.write("\n".join(out))
    plot(fig, os.path.join(docs, "performance.png"))


if __name__ == "__main__":
    main()
