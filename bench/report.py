#!/usr/bin/python3
"""report.py RESULTS_DIR DOCS_DIR: turns the results of run-all.sh (results.jsonl, and
wine.jsonl, scaling.jsonl and profile.jsonl when run-wine.sh, scaling.sh and profile.sh wrote
them) into performance.md and
performance.png in DOCS_DIR.

Every figure is the median over the rounds that count (neither failed nor set apart for steal)
with the smallest and largest in brackets. A ratio of two servers is taken round by round, from
runs that met the same state of the machine, and then its median.
"""
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import figures as fg  # noqa: E402
from figures import Figures, auto, number, spread, table  # noqa: E402

# The single-threaded peers that the goals measure the echo host against, and the epoll loop in
# as many threads as the echo host keeps busy (epoll-mt), shown beside them but no goal's peer.
PEERS = ["asio", "libuv", "epoll"]
ECHO_SERVERS = ["iocp"] + PEERS + ["epoll-mt"]
PINGPONG = [f"pingpong-{c}-{s}" for c in (1, 16, 256) for s in (64, 1024)]
LOADED = PINGPONG + ["stream-16-1024"]
UNDER_LOAD = [f"pingpong-{c}-{s}" for c in (16, 256) for s in (64, 1024)]
# Messages per second of the echo host over the best single-threaded peer's.
THROUGHPUT_GOALS = {"pingpong-1-": 0.9, "pingpong-16-": 1.1, "pingpong-256-": 1.3,
                    "stream-": 1.0}
HTTP_GOAL = 1.5            # http-hello's requests per second over nginx's
CPU_GOAL = 1.5             # the echo host's CPU per message over the epoll loop's, at most
CPU_GOAL_ONE = 2.5         # the same at one connection, where the hand-offs are not shared
SWITCHES_GOAL_ONE = 2.0    # context switches per message at one connection, at most
ONE_CONN = [f"pingpong-1-{s}" for s in (64, 1024)]
P99_GOAL = 1.5             # the echo host's p99 over the lowest p99 of a peer, at most
WINE_GOAL = 1.0            # the echo host over the plain Winsock echo, both under wine
WINE_GOAL_CASES = [f"pingpong-{c}-{s}" for c in (1, 16) for s in (64, 1024)]
IDLE_GOAL = 1.0            # % of a core, 1,000 idle clients
JOB_IDLE_GOAL = 5.0        # % of a core, the job thread with a never-reading client
STALL_P99_GOAL = 2.0       # others' p99 with a never-reading client over without it
IDLE_MEMORY_GOAL = 2048    # bytes per idle client

# The echo host's threads in creation order: main, listener, job thread, workers.
JOB_THREAD = 2


def job_thread(threads):
    return threads[JOB_THREAD] if len(threads) > JOB_THREAD else None


class Goals:
    """The goals table: what, the goal, the measured figure and whether it was met."""

    def __init__(self):
        self.rows = []

    def add(self, what, goal, stat, ok, digits=2, unit=" ×"):
        measured = spread(stat, digits) + unit if stat else "not measured"
        state = "–" if not stat else "met" if ok(stat.median) else "**missed**"
        self.rows.append([what, goal, measured, state])


def goal_for(case):
    return next((g for prefix, g in THROUGHPUT_GOALS.items() if case.startswith(prefix)), None)


def best_peer(fig, case):
    return fig.best(case, PEERS, fg.rate)


def lowest_p99_peer(fig, case):
    return fig.best(case, PEERS, fg.field("p99_us"), higher_is_better=False)


def counted_text(fig, case, server):
    n = len(fig.counted(case, server))
    apart, failed = len(fig.set_apart(case, server)), len(fig.failed(case, server))
    extra = [f"{apart} set apart"] * bool(apart) + [f"{failed} failed"] * bool(failed)
    return f"{n}" + (f" ({', '.join(extra)})" if extra else "")


# ---- Sections ------------------------------------------------------------------------------------

def throughput_goals(fig, goals):
    for case in LOADED:
        peer = best_peer(fig, case)
        g = goal_for(case)
        goals.add(f"{case}: msg/s over the best peer's ({peer or '–'})", f"≥ {g}",
                  fig.ratio(case, "iocp", peer, fg.rate), lambda v, g=g: v >= g)


