"""The result rows of the benchmark runners, one JSON object a line.

record.py add RESULTS [--wrk] CASE SERVER ROUND OUTPUT...
    Appends one row to RESULTS and prints a summary of it. Each OUTPUT is what a load generator
    printed: its JSON object, or an error text that becomes the row's "error"; with --wrk the
    first OUTPUT is wrk's summary. The objects are merged into the row. A row whose steal
    passes STEAL_MAX (environment, %) is marked "set_apart".

record.py enough RESULTS CASE ROUNDS SERVER...
    Exits 0 when every SERVER has at least ROUNDS rows of CASE that count: not failed and not
    set apart.

record.py strace FILE | callgrind FILE
    Prints, as a JSON object to merge into a row, what a profiling tool wrote: the calls by name
    of `strace -c`, the instructions and the costliest functions of `callgrind_annotate`.
"""
import json
import os
import re
import sys


def from_loadgen(text):
    try:
        return json.loads(text)
    except ValueError:
        return {"error": text.strip()[-300:] or "no output"}


def from_wrk(text):
    """Requests per second and latency percentiles (µs) of wrk --latency."""
    row = {}
    m = re.search(r"Requests/sec:\s+([\d.]+)", text)
    if m:
        row["req_per_s"] = float(m.group(1))
    for p, key in (("50", "p50_us"), ("99", "p99_us")):
        m = re.search(r"^\s+" + p + r"%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
        if m:
            row[key] = float(m.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6}[m.group(2)]
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if m:
        row["error"] = "non-2xx responses: " + m.group(1)
    m = re.search(r"Socket errors: (.*)", text)
    if m:
        row["socket_errors"] = m.group(1)
    if "req_per_s" not in row:
        row["error"] = text.strip()[-300:]
    return row


def add(results, args):
    wrk = args[0] == "--wrk"
    if wrk:
        args = args[1:]
    case, server, rnd, *outputs = args
    row = {}
    for i, text in enumerate(outputs):
        part = from_wrk(text) if wrk and i == 0 else from_loadgen(text)
        if "error" in part and "error" in row:
            part["error"] = row["error"] + "; " + part["error"]
        row.update(part)
    row.update(case=case, server=server, round=int(rnd))
    steal_max = float(os.environ.get("STEAL_MAX", "5"))
    if row.get("steal_pct", 0) > steal_max:
        row["set_apart"] = True
    with open(results, "a") as f:
        f.write(json.dumps(row) + "\n")
    print(summary(row))


def summary(row):
    head = f"{row['case']} {row['server']} #{row['round']}:"
    if "error" in row:
        return f"{head} FAILED {row['error'][:200]}"
    rate = row.get("msgs_per_s", row.get("req_per_s"))
    parts = [head]
    if rate:
        parts.append(f"{rate:,.0f}/s")
    if "p99_us" in row:
        parts.append(f"p99 {row['p99_us']:,.0f} µs")
    if "server_cpu_pct" in row:
        parts.append(f"server {row['server_cpu_pct']:.1f} % of a core")
        if rate:
            parts.append(f"{row['server_cpu_pct'] * 1e4 / rate:.2f} µs CPU/msg")
    if "steal_pct" in row:
        parts.append(f"steal {row['steal_pct']:.1f} %")
    if row.get("set_apart"):
        parts.append("SET APART")
    return " ".join(parts)


def enough(results, case, rounds, servers):
    counted = {s: 0 for s in servers}
    for line in open(results):
        row = json.loads(line)
        if (row["case"] == case and row["server"] in counted and "error" not in row
                and not row.get("set_apart")):
            counted[row["server"]] += 1
    return all(n >= int(rounds) for n in counted.values())


def from_strace(path):
    calls = {}
    for line in open(path):
        t = line.split()
        if len(t) >= 5 and re.match(r"^[\d.]+$", t[0]) and t[-1] != "total":
            calls[t[-1]] = int(t[3])
    return {"syscalls": calls} if calls else {"error": "strace counted no system calls"}


def from_callgrind(path):
    text = open(path).read()
    total = re.search(r"([\d,]+) \([^)]*\)\s+PROGRAM TOTALS", text)
    if not total:
        return {"error": "no totals in callgrind_annotate's output"}
    rows = re.findall(r"^\s*([\d,]+) \(\s*([\d.]+)%\)\s+(\S.*?)(?: \[.*\])?$",
                      text.split("PROGRAM TOTALS", 1)[1], re.M)
    top = [[float(share), re.sub(r"^\?\?\?:|^\S+?:(?=\w)", "", fn)[:110]]
           for _, share, fn in rows[:12]]
    return {"instructions": int(total.group(1).replace(",", "")), "top_functions": top}


def main():
    command, *args = sys.argv[1:]
    if command == "add":
        add(args[0], args[1:])
    elif command == "enough":
        sys.exit(0 if enough(args[0], args[1], args[2], args[3:]) else 1)
    elif command == "strace":
        print(json.dumps(from_strace(*args)))
    elif command == "callgrind":
        print(json.dumps(from_callgrind(*args)))
    else:
        sys.exit(f"record.py: unknown command {command}")


if __name__ == "__main__":
    main()
