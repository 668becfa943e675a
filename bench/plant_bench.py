#!/usr/bin/env python3
"""A plant's shift in small: S station processes, each with M simulated
modules (a 64-line configuration, each line answered after 10 ms, 16
modules of a station at once, and --shared modules on two benches at
once: each also on the next station's last port), run without the ledger
and with it (a lot of its own each run, on a PostgreSQL server of the
bench's own, started as the tests start theirs), and with --failover once
more on a primary and a synchronous standby, the primary stopped at once
and the standby promoted when about a third of the modules are
configured. The simulators live in one process, waiting in poll, so that
320 of them run on two cores.

usage: bench/plant_bench.py BUILD [--stations S] [--modules M] [--shared N] [--failover]
       (defaults: 10 stations, 32 modules, 16 shared)

Prints each run's wall time and the machine's CPU time meanwhile (the
stations, the simulators and, on one machine, the server), the ratio
with the ledger to without, the
modules configured once, never and twice, the results in the ledger
without a sync against those in the reports, and the time the failover
cost. Target: the ledger within 1.05 times no ledger.
"""
import argparse
import heapq
import json
import os
import pathlib
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))
from module_sim import Module  # noqa: E402  (the tests' module, its answers)
from ledger_bench import ledger_server  # noqa: E402

LINE_DELAY = 0.010
JOBS = 16
# A 64-line configuration: the name's format, filled with the module's
# IMEI and IMSI, and a short server URI.
NAME = "p" * (64500 - len("490154203237511;310150123456789")) + "{imei};{imsi}"
URI = "coap://192.0.2.10"


def farm(imeis, paths_to):
    """Simulated modules, one a pseudo-terminal, in this one process: each
    echoes and answers its commands LINE_DELAY after they came, as
    tests/module_sim.py does, until SIGTERM. Their paths, one a line, go
    to the file descriptor paths_to."""
    modules, keep = {}, []
    for imei in imeis:
        master, slave = pty.openpty()
        keep.append(slave)  # open: no hang-up between runs
        os.set_blocking(master, False)
        modules[master] = [Module([f"cgsn={imei}"]), b""]
    os.write(paths_to, "".join(os.ttyname(s) + "\n" for s in keep).encode())
    os.close(paths_to)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    poll = select.poll()
    for fd in modules:
        poll.register(fd, select.POLLIN)
    due = []  # (when, order, fd, bytes)
    order = 0
    while not stop:
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, fd, data = heapq.heappop(due)
            try:
                os.write(fd, data)
            except OSError:
                pass
        wait = int(max(0.0, due[0][0] - now) * 1000) + 1 if due else 100
        try:
            events = poll.poll(wait)
        except InterruptedError:
            continue
        for fd, _ in events:
            try:
                data = os.read(fd, 65536)
            except (BlockingIOError, OSError):
                continue
            module, pending = modules[fd]
            os.write(fd, data)  # the echo
            pending += data
            while b"\r" in pending:
                command, pending = pending.split(b"\r", 1)
                lines = module.answer(command.lstrip(b"\n"))
                if lines is not None:
                    order += 1
                    heapq.heappush(due, (time.monotonic() + LINE_DELAY, order, fd, module.reply_bytes(lines)))
            modules[fd][1] = pending


def start_farm(imeis):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            farm(imeis, write_end)
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        paths = f.read().split()
    return pid, paths


