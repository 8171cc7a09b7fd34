#!/usr/bin/python3
"""compare.py RESULTS_DIR: the markdown report of compare.sh from RESULTS_DIR/results.jsonl and
machine.json, on stdout.

Servers A and B (http-A and http-B for http) are the two builds, epoll (nginx for http) the
reference. B over A is taken round by round, from runs that met the same state of the machine;
every figure is a median with the smallest and largest in brackets.
"""
import json
import os
import sys

import figures as fg
from figures import Figures, auto, spread, table


def names(case):
    return ("http-A", "http-B", "nginx") if case == "http" else ("A", "B", "epoll")


def loaded_rows(fig, cases):
    rows = []
    for case in cases:
        a, b, ref = names(case)
        rows.append([case,
                     spread(fig.stat(case, a, fg.rate)), spread(fig.stat(case, b, fg.rate)),
                     auto(fig.ratio(case, b, a, fg.rate)),
                     auto(fig.ratio(case, a, ref, fg.rate)), auto(fig.ratio(case, b, ref, fg.rate)),
                     auto(fig.stat(case, a, fg.cpu_us_per_message)),
                     auto(fig.stat(case, b, fg.cpu_us_per_message)),
                     auto(fig.ratio(case, b, a, fg.cpu_us_per_message)),
                     auto(fig.ratio(case, b, a, fg.field("p99_us"))),
                     auto(fig.ratio(case, b, a, fg.switches_per_message)),
                     f"{len(fig.counted(case, a))}/{len(fig.counted(case, b))}"])
    return table(["case", "A msg/s", "B msg/s", "B / A", "A / ref", "B / ref", "A CPU µs/msg",
                  "B CPU µs/msg", "CPU B / A", "p99 B / A", "switches B / A",
                  "rounds A/B"], rows)


def idle_rows(fig, cases):
    rows = [[case, spread(fig.stat(case, "A", fg.field("server_cpu_pct")), 2),
             spread(fig.stat(case, "B", fg.field("server_cpu_pct")), 2),
             spread(fig.stat(case, "epoll", fg.field("server_cpu_pct")), 2)] for case in cases]
    return table(["case", "A, % of a core", "B, % of a core", "epoll, % of a core"], rows)


def main():
    results = sys.argv[1]
    rows = fg.load_rows(os.path.join(results, "results.jsonl"))
    m = json.load(open(os.path.join(results, "machine.json")))
    fig = Figures(rows)
    cases = list(dict.fromkeys(r["case"] for r in rows))
    idle = [c for c in cases if "idle" in c]
    loaded = [c for c in cases if c not in idle]
    apart = sum(1 for r in rows if r.get("set_apart") and "error" not in r)
    failed = sorted({(r["case"], r["server"], r["error"][:160]) for r in rows if "error" in r})
    out = ["# A against B", "",
           f"A: `{m['a']}` ({m['module_a']}); B: `{m['b']}` ({m['module_b']}). The same echo and "
           f"HTTP hosts (commit {m['commit']}) load one or the other, with "
           f"{m['iocp_workers']} workers; the reference (ref) is the epoll loop, nginx for "
           f"http. Measured {m['date']}, servers on CPUs {m['server_cpus']}, load on CPUs "
           f"{m['load_cpus']}, {m['rounds']} counted round(s) wanted, at most "
           f"{m['max_rounds']}; {apart} run(s) set apart for steal above {m['steal_max']} %, "
           f"{len(failed)} failed. Ratios are medians of the ratios round by round, with the "
           "smallest and largest in brackets."
           + (" A `--quick` run: not figures to quote." if m["quick"] else ""), ""]
    if loaded:
        out += loaded_rows(fig, loaded) + [""]
    if idle:
        out += ["Idle cases, the server's CPU:", ""] + idle_rows(fig, idle) + [""]
    if failed:
        out += ["Failed runs:", ""] + table(["case", "server", "error"],
                                            [list(f) for f in failed], "lll") + [""]
    print("\n".join(out))


if __name__ == "__main__":
    main()
