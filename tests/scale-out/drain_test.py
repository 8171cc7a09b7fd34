#!/usr/bin/env python3
"""Two echo hosts behind HAProxy in TCP mode, one of them drained and upgraded, over loopback.

    drain_test.py --echo ECHO --haproxy HAPROXY --config haproxy.cfg --workdir DIR

The config is the one that docs/scale-out.md shows, with its addresses moved to free loopback
ports and its admin socket into DIR. Which host a connection went to is read from HAProxy's own
count of the sessions that each server took (the `stot` of `show stat`). Checks, in order:
  1. clients through HAProxy reach both hosts;
  2. with host1 set to drain, new clients all go to host2, and host1 keeps serving its own;
  3. host1 stopped (SIGTERM): it exits 0 after its drain, its clients (and only they) see their
     connection closed, none of them gets a byte altered, and the health check marks it down;
  4. all the while the other clients exchange blocks of 1 to 1024 bytes, every one echoed
     whole, and go on after host1 has gone;
  5. host1's clients come back through HAProxy and are served by host2;
  6. host1 started again is marked up by the health check, set ready, and takes the next client.
Every wait has a deadline; the first failed check ends the run with status 1.
"""

import argparse
import os
import pathlib
import random
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "hosts"))
from drive_echo import START_TIMEOUT, STEP_TIMEOUT, Failure, Host, connect, free_port  # noqa: E402

BACKEND = "echo_hosts"
SERVERS = ("host1", "host2")
FIRST_CLIENTS = 8
ROUNDS_AFTER_STOP = 20  # blocks that each remaining client exchanges after host1 has gone


def loopback_config(template, frontend, ports, admin):
    """The config of the docs with its ports and its admin socket replaced."""
    text = pathlib.Path(template).read_text()
    for old, new in [("bind 127.0.0.1:5000", f"bind 127.0.0.1:{frontend}"),
                     ("127.0.0.1:5001", f"127.0.0.1:{ports[0]}"),
                     ("127.0.0.1:5002", f"127.0.0.1:{ports[1]}"),
                     ("/tmp/iocp-haproxy.sock", admin)]:
        if old not in text:
            raise Failure(f"{template} has no {old!r}")
        text = text.replace(old, new)
    return text


class Admin:
    """HAProxy's runtime API on its admin socket: one command per connection."""

    def __init__(self, path):
        self.path = path

    def command(self, line):
        with socket.socket(socket.AF_UNIX) as admin:
            admin.settimeout(STEP_TIMEOUT)
            admin.connect(self.path)
            admin.sendall(line.encode() + b"\n")
            answer = b""
            while chunk := admin.recv(65536):
                answer += chunk
        return answer.decode()

    def set_state(self, server, state):
        answer = self.command(f"set server {BACKEND}/{server} state {state}").strip()
        if answer:
            raise Failure(f"set server {server} state {state}: {answer}")

    def taken(self):
        """The number of sessions that each server has taken since HAProxy started."""
        lines = self.command("show stat").splitlines()
        header = lines[0].lstrip("# ").split(",")
        rows = [dict(zip(header, line.split(","))) for line in lines[1:] if line]
        return {row["svname"]: int(row["stot"]) for row in rows
                if row["pxname"] == BACKEND and row["svname"] in SERVERS}


class Client:
    """A connection through HAProxy; in its own thread it echoes blocks until told to stop."""

    def __init__(self, port, progress):
        self.socket = connect(port)
        self.progress = progress  # a Condition, notified at every block and at the end
        self.blocks = 0
        self.closed = False  # the far side closed the connection (a block may be cut short)
        self.error = None  # a block came back altered, or not at all in time
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def exchange(self):
        """One block there and back: True when it came back whole, False when the far side
        closed the connection; a Failure when it came back altered."""
        block = os.urandom(random.randint(1, 1024))
        try:
            self.socket.sendall(block)
            got = b""
            while len(got) < len(block):
                chunk = self.socket.recv(len(block) - len(got))
                if not chunk:
                    break
                got += chunk
        except (ConnectionResetError, BrokenPipeError):
            return False
        if got != block[:len(got)]:
            raise Failure(f"a block of {len(block)} bytes came back altered")
        return len(got) == len(block)

    def _run(self):
        try:
            while not self.stopping.is_set():
                if not self.exchange():
                    self.closed = True
                    break
                with self.progress:
                    self.blocks += 1
                    self.progress.notify_all()
        except (Failure, OSError) as failure:
            self.error = str(failure)
        with self.progress:
            self.progress.notify_all()

    def stop(self):
        self.stopping.set()
        self.thread.join(STEP_TIMEOUT)
        if self.thread.is_alive():
            raise Failure(f"a client did not finish its block within {STEP_TIMEOUT:.0f} s")
        self.socket.close()


def terminate(host):
    """Stops the process with SIGTERM (HAProxy's master then stops its worker) and returns its
    status; one that does not end in time is killed."""
    if host.proc.poll() is None:
        host.proc.send_signal(signal.SIGTERM)
    try:
        return host.wait_exit()
    except Failure:
        host.kill()
        raise


def wait_for(condition, predicate, what):
    with condition:
        if not condition.wait_for(predicate, STEP_TIMEOUT):
            raise Failure(f"{what} within {STEP_TIMEOUT:.0f} s")


def expect_taken(admin, before, host1, host2, what):
    now = admin.taken()
    got = (now["host1"] - before["host1"], now["host2"] - before["host2"])
    if got != (host1, host2):
        raise Failure(f"{what}: host1 took {got[0]} and host2 {got[1]}, not {host1} and {host2}")
    return now