def plant(stations, modules, shared):
    """Each station's IMEIs: its own, the last `shared` ports of the plant
    (one a station, round the stations) given the next station's first
    module instead, so that each such module is on two benches at once."""
    own = [[f"{490154200000000 + s * 1000 + m}" for m in range(modules)] for s in range(stations)]
    for i in range(shared):
        s = i % stations
        own[s][modules - 1 - i // stations] = own[(s + 1) % stations][i // stations]
    return own


def busy_seconds():
    """The CPU time the machine has spent, on every core, outside idle."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    return (sum(fields) - fields[3] - fields[4]) / os.sysconf("SC_CLK_TCK")


def run_shift(build, ports, env, reports, ledger=None, lot=None, during=None):
    """All stations at once; the wall time until the last ends, the CPU
    time the machine spent meanwhile (stations, simulators, server), and
    the stations' exit statuses."""
    procs = []
    busy = busy_seconds()
    start = time.monotonic()
    for s, devices in enumerate(ports):
        words = [str(build / "veldconf-provision"), "--jobs", str(JOBS), "--name", NAME, "--station", f"bench-{s}",
                 "--report", reports[s]]
        if ledger is not None:
            words += ["--ledger", ledger, "--lot", lot]
        procs.append(subprocess.Popen(words + devices + ["--", "-p", "5683", "-i", URI], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
    if during is not None:
        during()
    statuses = [p.wait() for p in procs]
    took = time.monotonic() - start
    for p in procs:
        p.stderr.close()
    return took, busy_seconds() - busy, statuses


def configured_counts(reports, imeis):
    """Modules configured once, never, twice or more, by the reports."""
    times = {imei: 0 for imei in imeis}
    objects = 0
    for path in reports:
        with open(path) as f:
            for line in f:
                o = json.loads(line)
                if "result" not in o:
                    continue  # a receipt or a hook's object
                objects += 1
                if o["result"] == "configured":
                    times[o["imei"]] += 1
    once = sum(1 for n in times.values() if n == 1)
    never = sum(1 for n in times.values() if n == 0)
    return once, never, len(times) - once - never, objects


def psql(env, sql):
    done = subprocess.run(["psql", env["VELDCONF_LEDGER"], "-tAXc", sql], env=env, capture_output=True, text=True)
    return done.stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--stations", type=int, default=10)
    parser.add_argument("--modules", type=int, default=32)
    parser.add_argument("--shared", type=int, default=16)
    parser.add_argument("--failover", action="store_true")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    imeis_of = plant(args.stations, args.modules, args.shared)
    every = sorted({imei for station in imeis_of for imei in station})
    pid, paths = start_farm([imei for station in imeis_of for imei in station])
    ports = [paths[s * args.modules:(s + 1) * args.modules] for s in range(args.stations)]
    print(f"{args.stations} stations x {args.modules} modules ({len(every)} modules, {args.shared} on two benches), "
          f"64 lines each, {LINE_DELAY * 1000:.0f} ms a line, {JOBS} at once a station")
    try:
        with tempfile.TemporaryDirectory() as work, ledger_server(build, work, args.failover) as (env, state):
            def shift(name, ledger, during=None):
                reports = [os.path.join(work, f"{name}-{s}.jsonl") for s in range(args.stations)]
                lot = None
                if ledger:
                    lot = f"L-{name}"
                    subprocess.run([build / "veldconf-ledger", "lot", "--new", lot], env=env, stdout=subprocess.DEVNULL,
                                   check=True)
                took, cpu, statuses = run_shift(build, ports, env, reports, "" if ledger else None, lot,
                                                during and (lambda: during(lot)))
                once, never, twice, objects = configured_counts(reports, every)
                line = (f"{name}: {took:.2f} s ({cpu:.2f} s of CPU); modules configured once {once}, never {never}, "
                        f"twice {twice}; "
                        f"exit statuses {sorted(set(statuses))}")
                if ledger:
                    held = int(psql(env, f"SELECT count(*) FROM results WHERE lot = '{lot}'") or 0)
                    line += f"; {held} of {objects} results in the ledger without a sync"
                print(line, flush=True)
                return took

            without = shift("without", False)
            with_ledger = shift("with", True)
            print(f"ratio {with_ledger / without:.3f} (with the ledger to without)")
            if args.failover:
                failed_over = []

                def fail_over(lot):
                    third = len(every) // 3
                    while int(psql(env, f"SELECT count(*) FROM results WHERE lot = '{lot}' "
                                        "AND result = 'configured'") or 0) < third:
                        time.sleep(0.05)
                    with open(os.path.join(state, "where")) as f:
                        cluster = f.read().strip()
                    initdb = os.path.realpath(subprocess.run(["bash", "-c", "command -v initdb || ls "
                                                              "/usr/lib/postgresql/*/bin/initdb | tail -n 1"],
                                                             capture_output=True, text=True).stdout.strip())
                    pg_ctl = [os.path.join(os.path.dirname(initdb), "pg_ctl"), "-w", "-s"]
                    if os.getuid() == 0:
                        pg_ctl = ["runuser", "-u", "postgres", "--"] + pg_ctl
                    begun = time.monotonic()
                    subprocess.run(pg_ctl + ["-D", os.path.join(cluster, "data"), "-m", "immediate", "stop"],
                                   check=True)
                    subprocess.run(pg_ctl + ["-D", os.path.join(cluster, "standby"), "promote"], check=True)
                    failed_over.append(time.monotonic() - begun)

                took = shift("failover", True, fail_over)
                print(f"the failover took {failed_over[0]:.2f} s (stop and promote) and cost the shift "
                      f"{took - with_ledger:+.2f} s against the run with the ledger")
    finally:
        os.kill(pid, signal.SIGTERM)
        os.waitpid(pid, 0)


if __name__ == "__main__":
    main()
