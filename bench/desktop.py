#!/usr/bin/env python3
"""Desktop start: exec of `kelp` to a painted window, and the summed PSS of
every process of the program (the UI process and the web view's processes),
medians over the runs. Runs itself under Xvfb with a session bus of its own,
each start with a fresh HOME and XDG folders. Writes (or replaces) the
"Desktop start" section of bench/RESULTS.md.

The floor is the same shell over the same embedded page with no engine behind
it (`kelp-shell-probe --hold`), started in the same rounds, alternating with
`kelp`: kelp / floor is what the program's own start-up costs on this machine.

usage: bench/desktop.py --kelp PATH [--floor PATH] [--runs 5] [--out bench/RESULTS.md]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BEGIN = "<!-- desktop:begin -->"
END = "<!-- desktop:end -->"
TIME_GOAL_S = 1.0
FLOOR_GOAL = 1.15
PSS_GOAL_MIB = 300


def descendants(root):
    """root and every process below it, from /proc."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children.get(p, [])
    return out


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def gdk_root():
    """The display's root window through GDK, or None without the bindings."""
    try:
        import gi
        gi.require_version("Gdk", "3.0")
        from gi.repository import Gdk
    except (ImportError, ValueError):
        return None
    if Gdk.Display.open(os.environ.get("DISPLAY", "")) is None:
        return None
    return Gdk, Gdk.get_default_root_window()


GDK = None


def painted_gdk(gdk):
    """As painted(), read in this process: no program started per look, so
    the look comes about every few ms instead of every few hundred."""
    Gdk, root = gdk
    pix = Gdk.pixbuf_get_from_window(root, 0, 0, 200, 52)
    if pix is None:
        return False
    data, stride, n = pix.get_pixels(), pix.get_rowstride(), pix.get_n_channels()
    brightest = max(data[y * stride + x * n] for y in range(52) for x in range(200))
    at = 40 * stride + 100 * n
    return brightest / 255 > 0.8 and bytes(data[at:at + 3]) == b"\x0b\x0b\x0d"


def painted(shot):
    """The header's text shows bright on the dark page."""
    if GDK:
        return painted_gdk(GDK)
    if subprocess.run(["import", "-window", "root", "-crop", "200x52+0+0", shot],
                      stderr=subprocess.DEVNULL).returncode != 0:
        return False
    r = subprocess.run(["convert", shot, "-format", "%[fx:maxima.r] %[hex:p{100,40}]", "info:"],
                       stdout=subprocess.PIPE, text=True)
    parts = r.stdout.split()
    return len(parts) == 2 and float(parts[0]) > 0.8 and parts[1].upper().startswith("0B0B0D")


def one_start(command, work):
    home = tempfile.mkdtemp(dir=work)
    env = dict(os.environ)
    for k, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                   ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run")):
        env[k] = os.path.join(home, sub)
        os.makedirs(env[k], mode=0o700, exist_ok=True)
    shot = os.path.join(home, "shot.png")
    t0 = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    paint = None
    while time.monotonic() - t0 < 30:
        if painted(shot):
            paint = time.monotonic() - t0
            break
    time.sleep(3)  # let the web view's processes settle before reading memory
    procs = descendants(proc.pid)
    per = {}
    for p in procs:
        per[comm(p)] = per.get(comm(p), 0) + pss_kib(p)
    proc.kill()
    proc.wait()
    for p in procs:
        try:
            os.kill(p, 9)
        except OSError:
            pass
    shutil.rmtree(home, ignore_errors=True)
    return paint, sum(per.values()) / 1024, {k: v / 1024 for k, v in per.items()}


def fmt_runs(values, form):
    return " ".join(form.format(v) if v is not None else "none" for v in values)