def cost_goals(fig, goals):
    for case in UNDER_LOAD:
        goals.add(f"{case}: CPU per message over the epoll loop's", f"≤ {CPU_GOAL}",
                  fig.ratio(case, "iocp", "epoll", fg.cpu_us_per_message),
                  lambda v: v <= CPU_GOAL)
    for case in ONE_CONN:
        goals.add(f"{case}: CPU per message over the epoll loop's", f"≤ {CPU_GOAL_ONE}",
                  fig.ratio(case, "iocp", "epoll", fg.cpu_us_per_message),
                  lambda v: v <= CPU_GOAL_ONE)
        goals.add(f"{case}: context switches per message", f"≤ {SWITCHES_GOAL_ONE}",
                  fig.stat(case, "iocp", fg.switches_per_message),
                  lambda v: v <= SWITCHES_GOAL_ONE, 2, "")
    for case in UNDER_LOAD:
        peer = lowest_p99_peer(fig, case)
        goals.add(f"{case}: p99 over the lowest peer p99 ({peer or '–'})", f"≤ {P99_GOAL}",
                  fig.ratio(case, "iocp", peer, fg.field("p99_us")), lambda v: v <= P99_GOAL)


def echo_table(fig):
    rows = []
    for case in LOADED:
        peer = best_peer(fig, case)
        for s in ECHO_SERVERS:
            ratio = fig.ratio(case, s, peer, fg.rate) if s != peer else None
            rows.append([
                case, s + (" (best peer)" if s == peer else ""),
                spread(fig.stat(case, s, fg.rate)),
                auto(ratio) if ratio is not None else "1",
                auto(fig.stat(case, s, fg.field("p50_us"))),
                auto(fig.stat(case, s, fg.field("p99_us"))),
                auto(fig.stat(case, s, fg.cpu_us_per_message)),
                spread(fig.stat(case, s, fg.cores), 2),
                spread(fig.stat(case, s, fg.switches_per_message), 2),
                spread(fig.stat(case, s, fg.system_share)),
                spread(fig.stat(case, s, fg.field("steal_pct")), 1),
                counted_text(fig, case, s)])
    return table(["case", "server", "msg/s", "over best peer", "p50 µs", "p99 µs",
                  "CPU µs/msg", "cores", "switches/msg", "kernel %", "steal %", "rounds"],
                 rows, "ll" + "r" * 10)


def stall_section(fig, goals):
    rows = []
    for s in ECHO_SERVERS:
        base = fig.stat("pingpong-16-64", s, fg.field("p99_us"))
        stalled = fig.stat("stall-16-64", s, fg.field("p99_us"))
        ratio = stalled.median / base.median if base and stalled else None
        rows.append([s, auto(base), auto(stalled), number(ratio, 2),
                     spread(fig.stat("stall-16-64", s, fg.rate)),
                     auto(fig.stat("stall-16-64", s, fg.cpu_us_per_message)),
                     auto(fig.stat("stall-16-64", s, fg.field("server_threads_cpu_pct", max)))])
        if s == "iocp":
            goals.add("never-reading client: others' p99 over without it",
                      f"≤ {STALL_P99_GOAL}", fg.Stat([ratio] if ratio is not None else []),
                      lambda v: v <= STALL_P99_GOAL)
    job_loaded = fig.stat("stall-16-64", "iocp", fg.field("server_threads_cpu_pct", job_thread))
    job_idle = fig.stat("stall-idle", "iocp", fg.field("server_threads_cpu_pct", job_thread))
    goals.add("never-reading client: the job thread, % of a core", f"< {JOB_IDLE_GOAL}",
              job_idle, lambda v: v < JOB_IDLE_GOAL, 2, " %")
    return [
        "## A client that never reads", "",
        "16 connections ping-pong 64-byte messages while one more connection sends 4 MiB and "
        "never reads, so that its echo backs up inside the server for the whole run.", "",
        *table(["server", "p99 µs without", "p99 µs with a never-reading client", "ratio",
                "msg/s with it", "CPU µs/msg with it", "busiest thread % of a core"], rows), "",
        f"The IOCP job thread used {auto(job_loaded)} % of a core in that run, and "
        f"{auto(job_idle)} % with the never-reading client and 16 silent clients only (idle "
        "mode, the goal's figure).", ""]


