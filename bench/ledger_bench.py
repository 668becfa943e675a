#!/usr/bin/env python3
"""Times veldconf-ledger against a PostgreSQL server of its own (started
with tests/ledger_server.sh, as the tests start theirs): a manifest of
100,000 rows into a lot, a report of 100,000 objects synced, and the
status and verify of a lot of 1,000,000 results (ten such reports; verify
also against one report), a report of 100,000 synced while another
session holds its lot's chain and then linked by verify, and each panel
of the dashboard on it (its query as Grafana sends it), and again with
10,000 endpoint names each given to a second module; then a station
of sixteen simulated modules answering after 10 ms, with the ledger (a
lot of its own each run) and without it, five runs each, each module given
the largest configuration (129 lines), as bench/provision_bench.py gives it.

usage: bench/ledger_bench.py [BUILD]   (default build/release)

Targets: the manifest under 5 s, the sync under 10 s, the status and each
panel under 1 s,
the station with the ledger within 1.05 times its time without.
"""
import contextlib
import json
import statistics
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SERVER = ROOT / "tests" / "ledger_server.sh"
sys.path.insert(0, str(ROOT / "tests" / "cli"))
import run_cases  # noqa: E402  (the panels' queries as the tests make them)
ROWS = 100000
CLASHES = 10000
# The largest configuration, 129 lines, as bench/provision_bench.py sends.
NAME = "x" * (65535 - len("490154203237511;310150123456789")) + "{imei};{imsi}"


def report_line(run, number, imei, name=None):
    name = name or f"{imei};310150123456789"
    return ('{"object": "%s/%d", "device": "/dev/ttyUSB%d", "imei": "%d", "imsi": "310150123456789", '
            '"endpoint": "%s", "command": "veldconf -b 0 -e 0 -d 0 -p 5683 -t 300 -i coap://192.0.2.10 '
            "-n '%s' -u 5 -g 5 -x 2\", \"lines\": 1, \"acknowledged\": 1, \"result\": \"%s\", "
            '"reason": null, "started": "2026-12-11T%02d:%02d:%02d.%03dZ", "seconds": 0.412, '
            '"station": "bench-%d", "operator": null, "run": "%s", "version": "1.2", "transcript": null, '
            '"slot": null}\n') % (run, number, number % 8, imei, name, name,
                                  "failed" if number % 50 == 0 else "configured",
                                  number // 3600000 % 24, number // 60000 % 60, number // 1000 % 60, number % 1000,
                                  number % 4, run)


def timed(command, env, statuses=(0,)):
    start = time.monotonic()
    done = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode not in statuses:
        sys.exit(f"{command[0]} {command[1]} ended {done.returncode}")
    return time.monotonic() - start


def station_runs(build, env, work):
    """The median wall time of five station runs without the ledger and
    five with it."""
    sims = [subprocess.Popen([sys.executable, "-S", ROOT / "tests" / "module_sim.py", "--record",
                              os.path.join(work, f"received{i}"), "delay=0.01", f"cgsn=4901542032375{i + 10:02d}"],
                             stdout=subprocess.PIPE) for i in range(16)]
    try:
        devices = [s.stdout.readline().decode().strip() for s in sims]
        times = {"without": [], "with": []}
        for n in range(5):
            for way in ("without", "with"):
                ledger = []
                if way == "with":
                    subprocess.run([build / "veldconf-ledger", "lot", "--new", f"S{n}"], env=env, stdout=subprocess.DEVNULL,
                                   check=True)
                    ledger = ["--ledger", "", "--lot", f"S{n}"]
                report = os.path.join(work, f"station-{way}-{n}.jsonl")  # a shift's first run
                times[way].append(timed([build / "veldconf-provision", "--name", NAME, "--report", report] + ledger +
                                        devices + ["--", "-p", "5683", "-i", "coap://" + "u" * 65528], env))
    finally:
        for s in sims:
            s.terminate()
            s.wait()
    return statistics.median(times["without"]), statistics.median(times["with"])


@contextlib.contextmanager
def ledger_server(build, work, pair=False):
    """A PostgreSQL server of the bench's own in work, started as the
    tests start theirs (with pair, a primary and a synchronous standby),
    and a ledger made on it: the environment that names the ledger
    (VELDCONF_LEDGER, PGPASSFILE) and the server's state folder."""
    state = os.path.join(work, "server")
    subprocess.run(["bash", SERVER, "start-pair" if pair else "start", state], check=True, stdout=subprocess.DEVNULL)
    try:
        with open(os.path.join(state, "conninfo")) as f:
            server = f.read().strip()
        env = dict(os.environ, PGPASSFILE=os.path.join(state, "pgpass"))
        subprocess.run(["psql", server, "-qXc", "CREATE DATABASE bench"], env=env, check=True)
        env["VELDCONF_LEDGER"] = server.replace("dbname=postgres", "dbname=bench")
        subprocess.run([build / "veldconf-ledger", "init"], env=env, stdout=subprocess.DEVNULL, check=True)
        yield env, state
    finally:
        subprocess.run(["bash", SERVER, "stop", state], check=True)


