#!/usr/bin/env python3
"""Start -> first frame under Wine, in interleaved rounds (run by
scripts/bench-windows inside its Wine prefix and display):
  floor      the trivial Win32 + WGL window (kivoro-win32-window.exe)
  direct     the installed program started directly (current/calvorin-kivoro.exe)
  installed  the Start-menu target: the launcher, which starts the program
A start is timed from just before "wine EXE" is started to the line
"first frame drawn" on its standard error: each of the three writes it
right after its first SwapBuffers (the program with KIVORO_LOG=info; the
launcher passes its standard streams on to the program). The program is
then asked to close (taskkill, WM_CLOSE, as the close button does) and
waited for, so the next start finds no running copy to hand off to.

    windows-start-bench.py FLOOR PROGRAM LAUNCHER ROUNDS OUT.json [NAME=EXE ...]

NAME=EXE adds a kind of start (e.g. before=path/to/an/older/launcher.exe;
scripts/bench-windows adds floor-launched, the floor started by a bare
launcher).
Prints a table of medians and ratios; OUT.json holds every round, and
OUT.medians the medians alone ("NAME MS" a line).
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time

WINE = os.environ.get("WINE", "wine")
LINE = "first frame drawn"
DEADLINE_S = 90.0


def close_program(proc):
    """Asks every copy named calvorin-kivoro.exe (the program, and the
    launcher waiting for it) to close, then forces them after 60 s."""
    if proc.poll() is None:
        subprocess.run([WINE, "taskkill", "/IM", "calvorin-kivoro.exe"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        subprocess.run([WINE, "taskkill", "/F", "/IM", "calvorin-kivoro.exe"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        proc.kill()
        proc.wait()


def start_once(exe):
    """Milliseconds from the start of `exe` to its first frame, or None when
    it ended or ran past the deadline without drawing one."""
    env = dict(os.environ, KIVORO_LOG="info", KIVORO_LOG_STYLE="never")
    seen = threading.Event()
    at = [None]
    t0 = time.monotonic()
    proc = subprocess.Popen([WINE, exe], cwd=os.path.dirname(exe), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")

    def read():
        for line in proc.stderr:
            if at[0] is None and LINE in line:
                at[0] = time.monotonic()
                seen.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    seen.wait(DEADLINE_S)
    close_program(proc)
    reader.join(10)
    return None if at[0] is None else (at[0] - t0) * 1000.0


def main():
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    floor, program, launcher, rounds, out = sys.argv[1:6]
    kinds = [("floor", floor), ("direct", program), ("installed", launcher)]
    for extra in sys.argv[6:]:
        name, _, exe = extra.partition("=")
        kinds.append((name, exe))
    rounds = int(rounds)
    # One start of each first: Wine's own first loads of its DLLs and the
    # program's shader cache, as every start after the first finds them.
    for _, exe in kinds:
        start_once(exe)
    times = {name: [] for name, _ in kinds}
    failed = {name: 0 for name, _ in kinds}
    for r in range(rounds):
        # The kinds take turns at going first.
        for i in range(len(kinds)):
            name, exe = kinds[(i + r) % len(kinds)]
            t = start_once(exe)
            if t is None:
                failed[name] += 1
            else:
                times[name].append(round(t, 1))
    med = {name: (statistics.median(v) if v else None) for name, v in times.items()}

    def ratio(a, b):
        return None if med[a] is None or not med[b] else med[a] / med[b]

    result = {"rounds": times, "failed": failed, "median_ms": med,
              "ratio_to_floor": {name: ratio(name, "floor") for name in times if name != "floor"},
              "installed_vs_direct": ratio("installed", "direct"),
              "first_frame": "the line \"first frame drawn\" after the first SwapBuffers"}
    with open(out, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1)
    # The medians alone, "NAME MS" a line, for the side-by-side table of scripts/bench.
    with open(os.path.splitext(out)[0] + ".medians", "w", encoding="utf-8") as f:
        f.writelines("%s %.1f\n" % (name, m) for name, m in med.items() if m is not None)
    print("%-16s %10s %10s  %s" % ("start", "median", "x floor", "rounds (ms)"))
    for name, _ in kinds:
        m = med[name]
        x = result["ratio_to_floor"].get(name)
        print("%-16s %10s %10s  %s%s" % (name, "-" if m is None else "%.0f ms" % m,
                                         "" if name == "floor" else ("-" if x is None else "%.2fx" % x),
                                         " ".join("%.0f" % t for t in times[name]),
                                         "  (%d failed)" % failed[name] if failed[name] else ""))
    goal = result["ratio_to_floor"].get("installed")
    print("installed start on Windows under Wine: %s the trivial Win32 + WGL window (goal <= 1.3x: %s)" %
          ("-" if goal is None else "%.2fx" % goal, "met" if goal is not None and goal <= 1.3 else "not met"))
    return 0 if all(v for v in times.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