def idle_section(fig, goals):
    rows = []
    for s in ECHO_SERVERS:
        cpu = fig.stat("idle-1000", s, fg.field("server_cpu_pct"))
        mem = fig.stat("idle-10000", s, fg.field("rss_bytes_per_conn", lambda v: v / 1024))
        rows.append([s, spread(cpu, 2), spread(fig.stat("idle-1000", s, fg.field(
            "server_ctxsw")), 0), spread(mem, 2) + " KiB"])
        if s == "iocp":
            goals.add("1,000 idle clients, % of a core", f"< {IDLE_GOAL}", cpu,
                      lambda v: v < IDLE_GOAL, 2, " %")
            goals.add("10,000 idle clients, resident memory per client",
                      f"≤ {IDLE_MEMORY_GOAL // 1024} KiB", mem,
                      lambda v: v * 1024 <= IDLE_MEMORY_GOAL, 2, " KiB")
    return ["## Idle clients", "",
            *table(["server", "CPU, 1,000 idle clients (% of a core)",
                    "context switches in the idle window", "resident memory per client, "
                    "10,000 idle clients"], rows), ""]


def http_section(fig, goals, m):
    servers = [s for s in ("http-hello", "nginx") if fig.runs("http", s)]
    rows = [[s, spread(fig.stat("http", s, fg.rate)),
             auto(fig.ratio("http", s, "nginx", fg.rate)) if s != "nginx" else "1",
             auto(fig.stat("http", s, fg.field("p50_us"))),
             auto(fig.stat("http", s, fg.field("p99_us"))),
             auto(fig.stat("http", s, fg.cpu_us_per_message)),
             spread(fig.stat("http", s, fg.cores), 2),
             spread(fig.stat("http", s, fg.switches_per_message), 2),
             spread(fig.stat("http", s, fg.field("steal_pct")), 1),
             counted_text(fig, "http", s)] for s in servers]
    goals.add("http-hello: requests/s over nginx's, one worker", f"≥ {HTTP_GOAL}",
              fig.ratio("http", "http-hello", "nginx", fg.rate), lambda v: v >= HTTP_GOAL)
    return [f"## HTTP keep-alive, wrk -t2 -c64 for {m['wrk_s']} s", "",
            "nginx runs as one process (`master_process off`, one worker) with "
            "`return 200 \"Hello, world\\n\"`; http-hello with "
            f"{m['iocp_workers']} workers. The server's CPU time is taken over the middle "
            "80 % of wrk's run.", "",
            *table(["server", "requests/s", "over nginx", "p50 µs", "p99 µs", "CPU µs/request",
                    "cores", "switches/request", "steal %", "rounds"], rows), ""]


def wine_section(results_dir, goals):
    fig = Figures(fg.load_rows(os.path.join(results_dir, "wine.jsonl")))
    facts_path = os.path.join(results_dir, "wine.json")
    if not fig.rows:
        for case in WINE_GOAL_CASES:
            goals.add(f"{case} under wine: msg/s over the plain Winsock echo's",
                      f"≥ {WINE_GOAL}", fg.Stat([]), None)
        return ["## The Windows build under wine", "",
                "Not measured in this run: bench/run-wine.sh needs mingw-w64 and wine "
                "(scripts/test.d/40-windows.sh installs them).", ""]
    facts = json.load(open(facts_path))
    cases = sorted({r["case"] for r in fig.rows}, key=lambda c: (c.split("-")[0] != "pingpong",
                                                                 int(c.split("-")[1]),
                                                                 int(c.split("-")[2])))
    rows = []
    for case in cases:
        for s in ("iocp-wine", "winsock-wine"):
            rows.append([case, s, spread(fig.stat(case, s, fg.rate)),
                         auto(fig.ratio(case, s, "winsock-wine", fg.rate))
                         if s != "winsock-wine" else "1",
                         auto(fig.stat(case, s, fg.field("p99_us"))),
                         auto(fig.stat(case, s, fg.cpu_us_per_message)),
                         auto(fig.stat(case, s, fg.helper_cpu_us_per_message)),
                         spread(fig.stat(case, s, fg.cores), 2),
                         spread(fig.stat(case, s, fg.switches_per_message), 2),
                         spread(fig.stat(case, s, fg.field("steal_pct")), 1),
                         counted_text(fig, case, s)])
    for case in WINE_GOAL_CASES:
        goals.add(f"{case} under wine: msg/s over the plain Winsock echo's", f"≥ {WINE_GOAL}",
                  fig.ratio(case, "iocp-wine", "winsock-wine", fg.rate),
                  lambda v: v >= WINE_GOAL)
    return ["## The Windows build under wine", "",
            f"`echo.exe` (the echo host, {facts.get('windows_bits', '32')}-bit, mingw-w64, "
            f"{facts['iocp_workers']} workers) "
            "and `echo_winsock.exe` (bench/peers/echo_winsock.cpp: one accept thread, one "
            "worker on `GetQueuedCompletionStatus`, a receive and then its send in flight per "
            f"connection) under {facts.get('wine', 'wine')}, alternately, in one run of "
            "`bench/run-wine.sh`. Both ran in a wine session of their own whose wineserver was "
            "pinned with them; its CPU time is part of each server's, and shown apart. What "
            "wine costs is common to both; the ratio is what the library costs over a plain "
            "completion-port loop.", "",
            *table(["case", "server", "msg/s", "over the plain echo", "p99 µs", "CPU µs/msg",
                    "of it wineserver", "cores", "switches/msg", "steal %", "rounds"], rows,
                   "ll" + "r" * 9), ""]


