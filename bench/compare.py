#!/usr/bin/python3
"""compare.py RESULTS_DIR: the markdown report of compare.sh from RESULTS_DIR/results.jsonl and
machine.json, on stdout, with the system calls and futex calls per message of
RESULTS_DIR/counted.jsonl where compare.sh --syscalls wrote it.

Servers A and B (http-A and http-B for http) are the two builds, epoll and epoll-mt (nginx for
http) the reference. B over A is taken round by round, from runs that met the same state of the
machine; every figure is a median with the smallest and largest in brackets.
"""
import json
import os
import sys

import figures as fg
from figures import Figures, auto, spread, table


def names(case):
    """The two builds and the reference servers of a case."""
    return ("http-A", "http-B", ["nginx"]) if case == "http" else ("A", "B", ["epoll", "epoll-mt"])


def loaded_rows(fig, cases):
    rows = []
    for case in cases:
        a, b, refs = names(case)
        ref, ref_mt = refs + [None] * (2 - len(refs))
        rows.append([case,
                     spread(fig.stat(case, a, fg.rate)), spread(fig.stat(case, b, fg.rate)),
                     auto(fig.ratio(case, b, a, fg.rate)),
                     auto(fig.ratio(case, a, ref, fg.rate)), auto(fig.ratio(case, b, ref, fg.rate)),
                     auto(fig.ratio(case, a, ref_mt, fg.rate)),
                     auto(fig.ratio(case, b, ref_mt, fg.rate)),
                     auto(fig.ratio(case, b, a, fg.field("p99_us"))),
                     f"{len(fig.counted(case, a))}/{len(fig.counted(case, b))}"])
    return table(["case", "A msg/s", "B msg/s", "B / A", "A / ref", "B / ref", "A / ref-mt",
                  "B / ref-mt", "p99 B / A", "rounds A/B"], rows)


# The figures per message: of the timed rounds, or of the counted rounds (compare.sh --syscalls).
COST = [("CPU µs/msg", fg.cpu_us_per_message, False),
        ("switches/msg", fg.switches_per_message, False),
        ("syscalls/msg", fg.syscalls_per_message, True),
        ("futex/msg", fg.futex_per_message, True)]


def cost_rows(fig, counted, cases):
    """Per case, each build's and each reference's figures per message, then B over A."""
    metrics = [(name, counted if of_counted else fig, metric)
               for name, metric, of_counted in COST if counted.rows or not of_counted]
    rows = []
    for case in cases:
        a, b, refs = names(case)
        for s in [a, b] + refs:
            rows.append([case, s] + [auto(f.stat(case, s, metric)) for _, f, metric in metrics])
        rows.append([case, "B / A"] + [auto(f.ratio(case, b, a, metric))
                                       for _, f, metric in metrics])
    header = ["case", "server"] + [name for name, _, _ in metrics]
    return table(header, rows, "ll" + "r" * len(metrics))


def idle_rows(fig, cases):
    servers = ["A", "B", "epoll", "epoll-mt"]
    rows = [[case] + [spread(fig.stat(case, s, fg.field("server_cpu_pct")), 2) for s in servers]
            for case in cases]
    return table(["case"] + [f"{s}, % of a core" for s in servers], rows)


def main():
    results = sys.argv[1]
    rows = fg.load_rows(os.path.join(results, "results.jsonl"))
    m = json.load(open(os.path.join(results, "machine.json")))
    fig = Figures(rows)
    counted = Figures(fg.load_rows(os.path.join(results, "counted.jsonl")))
    cases = list(dict.fromkeys(r["case"] for r in rows))
    idle = [c for c in cases if "idle" in c]
    loaded = [c for c in cases if c not in idle]
    apart = sum(1 for r in rows if r.get("set_apart") and "error" not in r)
    failed = sorted({(r["case"], r["server"], r["error"][:160])
                     for r in rows + counted.rows if "error" in r})
    out = ["# A against B", "",
           f"A: `{m['a']}` ({m['module_a']}); B: `{m['b']}` ({m['module_b']}). The same echo and "
           f"HTTP hosts (commit {m['commit']}) load one or the other, with "
           f"{m['iocp_workers']} workers; the reference (ref) is the epoll loop, nginx for "
           f"http, and ref-mt the epoll loop in {m['iocp_workers'] + 1} threads (epoll-mt), as "
           f"many as the echo host keeps busy. Measured {m['date']}, servers on CPUs "
           f"{m['server_cpus']}, load on CPUs "
           f"{m['load_cpus']}, {m['rounds']} counted round(s) wanted, at most "
           f"{m['max_rounds']}; {apart} run(s) set apart for steal above {m['steal_max']} %, "
           f"{len(failed)} failed. Ratios are medians of the ratios round by round, with the "
           "smallest and largest in brackets."
           + (" A `--quick` run: not figures to quote." if m["quick"] else ""), ""]
    if loaded:
        out += loaded_rows(fig, loaded) + [""]
        how = (" System calls and futex calls per message are of as many rounds again in which "
               "the load generator counted them (the raw_syscalls:sys_enter and "
               "syscalls:sys_enter_futex tracepoints on the server's threads), since counting "
               "slows a server down." if counted.rows else "")
        out += ["Per message, of the timed rounds." + how, "",
                *cost_rows(fig, counted, loaded), ""]
    if idle:
        out += ["Idle cases, the server's CPU:", ""] + idle_rows(fig, idle) + [""]
    if failed:
        out += ["Failed runs:", ""] + table(["case", "server", "error"],
                                            [list(f) for f in failed], "lll") + [""]
    print("\n".join(out))


if __name__ == "__main__":
    main()