def held_chain(ledger, env, work, report):
    """The chain's cost at ROWS results: the report synced into a lot of
    its own while another session holds that lot's chain (every result
    goes in without its link), then the links given all at once by
    verify, which links what waits before it walks; against the sync of
    the same report into a free lot, links given as it goes."""
    subprocess.run(ledger + ["lot", "--new", "H"], env=env, stdout=subprocess.DEVNULL, check=True)
    holder = subprocess.Popen(["psql", env["VELDCONF_LEDGER"], "-qtAX"], env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    holder.stdin.write("BEGIN;\nSELECT 'held' FROM chains WHERE lot = 'H' FOR UPDATE;\n")
    holder.stdin.flush()
    holder.stdout.readline()  # the chain is held from here
    took = timed(ledger + ["sync", "--lot", "H", report], env)
    holder.stdin.close()  # its transaction rolls back as it ends
    holder.wait()
    linked = timed(ledger + ["verify", "H"], env)
    walked = timed(ledger + ["verify", "H"], env)
    print(f"sync, {ROWS} objects, the lot's chain held by another session: {took:.2f} s; then verify, "
          f"linking them all: {linked:.2f} s (of which the walk {walked:.2f} s)")


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "release")
    ledger = [str(build / "veldconf-ledger")]
    with tempfile.TemporaryDirectory() as work, ledger_server(build, work) as (env, _):
        manifest = os.path.join(work, "manifest.csv")
        with open(manifest, "w") as f:
            f.write("imei,uri,port,name\n")
            for i in range(ROWS):
                f.write(f"{490154200000000 + i},coap://192.0.2.{i % 250}/lot/{i},{5683 + i % 100},bench-{i}\n")
        took = timed(ledger + ["lot", "--new", "L", "--manifest", manifest], env)
        print(f"lot --manifest, {ROWS} rows: {took:.2f} s")
        reports = []
        for k in range(10):
            path = os.path.join(work, f"report{k}.jsonl")
            with open(path, "w") as f:
                for n in range(ROWS):
                    f.write(report_line(f"run-{k}", k * ROWS + n, 350000000000000 + k * ROWS + n))
            reports.append(path)
        syncs = [timed(ledger + ["sync", "--lot", "L", path], env) for path in reports]
        print(f"sync, {ROWS} objects: " + ", ".join(f"{t:.2f}" for t in syncs) + " s")
        held = os.path.join(work, "held.jsonl")
        with open(held, "w") as f:
            for n in range(ROWS):
                f.write(report_line("run-held", n, 370000000000000 + n))
        held_chain(ledger, env, work, held)
        again = timed(ledger + ["sync", "--lot", "L", reports[0]], env)
        print(f"sync again, {ROWS} objects already held: {again:.2f} s")
        status = [timed(ledger + ["status", "L"], env) for _ in range(5)]
        print(f"status, {10 * ROWS} results: " + ", ".join(f"{t:.3f}" for t in status) + " s")
        verify = [timed(ledger + ["verify", "L"], env) for _ in range(3)]
        print(f"verify, {10 * ROWS} results: " + ", ".join(f"{t:.2f}" for t in verify) + " s")
        verify = [timed(ledger + ["verify", "L", "--report", reports[0]], env) for _ in range(3)]
        print(f"verify against a report of {ROWS}, {10 * ROWS} results: " + ", ".join(f"{t:.2f}" for t in verify) + " s")
        with open(run_cases.DASHBOARD) as f:
            titles = [p["title"] for p in json.load(f)["panels"]]
        for title in titles:
            query = run_cases.panel_query(title, "2026-12-11T00:00:00Z", "2026-12-12T00:00:00Z", "L")
            took = [timed(["psql", env["VELDCONF_LEDGER"], "-qtAXc", query], env) for _ in range(3)]
            print(f"panel {title!r}, {10 * ROWS} results: " + ", ".join(f"{t:.3f}" for t in took) + " s")
        # Another module given each of 10,000 names the first report gave.
        clashing = os.path.join(work, "clashing.jsonl")
        with open(clashing, "w") as f:
            for n in range(CLASHES):
                f.write(report_line("run-clash", n + 1, 360000000000000 + n,
                                    f"{350000000000000 + n};310150123456789"))
        subprocess.run(ledger + ["sync", "--lot", "L", clashing], env=env, stdout=subprocess.DEVNULL, check=True)
        status = [timed(ledger + ["status", "L"], env, (0, 1)) for _ in range(5)]
        print(f"status, {10 * ROWS + CLASHES} results, {CLASHES} clashes: " +
              ", ".join(f"{t:.3f}" for t in status) + " s")
        without, with_ledger = station_runs(build, env, work)
        print(f"16 modules at 10 ms: {without:.3f} s without the ledger, {with_ledger:.3f} s with it "
              f"(medians of 5); ratio {with_ledger / without:.3f}")


if __name__ == "__main__":
    main()