def profile_section(results_dir, main):
    fig = Figures(fg.load_rows(os.path.join(results_dir, "profile.jsonl")))
    if not fig.rows:
        return []
    counted = any("server_syscalls" in r for r in fig.rows)
    how = ("counted by the load generator (the raw_syscalls:sys_enter and "
           "syscalls:sys_enter_futex tracepoints on the server's threads) over its measured "
           "window" if counted else
           "under strace -c -f, over the server's whole life")
    rows = []
    for conns in (16, 256):
        case = f"syscalls-{conns}"
        for s in ECHO_SERVERS:
            if not fig.runs(case, s):
                continue
            rows.append([f"pingpong-{conns}-64", s, spread(fig.stat(case, s, fg.rate)),
                         spread(fig.stat(case, s, fg.syscalls_per_message), 2),
                         spread(fig.stat(case, s, fg.futex_per_message), 2),
                         spread(main.stat(f"pingpong-{conns}-64", s, fg.switches_per_message),
                                2)])
    out = ["## Profile of the ping-pong path", "",
           "Written by `bench/profile.sh`, one run each, apart from the measured runs: counting "
           f"system calls slows a server down. System calls and the futex calls among them per "
           f"message {how}; context switches per message from the measured runs above.", "",
           *table(["case", "server", "msg/s while counted", "system calls/msg",
                   "futex calls/msg", "context switches/msg"], rows, "llrrrr"), ""]
    breakdown = []
    for s in ("iocp", "epoll"):
        for r in fig.counted("strace", s):
            per = {k: v / max(r["messages"], 1) for k, v in r["syscalls"].items()}
            top = ", ".join(f"{k} {v:.2f}" for k, v in sorted(per.items(), key=lambda kv: -kv[1])
                            [:5])
            breakdown.append([s, number(fg.rate(r)), number(sum(per.values()), 2),
                              number(per.get("futex", 0), 2), top])
    if breakdown:
        out += ["Which calls, under strace -c -f (16 connections, 64 bytes; the counts cover the "
                "server's whole life, with its start, the connects and its stop):", "",
                *table(["server", "msg/s under strace", "system calls/msg", "futex calls/msg",
                        "the most frequent, per message"], breakdown, "lrrrl"), ""]
    for r in fig.counted("threads", "iocp"):
        names = ["main", "listener", "job thread"] + [f"worker {i}" for i in range(64)]
        rows = [[name, number(cpu, 1), number(system, 1),
                 number(cpu * 1e4 / fg.rate(r), 2)]
                for name, cpu, system in zip(names, r["server_threads_cpu_pct"],
                                             r["server_threads_sys_pct"]) if cpu > 0.05]
        out += [f"The IOCP echo host's threads, 16 connections, 64 bytes, "
                f"{number(fg.rate(r))} msg/s:", "",
                *table(["thread", "% of a core", "of it in the kernel", "CPU µs/msg"], rows), ""]
    for r in fig.counted("callgrind", "iocp"):
        out += [f"User-space instructions of the IOCP echo host under callgrind: "
                f"{number(r['instructions'] / max(r['messages'], 1))} per message "
                f"({number(r['messages'])} messages). The functions that spent most of them "
                "(self cost):", "",
                *table(["share", "function"],
                       [[f"{share:.2f} %", f"`{fn}`"] for share, fn in r["top_functions"]],
                       "rl"), ""]
    return out