def greeted_clients(count, port, progress):
    """`count` clients, each connected and echoed once before the next connects."""
    clients = []
    for _ in range(count):
        client = Client(port, progress)
        clients.append(client)
        if not client.exchange():
            raise Failure("a new client's connection was closed")
    return clients


def run(echo, haproxy, template, workdir):
    frontend, port1, port2 = free_port(), free_port(), free_port()
    if len({frontend, port1, port2}) < 3:
        raise Failure("the same free port came twice")
    admin_path = os.path.join(workdir, "admin.sock")
    config = os.path.join(workdir, "haproxy.cfg")
    pathlib.Path(config).write_text(loopback_config(template, frontend, (port1, port2),
                                                    admin_path))

    def start_host(port):
        host = Host([echo, "--quiet", "--port"], [port])
        started.append(host)
        host.wait_line(r"Fully launched\.", START_TIMEOUT)
        return host

    started = []
    clients = []
    progress = threading.Condition()
    try:
        host1, host2 = start_host(port1), start_host(port2)
        proxy = Host([haproxy, "-W", "-db", "-f"], [config])
        started.append(proxy)
        proxy.wait_line(r".*Loading success\.", START_TIMEOUT, stderr=True)
        admin = Admin(admin_path)
        taken = admin.taken()

        # 1. Both hosts serve.
        clients = greeted_clients(FIRST_CLIENTS, frontend, progress)
        half = FIRST_CLIENTS // 2
        taken = expect_taken(admin, taken, half, half, "the first clients (least connections)")
        for client in clients:
            client.thread.start()
        print(f"drain_test: {FIRST_CLIENTS} clients through HAProxy, {half} on each host")

        # 2. host1 drains: new clients go to host2 only, host1's own go on.
        admin.set_state("host1", "drain")
        newcomers = greeted_clients(4, frontend, progress)
        for client in newcomers:
            client.thread.start()
        clients += newcomers
        taken = expect_taken(admin, taken, 0, len(newcomers), "the clients during the drain")
        marks = [client.blocks for client in clients]
        wait_for(progress, lambda: all(c.blocks > m + 5 or c.error for c, m in
                                       zip(clients, marks)), "not every client was served")
        print(f"drain_test: host1 set to drain; {len(newcomers)} new clients all on host2")

        # 3. host1 stops and releases its clients; the health check notices.
        host1.proc.send_signal(signal.SIGTERM)
        host1.wait_line(r"Gracefully shutdown\.")
        status = host1.wait_exit()
        if status != 0:
            raise Failure(f"host1 exited {status} after SIGTERM")
        wait_for(progress, lambda: sum(c.closed for c in clients) >= half or
                 any(c.error for c in clients), f"{half} clients did not see host1 close")
        proxy.wait_line(r"Server echo_hosts/host1 is DOWN.*")
        movers = [client for client in clients if client.closed]
        stayers = [client for client in clients if not client.closed]
        if len(movers) != half:
            raise Failure(f"{len(movers)} connections closed, not host1's {half}")
        print(f"drain_test: host1 stopped (status 0); its {half} clients closed; marked down")

        # 4. The others go on, every block whole.
        marks = [client.blocks for client in stayers]
        wait_for(progress, lambda: all(c.blocks >= m + ROUNDS_AFTER_STOP or c.error or c.closed
                                       for c, m in zip(stayers, marks)),
                 "the remaining clients were not served after host1 stopped")

        # 5. host1's clients come back and land on host2.
        for client in movers:
            client.stop()
        comeback = greeted_clients(len(movers), frontend, progress)
        clients += comeback
        taken = expect_taken(admin, taken, 0, len(comeback), "the clients that came back")
        print(f"drain_test: the {len(comeback)} clients of host1 came back, all on host2")

        # 6. host1, upgraded, comes back and takes new clients again.
        host1 = start_host(port1)
        proxy.wait_line(r"Server echo_hosts/host1 is UP.*")
        admin.set_state("host1", "ready")
        clients += greeted_clients(1, frontend, progress)
        taken = expect_taken(admin, taken, 1, 0, "the first client after host1 is ready")
        print("drain_test: host1 started again, marked up and set ready, takes the next client")

        for client in stayers:
            client.stop()
        errors = [client.error for client in clients if client.error]
        if errors:
            raise Failure(f"a client failed: {errors[0]}")
        lost = [client for client in stayers if client.closed]
        if lost:
            raise Failure(f"{len(lost)} clients of host2 saw their connection closed")
        blocks = sum(client.blocks for client in stayers)
        print(f"drain_test: the {len(stayers)} clients of host2 echoed {blocks} blocks whole, "
              f"none closed")

        for client in clients:
            client.socket.close()
        for host in (host1, host2, proxy):
            if terminate(host) != 0:
                raise Failure(f"{host.command[0]} did not exit 0 after SIGTERM")
    except (Failure, OSError) as failure:
        transcripts = "\n".join(host.transcript() for host in started)
        raise Failure(f"{failure}\n{transcripts}")
    finally:
        for client in clients:
            client.stopping.set()
            client.socket.close()
        for host in started:
            terminate(host)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--echo", required=True, help="the echo host program")
    parser.add_argument("--haproxy", required=True, help="the haproxy program")
    parser.add_argument("--config", required=True, help="the HAProxy config of the docs")
    parser.add_argument("--workdir", required=True, help="a directory for the run's files")
    args = parser.parse_args()
    started = time.monotonic()
    try:
        run(args.echo, args.haproxy, args.config, args.workdir)
    except Failure as failure:
        print(f"drain_test: {failure}", file=sys.stderr)
        return 1
    print(f"drain_test: passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
