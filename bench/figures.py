"""Figures of the benchmark rows (see record.py): medians with their spread over the rounds,
ratios of two servers paired round by round, and their text form. Shared by report.py and
compare.py.
"""
import json
import os
import statistics


def load_rows(path):
    if not os.path.exists(path):
        return []
    return [json.loads(line) for line in open(path) if line.strip()]


# ---- What one row says ---------------------------------------------------------------------------

def rate(row):
    """Messages (or HTTP requests) per second."""
    return row.get("msgs_per_s") or row.get("req_per_s")


def per_message(row, per_second):
    r = rate(row)
    return per_second / r if r and per_second is not None else None


def cpu_us_per_message(row):
    """Server CPU time (user + system, every thread) per message, in µs."""
    cpu = row.get("server_cpu_pct")
    return per_message(row, cpu * 1e4 if cpu is not None else None)


def helper_cpu_us_per_message(row):
    """The CPU time per message, in µs, of the server's second process (wineserver)."""
    procs = row.get("server_procs_cpu_pct", [])
    return per_message(row, procs[1] * 1e4) if len(procs) > 1 else None


def cores(row):
    cpu = row.get("server_cpu_pct")
    return cpu / 100 if cpu is not None else None


def switches_per_message(row):
    if "server_ctxsw" not in row or not row.get("seconds"):
        return None
    return per_message(row, row["server_ctxsw"] / row["seconds"])


def system_share(row):
    """The part of the server's CPU time spent in the kernel, in %."""
    user, system = row.get("server_user_pct"), row.get("server_sys_pct")
    if user is None or system is None or user + system == 0:
        return None
    return 100 * system / (user + system)


def calls_per_message(row, key, of_strace):
    """The load generator's count `key` over its window (with wrk's rate for an HTTP run, as the
    CPU time), or of_strace(calls by name) over the server's life under strace."""
    if key in row and row.get("seconds"):
        return per_message(row, row[key] / row["seconds"])
    if "syscalls" in row and row.get("messages"):
        return of_strace(row["syscalls"]) / row["messages"]
    return None


def syscalls_per_message(row):
    return calls_per_message(row, "server_syscalls", lambda calls: sum(calls.values()))


def futex_per_message(row):
    return calls_per_message(row, "server_futex", lambda calls: calls.get("futex", 0))


def field(key, pick=None):
    """A row's value of `key`, through `pick` when given (for lists)."""
    def get(row):
        v = row.get(key)
        return pick(v) if v is not None and pick is not None else v
    return get


# ---- Medians over the rounds -----------------------------------------------------------------------

class Stat:
    """The median of some values with their smallest and largest."""

    def __init__(self, values):
        self.values = sorted(values)
        self.n = len(values)
        self.median = statistics.median(values) if values else None
        self.lo = self.values[0] if values else None
        self.hi = self.values[-1] if values else None

    def __bool__(self):
        return self.n > 0


class Figures:
    def __init__(self, rows):
        self.rows = rows

    def runs(self, case, server):
        return [r for r in self.rows if r["case"] == case and r["server"] == server]

    def counted(self, case, server):
        """The runs that the medians take: neither failed nor set apart."""
        return [r for r in self.runs(case, server) if "error" not in r and not r.get("set_apart")]

    def set_apart(self, case, server):
        return [r for r in self.runs(case, server) if r.get("set_apart") and "error" not in r]

    def failed(self, case, server):
        return [r for r in self.runs(case, server) if "error" in r]

    def stat(self, case, server, metric):
        values = [metric(r) for r in self.counted(case, server)]
        return Stat([v for v in values if v is not None])

    def median(self, case, server, metric):
        return self.stat(case, server, metric).median

    def best(self, case, servers, metric, higher_is_better=True):
        """The server of `servers` with the best median, or None."""
        found = [(self.median(case, s, metric), s) for s in servers]
        found = [f for f in found if f[0] is not None]
        if not found:
            return None
        return (max if higher_is_better else min)(found)[1]

    def ratio(self, case, num, den, metric):
        """num's figure over den's, round by round (the two ran next to each other)."""
        if den is None:
            return Stat([])
        a = {r["round"]: metric(r) for r in self.counted(case, num)}
        b = {r["round"]: metric(r) for r in self.counted(case, den)}
        return Stat([a[k] / b[k] for k in a if k in b and a[k] is not None and b[k]])


# ---- Text ---------------------------------------------------------------------------------------------

def number(value, digits=0):
    if value is None:
        return "–"
    return f"{value:,.{digits}f}"


def spread(stat, digits=0):
    """'median (lo–hi)', or the one value, or '–'."""
    if not stat:
        return "–"
    text = number(stat.median, digits)
    if stat.n > 1:
        text += f" ({number(stat.lo, digits)}–{number(stat.hi, digits)})"
    return text


def digits_for(value):
    """Enough decimals for a figure to keep two significant digits."""
    if value is None or value == 0:
        return 2
    magnitude = abs(value)
    return 0 if magnitude >= 100 else 1 if magnitude >= 10 else 2 if magnitude >= 0.1 else 3


def auto(stat):
    return spread(stat, digits_for(stat.median))


def table(header, rows, align=None):
    """A markdown table; `align` gives each column's alignment ('l' or 'r'), left by default."""
    align = align or "l" + "r" * (len(header) - 1)
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---:" if a == "r" else "---" for a in align) + "|"]
    lines += ["| " + " | ".join(str(c).replace("|", "/") for c in row) + " |" for row in rows]
    return lines