def noise_section(results_dir, steal_max):
    rows = []
    for name in ("results.jsonl", "wine.jsonl"):
        all_rows = fg.load_rows(os.path.join(results_dir, name))
        for case in dict.fromkeys(r["case"] for r in all_rows):
            runs = [r for r in all_rows if r["case"] == case and "error" not in r]
            steal = fg.Stat([r["steal_pct"] for r in runs if "steal_pct" in r])
            others = fg.Stat([r["others_on_server_cpus_pct"] for r in runs
                              if "others_on_server_cpus_pct" in r])
            rows.append([case + (" (wine)" if name == "wine.jsonl" else ""),
                         len([r for r in all_rows if r["case"] == case]),
                         sum(1 for r in runs if r.get("set_apart")),
                         sum(1 for r in all_rows if r["case"] == case and "error" in r),
                         spread(steal, 1), number(steal.hi, 1) if steal else "–",
                         spread(others)])
    return ["## Noise", "",
            f"Steal is the share of time the hypervisor took from the CPUs of the server and of "
            f"the load generator over a run's measured window (/proc/stat); a run whose steal "
            f"passed {steal_max} % was set apart: reported here, not in the medians, and "
            "its round run again while rounds were left. \"Others\" is the busy time on the "
            "server's CPUs that was not the server's (other programs, interrupts), in % of a "
            "core.", "",
            *table(["case", "runs", "set apart", "failed", "steal %", "worst steal %",
                    "others on the server CPUs, % of a core"], rows), ""]


def plot(fig, path):
    width = 0.8 / len(ECHO_SERVERS)
    _, (top, bottom) = plt.subplots(2, 1, figsize=(11, 8), sharex=True)
    xs = range(len(LOADED))
    for i, s in enumerate(ECHO_SERVERS):
        speed, cost = [], []
        for case in LOADED:
            best = fig.median(case, fig.best(case, ECHO_SERVERS, fg.rate), fg.rate)
            v = fig.median(case, s, fg.rate)
            speed.append(v / best if v and best else 0)
            cost.append(fig.median(case, s, fg.cpu_us_per_message) or 0)
        offset = [x + (i - (len(ECHO_SERVERS) - 1) / 2) * width for x in xs]
        top.bar(offset, speed, width, label=s)
        bottom.bar(offset, cost, width, label=s)
    top.set_ylabel("messages/s relative to the fastest")
    top.set_title("Echo throughput and server CPU per message, same run, medians")
    bottom.set_ylabel("server CPU µs per message")
    bottom.set_xticks(list(xs))
    bottom.set_xticklabels(LOADED, rotation=20, ha="right")
    top.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0))
    for ax in (top, bottom):
        ax.grid(axis="y", alpha=0.3)
    plt.tight_layout()
    plt.savefig(path, dpi=110)


def header(m, rows):
    apart = sum(1 for r in rows if r.get("set_apart") and "error" not in r)
    failed = sum(1 for r in rows if "error" in r)
    out = ["# Performance", ""]
    if m["quick"]:
        out += ["> Written by a `--quick` run: runs of a fraction of a second, one round. The "
                "figures check the suite; they are not figures to quote.", ""]
    return out + [
        f"Measured {m['date']} on {m['cpus']} CPUs ({m['cpu_model']}), Linux {m['kernel']}, "
        f"commit {m['commit']}, with `bench/run-all.sh`. Servers ran on CPUs {m['server_cpus']}, "
        f"load generators on CPUs {m['load_cpus']} ({m['load_threads']} threads), both pinned "
        "with taskset, the same for every server. Each case ran every server in turn, each "
        f"round starting with the next server, until every server had {m['rounds']} counted "
        f"round(s) or {m['max_rounds']} rounds had run; a ping-pong or streaming run measures "
        f"{m['run_ms']} ms after {m['warmup_ms']} ms of warm-up. Figures are medians of the "
        "counted rounds with the smallest and largest in brackets; a ratio of two servers is "
        "the median of their ratios round by round. The IOCP hosts ran with "
        f"{m['iocp_workers']} worker threads; asio, libuv and the epoll loop are "
        "single-threaded, and epoll-mt is the epoll loop in "
        f"{m['iocp_workers'] + 1} threads, as many as the echo host keeps busy (its job "
        "thread and its workers), each with a listening socket (SO_REUSEPORT) and a loop of "
        "its own: it is shown beside the peers, and no goal measures the echo host against "
        "it. Every echoed byte was checked by `bench/loadgen`. "
        f"{apart} run(s) were set apart for steal above {m['steal_max']} % and {failed} "
        "failed (see Noise).", "",
        "CPU per message is the server's CPU time (user and system, all its threads, as the "
        "scheduler counts it) over the measured window, divided by the messages echoed in it; "
        "cores are that CPU time over the window's length; \"kernel %\" is the system part of "
        "the CPU time.", ""]