def section(shown, floor_shown, runs, results, floors, shot_period, load):
    paints = [p for p, _, _ in results if p is not None]
    psss = [m for _, m, _ in results]
    t = statistics.median(paints) if paints else None
    m = statistics.median(psss)
    names = sorted({k for _, _, per in results for k in per})
    per_median = {k: statistics.median([per.get(k, 0) for _, _, per in results]) for k in names}
    floor_cmd = f" --floor {floor_shown}" if floor_shown else ""
    lines = [BEGIN, "## Desktop start", "",
             f"`bench/desktop.py --kelp {shown}{floor_cmd} --runs {runs}`: exec of `kelp` to the first screenshot that shows "
             "the page's text on #0b0b0d, and the summed PSS of every process of the program 3 s later; "
             "each start with a fresh HOME and XDG folders, under `xvfb-run` and `dbus-run-session` with "
             "`WEBKIT_DISABLE_DMABUF_RENDERER=1` (WebKit paints nothing under Xvfb otherwise). "
             f"Screenshots are polled, one about every {shot_period * 1000:.0f} ms: the paint time is late by up to that. "
             + ("The floor is the same shell showing the same embedded page with no engine "
                f"(`{floor_shown} --hold`), started in the same rounds, each round kelp first. " if floor_shown else "")
             + f"Load average at start {load[0]}, at end {load[1]} on {os.cpu_count()} logical cores "
             "(a loaded machine stretches the start-up time, hardly the memory).",
             "",
             "| measure | goal | median | every run | |", "|---|---|---|---|---|",
             f"| exec to painted window | ≤ {TIME_GOAL_S:.1f} s | {t:.2f} s | "
             + fmt_runs([p for p, _, _ in results], "{:.2f}")
             + f" | {'met' if t is not None and t <= TIME_GOAL_S else '**missed**'} |"
             if t is not None else f"| exec to painted window | ≤ {TIME_GOAL_S:.1f} s | never painted | | **missed** |"]
    if floors:
        floor_paints = [p for p, _, _ in floors]
        known = [p for p in floor_paints if p is not None]
        f = statistics.median(known) if known else None
        rounds = [k / fl if k is not None and fl else None for (k, _, _), fl in zip(results, floor_paints)]
        ratio = t / f if t is not None and f else None
        lines.append(f"| floor: the shell and page alone, exec to painted window | | "
                     + (f"{f:.2f} s" if f is not None else "never painted") + " | "
                     + fmt_runs(floor_paints, "{:.2f}") + " | |")
        lines.append(f"| kelp / floor (medians; each round's after) | ≤ {FLOOR_GOAL:.2f}× | "
                     + (f"{ratio:.2f}×" if ratio is not None else "none") + " | " + fmt_runs(rounds, "{:.2f}")
                     + f" | {'met' if ratio is not None and ratio <= FLOOR_GOAL else '**missed**'} |")
    lines += [f"| PSS, all processes | ≤ {PSS_GOAL_MIB} MiB | {m:.0f} MiB | "
              + " ".join(f"{x:.0f}" for x in psss)
              + f" | {'met' if m <= PSS_GOAL_MIB else '**missed**'} |"]
    if floors:
        lines.append(f"| floor: PSS, all processes | | {statistics.median([x for _, x, _ in floors]):.0f} MiB | "
                     + " ".join(f"{x:.0f}" for _, x, _ in floors) + " | |")
    lines += ["",
              "PSS by process (median MiB): " + ", ".join(f"{k} {v:.0f}" for k, v in per_median.items()) + ".",
              "", END]
    return "\n".join(lines)


def write(out, text):
    old = open(out).read() if os.path.exists(out) else "# Kelp benchmarks\n"
    if BEGIN in old and END in old:
        new = old[:old.index(BEGIN)] + text + old[old.index(END) + len(END):]
    else:
        new = old.rstrip() + "\n\n" + text + "\n"
    with open(out, "w") as f:
        f.write(new)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--kelp", required=True)
    ap.add_argument("--floor", help="kelp-shell-probe (default: the one in the same build folder, when built)")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--out", default=os.path.join(HERE, "RESULTS.md"))
    args = ap.parse_args()
    kelp = os.path.abspath(args.kelp)
    floor = args.floor
    if floor is None:
        # build/<name>/src/app/kelp beside build/<name>/tools/kelp-shell-probe
        cand = os.path.join(os.path.dirname(kelp), "..", "..", "tools", "kelp-shell-probe")
        floor = cand if os.access(cand, os.X_OK) else None
    floor = os.path.abspath(floor) if floor else None
    if not os.environ.get("KELP_DESKTOP_BENCH_INNER"):
        env = dict(os.environ, KELP_DESKTOP_BENCH_INNER="1", WEBKIT_DISABLE_DMABUF_RENDERER="1")
        # The system's python has the GObject bindings (a python earlier on PATH may not).
        python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
        sys.exit(subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1400x900x24", "dbus-run-session", "--",
                                 python, os.path.abspath(__file__), "--kelp", kelp,
                                 "--runs", str(args.runs), "--out", os.path.abspath(args.out)]
                                + (["--floor", floor] if floor else []), env=env).returncode)
    global GDK
    GDK = gdk_root()
    work = tempfile.mkdtemp(prefix="kelp-desktop-bench-")
    try:
        load_start = " ".join(open("/proc/loadavg").read().split()[:3])
        t0 = time.monotonic()
        painted(os.path.join(work, "probe.png"))
        shot_period = time.monotonic() - t0
        floor_cmd = [floor, "--hold"] if floor else None
        one_start([kelp], work)  # warm the page cache; not counted
        if floor_cmd:
            one_start(floor_cmd, work)
        results, floors = [], []
        for r in range(args.runs):
            for name, command, out in (("kelp", [kelp], results), ("floor", floor_cmd, floors)):
                if command is None:
                    continue
                paint, pss, per = one_start(command, work)
                print(f"start {r + 1}/{args.runs} {name}: painted {paint if paint is None else round(paint, 3)} s, "
                      f"PSS {pss:.0f} MiB {({k: round(v) for k, v in per.items()})}", flush=True)
                out.append((paint, pss, per))

        def shown_path(path):
            root = os.path.dirname(HERE)
            return os.path.relpath(path, root) if path and path.startswith(root) else path

        load_end = " ".join(open("/proc/loadavg").read().split()[:3])
        write(args.out, section(shown_path(kelp), shown_path(floor), args.runs, results, floors, shot_period,
                                (load_start, load_end)))
        print(f"wrote {args.out}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