def scaling_section(results_dir):
    fig = Figures(fg.load_rows(os.path.join(results_dir, "scaling.jsonl")))
    if not fig.rows:
        return ["## Growth with server CPUs", "",
                "Not measured in this run: bench/scaling.sh needs 8 CPUs or more (4 for the "
                "servers).", ""]
    facts = json.load(open(os.path.join(results_dir, "scaling.json")))
    rows = []
    for n in (1, 2, 4):
        case = f"scale-{n}"
        for s in ("iocp", "epoll-mt"):
            rows.append([str(n), s, spread(fig.stat(case, s, fg.rate)),
                         auto(fig.ratio(case, s, "epoll-mt", fg.rate)) if s == "iocp" else "1",
                         auto(fig.stat(case, s, fg.cpu_us_per_message)),
                         spread(fig.stat(case, s, fg.cores), 2),
                         spread(fig.stat(case, s, fg.switches_per_message), 2),
                         counted_text(fig, case, s)])
    return ["## Growth with server CPUs", "",
            "Ping-pong at 256 connections of 64 bytes, written by `bench/scaling.sh`: the server "
            f"on the first 1, 2 and 4 of CPUs {facts['scale_cpus']}, the echo host with as many "
            "workers as CPUs and epoll-mt with as many threads, in turn; the load on CPUs "
            f"{facts['load_cpus']} ({facts['load_threads']} threads) for every step. Reported, "
            "not a goal.", "",
            *table(["CPUs", "server", "msg/s", "over epoll-mt", "CPU µs/msg", "cores",
                    "switches/msg", "rounds"], rows, "llrrrrrr"), ""]


def main():
    results_dir, docs = sys.argv[1], sys.argv[2]
    rows = fg.load_rows(os.path.join(results_dir, "results.jsonl"))
    m = json.load(open(os.path.join(results_dir, "machine.json")))
    fig = Figures(rows)
    goals = Goals()
    throughput_goals(fig, goals)
    http = http_section(fig, goals, m)
    cost_goals(fig, goals)
    wine = wine_section(results_dir, goals)
    idle = idle_section(fig, goals)
    stall = stall_section(fig, goals)
    failures = sorted({(r["case"], r["server"], r["error"][:160]) for r in rows if "error" in r})

    out = header(m, rows)
    out += ["## Goals", "", *table(["case", "goal", "measured", ""], goals.rows, "llrl"), ""]
    out += ["## Echo: ping-pong and streaming, speed and cost", "",
            "Ping-pong: one message per connection in flight, round-trip latency per message. "
            "Streaming: 16 messages per connection in flight. The best peer is the "
            "single-threaded peer with the most messages per second in that case.", "",
            *echo_table(fig), "", "![Echo throughput and CPU per message](performance.png)", ""]
    out += stall + idle + http + wine
    out += scaling_section(results_dir)
    out += profile_section(results_dir, fig)
    out += noise_section(results_dir, m["steal_max"])
    if failures:
        out += ["## Failed runs", "", *table(["case", "server", "error"],
                                             [list(f) for f in failures], "lll"), ""]
    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notes.md")
    if os.path.exists(notes):
        out += [open(notes).read().rstrip(), ""]
    os.makedirs(docs, exist_ok=True)
    with open(os.path.join(docs, "performance.md"), "w") as f:
        f.write("\n".join(out))
    plot(fig, os.path.join(docs, "performance.png"))


if __name__ == "__main__":
    main()
