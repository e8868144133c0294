#!/usr/bin/env python3
"""Measures kelp-fetch beside aria2c and curl and writes bench/RESULTS.md.

Every case runs the tools it compares in the same rounds, in an order that
rotates from round to round, so that a machine that slows down mid-run slows
every tool alike. Numbers are medians over the rounds; ratios are taken
between medians. A run whose file does not match the source byte for byte (a
full comparison in the first round, sampled blocks after) counts as failed.

Cases (see RESULTS.md for what each target means):
  loopback   nginx over plain HTTP on 127.0.0.1, tmpfs to tmpfs, beside a dd of
             the same size into the same folder (the sink ceiling); CPU and
             peak RSS come from the same runs; kelp-fetch with 64 connections too
  tls        the same over HTTPS (TLS 1.3 only), the test CA given to all three
  aggregate  network namespaces joined by veth links shaped with tc tbf
             (100+100 and 100+50+20 Mbit/s); aria2c --multiple-interface, curl
             on the fastest link
  slowtail   a pacing range server where one connection of many crawls at 1%
  latency    a wire of 200 +- 28 ms round trip at 500 Mbit/s between two
             namespaces (VDE switches and wirefilter); time and connections
             opened, beside aria2c
  small      a 10 KiB file over the same wire: the connections each tool opened
  memory     peak RSS of kelp-fetch with 16 and 64 connections open (a pacing
             server, so that each added connection brings more speed)
  memory16   16 downloads of 64 MiB at once from nginx on 127.0.0.1 onto a
             slow disk (bench/slow_disk.c: every pwrite takes 8 ms more), 64
             connections: kelp-fetch's peak RSS
  memory200  200 queued items of mixed sizes from nginx on 127.0.0.1, 16 at
             once, 64 connections: kelp-fetch's peak RSS, its RSS when the
             last item ended, and its idle RSS on the same list; the same
             onto the slow disk; the program on the slow disk
  limits     global limits of 1, 10, 100 MiB/s and a per-network limit of
             10 MiB/s; the 10-second average of bytes written

Needs root (namespaces, tc), the tools bench/setup installs, and a tmpfs for
--work (default: a folder in /dev/shm). Standard library only.
"""

import argparse
import atexit
import json
import os
import platform
import random
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
KiB = 1 << 10
MiB = 1 << 20
# How long after the last download the program's memory is read: past its
# quiet spell of 5 s, after which it gives free memory back.
APP_SETTLE_S = 10.0
GiB = 1 << 30
FILE = "file.bin"
SMALL_SIZE = 10 * KiB  # the small case's file

# ----------------------------------------------------------------------------
# Cleanup: everything started or made is undone on exit, also on a signal.

_cleanups = []


def on_exit(fn):
    _cleanups.append(fn)
    return fn


def _run_cleanups():
    while _cleanups:
        fn = _cleanups.pop()
        try:
            fn()
        except Exception as e:  # keep undoing the rest
            print(f"cleanup: {e}", file=sys.stderr)


atexit.register(_run_cleanups)


def _on_signal(signum, _frame):
    raise SystemExit(128 + signum)


for _s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(_s, _on_signal)


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def sh(argv, check=True, capture=True):
    r = subprocess.run(argv, stdout=subprocess.PIPE if capture else None, stderr=subprocess.STDOUT if capture else None,
                       text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{shlex.join(argv)} failed ({r.returncode}): {r.stdout}")
    return r.stdout if capture else ""


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for_port(host, port, netns=None, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if netns:
            ok = subprocess.run(["ip", "netns", "exec", netns, sys.executable, "-c",
                                 f"import socket; socket.create_connection(('{host}', {port}), 1).close()"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        else:
            try:
                socket.create_connection((host, port), 1).close()
                ok = True
            except OSError:
                ok = False
        if ok:
            return
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {host}:{port} after {seconds} s")


# ----------------------------------------------------------------------------
# Measured runs


@dataclass
class Run:
    tool: str
    argv: list
    wall: float = 0.0
    user: float = 0.0
    sys: float = 0.0
    maxrss_kib: int = 0
    rc: int = -1
    ok: bool = False
    why: str = ""
    stdout: str = ""
    stderr: str = ""
    samples: list = field(default_factory=list)  # (seconds since start, wchar)
    extra: dict = field(default_factory=dict)

    @property
    def cpu(self):
        return self.user + self.sys


def read_status(pid):
    """VmRSS, RssAnon and RssFile (KiB) of /proc/PID/status."""
    try:
        with open(f"/proc/{pid}/status") as f:
            return {k: int(v.split()[0]) for k, _, v in (line.partition(":") for line in f)
                    if k in ("VmRSS", "RssAnon", "RssFile")}
    except OSError:
        return None


def write_queue_state(st, dst, urls, status="paused"):
    """A state folder whose list holds one item per link, each named by its
    link's last part, with the settings of the queue cases: 16 at once, 64
    connections per network. kelp-fetch gets the settings on its command
    line too; the program takes them from here."""
    os.makedirs(st, mode=0o700, exist_ok=True)
    items = [dict(id=i + 1, urls=[u], dir=dst, status=status, added_at=1, shown_name=u.rsplit("/", 1)[-1])
             for i, u in enumerate(urls)]
    settings = {"download_dir": dst, "max_concurrent": 16, "connections_per_network": 64,
                "networks": {"mode": "system"}}
    with open(os.path.join(st, "downloads.json"), "w") as f:
        json.dump({"settings": settings, "next_id": len(items) + 1, "items": items}, f)


def queue_argv(kelp, st, dst, timeout=900):
    return [kelp, "--state", st, "--dir", dst, "--max-concurrent", "16", "--connections", "64",
            "--networks", "system", "--resume", "--timeout", str(timeout)]


def queue_check(run, lines, sizes):
    """Fails the run unless every item completed with its size on disk;
    `sizes` in the order of the items' ids."""
    done = [x for x in lines if x.get("status") == "completed"]
    if run.ok and len(done) != len(sizes):
        run.ok, run.why = False, f"{len(done)} of {len(sizes)} items completed"
    if run.ok:
        for x, size in zip(sorted(lines, key=lambda x: x["id"]), sizes):
            if x.get("size") != size or os.path.getsize(x["path"]) != size:
                run.ok, run.why = False, f"item {x['id']}: size {x.get('size')}, expected {size}"
                break


def m200_all_completed(state):
    try:
        with open(os.path.join(state, "downloads.json")) as f:
            items = json.load(f)["items"]
    except (OSError, ValueError, KeyError):
        return False
    return bool(items) and all(i.get("status") == "completed" for i in items)


def read_wchar(pid):
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def child_pid(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = f.read().split()
        return int(kids[0]) if kids else None
    except OSError:
        return None


def measure(tool, argv, logdir, timeout, netns=None, sample_io=False, sample_rss=False, env=None):
    """Runs argv (inside netns when given) under GNU time and returns its wall
    time (ours) and its rusage (time's report of the tool it forked). The
    wrapper matters for the peak RSS: a process forked from this Python one
    carries Python's resident size into its ru_maxrss across exec, while one
    forked from the small `time` does not."""
    os.makedirs(logdir, exist_ok=True)
    usage_path = os.path.join(logdir, f"{tool}.rusage")
    full = (["ip", "netns", "exec", netns] if netns else []) + \
        ["/usr/bin/time", "-f", "%e %U %S %M", "-o", usage_path] + argv
    run = Run(tool=tool, argv=(["ip", "netns", "exec", netns] if netns else []) + argv)
    out_path = os.path.join(logdir, f"{tool}.out")
    err_path = os.path.join(logdir, f"{tool}.err")
    with open(out_path, "w") as out, open(err_path, "w") as err:
        start = time.monotonic()
        p = subprocess.Popen(full, stdout=out, stderr=err, stdin=subprocess.DEVNULL, start_new_session=True,
                             env=dict(os.environ, **env) if env else None)
        timed_out = threading.Event()

        def kill():
            timed_out.set()
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

        watchdog = threading.Timer(timeout, kill)
        watchdog.start()
        done = threading.Event()
        sampler = None
        if sample_io or sample_rss:
            # (seconds, wchar) every 0.1 s, or (seconds, VmRSS KiB) every 0.05 s.
            read, every = ((lambda pid: (read_status(pid) or {}).get("VmRSS")), 0.05) if sample_rss else (read_wchar, 0.1)

            def sample():
                pid = None
                while not done.is_set():
                    pid = pid or child_pid(p.pid)
                    w = read(pid) if pid else None
                    if w is not None:
                        run.samples.append((time.monotonic() - start, w))
                    done.wait(every)

            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
        p.wait()
        run.wall = time.monotonic() - start
        done.set()
        watchdog.cancel()
        if sampler:
            sampler.join()
    run.rc = p.returncode
    try:
        with open(usage_path) as f:
            last = f.read().strip().splitlines()[-1].split()
        run.user, run.sys, run.maxrss_kib = float(last[1]), float(last[2]), int(last[3])
    except (OSError, IndexError, ValueError):
        pass
    with open(out_path) as f:
        run.stdout = f.read()
    with open(err_path) as f:
        run.stderr = f.read()
    if timed_out.is_set():
        run.why = f"timed out after {timeout} s"
    elif run.rc != 0:
        tail = (run.stderr.strip() or run.stdout.strip()).splitlines()[-3:]
        run.why = f"exit {run.rc}: " + " | ".join(tail)
    else:
        run.ok = True
    return run


def files_match(path, source, full):
    """Size, then either every byte (cmp) or the first, the last and 64
    random 64 KiB blocks."""
    try:
        size = os.path.getsize(path)
    except OSError:
        return "no output file"
    want = os.path.getsize(source)
    if size != want:
        return f"size {size}, expected {want}"
    if full:
        r = subprocess.run(["cmp", path, source], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return None if r.returncode == 0 else f"content differs: {r.stdout.strip()}"
    block = 64 * 1024
    rnd = random.Random(size)
    offsets = [0, max(0, size - block)] + [rnd.randrange(0, max(1, size - block)) for _ in range(64)]
    with open(path, "rb") as a, open(source, "rb") as b:
        for off in offsets:
            a.seek(off)
            b.seek(off)
            if a.read(block) != b.read(block):
                return f"content differs near byte {off}"
    return None


def empty_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


# ----------------------------------------------------------------------------
# Tools


class Tools:
    def __init__(self, kelp, ca=None):
        self.kelp = kelp
        self.ca = ca

    def kelp_cmd(self, url, dst, state, connections=16, networks="system", extra=()):
        argv = [self.kelp, "--state", state, "--dir", dst, "--connections", str(connections),
                "--networks", networks]
        if self.ca and url.startswith("https:"):
            argv += ["--ca-file", self.ca]
        return argv + list(extra) + [url]

    def aria2c_cmd(self, url, dst, extra=()):
        argv = ["aria2c", "-x16", "-s16", "-k1M", "--file-allocation=falloc", "-d", dst, "-o", FILE,
                "--allow-overwrite=true", "--auto-file-renaming=false", "--summary-interval=0",
                "--console-log-level=warn"]
        if self.ca and url.startswith("https:"):
            argv.append(f"--ca-certificate={self.ca}")
        return argv + list(extra) + [url]

    def curl_cmd(self, url, dst, extra=()):
        argv = ["curl", "-sS", "--fail", "-o", os.path.join(dst, FILE)]
        if self.ca and url.startswith("https:"):
            argv += ["--cacert", self.ca]
        return argv + list(extra) + [url]


def kelp_result(run):
    for line in run.stdout.splitlines():
        line = line.strip()
        if line.startswith("{"):
            try:
                return json.loads(line)
            except ValueError:
                pass
    return None


# ----------------------------------------------------------------------------
# Servers


class Nginx:
    """nginx serving `root` on the given listens; its files stay in `dir`."""

    def __init__(self, dir, root, listens, cert=None, key=None, netns=None, workers="auto"):
        self.dir = dir
        os.makedirs(os.path.join(dir, "tmp"), exist_ok=True)
        ssl_lines = ""
        if cert:
            ssl_lines = (f"    ssl_certificate {cert};\n    ssl_certificate_key {key};\n"
                         "    ssl_protocols TLSv1.3;\n")
        listen_lines = "".join(f"    listen {l};\n" for l in listens)
        conf = f"""daemon off;
user root;
worker_processes {workers};
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  keepalive_timeout 120s;
  client_body_temp_path {dir}/tmp/body;
  proxy_temp_path {dir}/tmp/proxy;
  fastcgi_temp_path {dir}/tmp/fastcgi;
  uwsgi_temp_path {dir}/tmp/uwsgi;
  scgi_temp_path {dir}/tmp/scgi;
  server {{
{listen_lines}{ssl_lines}    root {root};
    location / {{ }}
  }}
}}
"""
        self.conf = os.path.join(dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        base = (["ip", "netns", "exec", netns] if netns else []) + ["nginx", "-p", dir, "-c", self.conf, "-e",
                                                                   os.path.join(dir, "error.log")]
        sh(base + ["-t"])
        self.proc = subprocess.Popen(base, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        on_exit(self.stop)
        for l in listens:
            hostport = l.split()[0]
            host, _, port = hostport.rpartition(":")
            wait_for_port(host, int(port), netns=netns)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class RangeServer:
    """bench/range_server.py, started afresh for each run: it numbers the
    connections it accepts, and the slow one must be the Nth of that run."""

    def __init__(self, dir, root, rate, slow_conn=0, slow_rate=0):
        self.dir, self.root, self.rate, self.slow_conn, self.slow_rate = dir, root, rate, slow_conn, slow_rate
        self.proc = None
        self.port = None
        os.makedirs(dir, exist_ok=True)

    def start(self, logname):
        port_file = os.path.join(self.dir, "port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        self.log_path = os.path.join(self.dir, logname)
        self.log = open(self.log_path, "w")
        argv = [sys.executable, os.path.join(HERE, "range_server.py"), "--root", self.root, "--port-file", port_file,
                "--rate", str(self.rate)]
        if self.slow_conn:
            argv += ["--slow-conn", str(self.slow_conn), "--slow-rate", str(self.slow_rate)]
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=self.log, start_new_session=True)
        on_exit(self.stop)
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("range_server.py did not start: " + open(self.log_path).read())
            time.sleep(0.02)
        self.port = int(open(port_file).read())
        return f"http://127.0.0.1:{self.port}/tail/{FILE}"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log.close()
        self.proc = None

    def connections(self):
        """(number, rate, bytes sent, seconds open) of each closed connection of the last run."""
        conns = []
        with open(self.log_path) as f:
            for line in f:
                m = re.match(r"conn (\d+) rate (\d+) sent (\d+) open ([\d.]+)", line)
                if m:
                    conns.append((int(m[1]), int(m[2]), int(m[3]), float(m[4])))
        return sorted(conns)


def make_ca(dir, ips):
    os.makedirs(dir, exist_ok=True)
    d = lambda n: os.path.join(dir, n)
    alt = ", ".join(["DNS:localhost"] + [f"IP:{ip}" for ip in ips])
    with open(d("server.ext"), "w") as f:
        f.write("basicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                f"extendedKeyUsage = serverAuth\nsubjectAltName = {alt}\n")
    sh(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        d("ca.key"), "-out", d("ca.pem"), "-days", "2", "-subj", "/CN=Kelp Bench CA", "-addext",
        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    sh(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        d("server.key"), "-out", d("server.csr"), "-subj", "/CN=localhost"])
    sh(["openssl", "x509", "-req", "-in", d("server.csr"), "-CA", d("ca.pem"), "-CAkey", d("ca.key"),
        "-CAcreateserial", "-out", d("server.pem"), "-days", "2", "-extfile", d("server.ext")])
    return d("ca.pem"), d("server.pem"), d("server.key")


# ----------------------------------------------------------------------------
# Network namespaces


# The speed limits are averaged over this window of each run (seconds from
# its start); a file lasts LIMIT_SPAN seconds at its limit.
LIMIT_WINDOW = (2.0, 12.0)
LIMIT_SPAN = 14.0

NS_PREFIX = "kelpbench-"
SERVER_IP = "10.79.0.1"


def remove_stale_namespaces():
    """Namespaces of bench runs that no longer run (a crash, a kill -9)."""
    try:
        names = os.listdir("/run/netns")
    except OSError:
        return
    for name in names:
        m = re.match(re.escape(NS_PREFIX) + r"(\d+)-", name)
        if not m:
            continue
        pid = int(m[1])
        try:
            os.kill(pid, 0)
            alive = True
        except ProcessLookupError:
            alive = False
        except PermissionError:
            alive = True
        if not alive:
            sh(["ip", "netns", "del", name], check=False)


class Lab:
    """A client namespace with one uplink per rate (up0, up1, ...), each a veth
    to a server namespace that serves on 10.79.0.1 from its loopback.

      client                        server
      upI 10.(71+I).0.2/24   --     sI 10.(71+I).0.1/24, shaped to rate I on egress

    The client has a default route over each uplink (the first preferred) and
    a rule per uplink address, so that a socket bound to an address leaves by
    its own link (aria2c binds addresses, Kelp binds devices and addresses).
    Rates are Mbit/s; None leaves the link unshaped."""

    def __init__(self, tag, rates):
        self.client = f"{NS_PREFIX}{os.getpid()}-{tag}-c"
        self.server = f"{NS_PREFIX}{os.getpid()}-{tag}-s"
        self.rates = rates
        self.made = []
        on_exit(self.remove)
        for ns in (self.client, self.server):
            sh(["ip", "netns", "add", ns])
            self.made.append(ns)
            sh(["ip", "-n", ns, "link", "set", "lo", "up"])
        sh(["ip", "-n", self.server, "addr", "add", f"{SERVER_IP}/32", "dev", "lo"])
        for i, rate in enumerate(rates):
            up, s, net = f"up{i}", f"s{i}", f"10.{71 + i}.0"
            sh(["ip", "-n", self.client, "link", "add", "name", up, "type", "veth", "peer", "name", s, "netns",
                self.server])
            sh(["ip", "-n", self.client, "addr", "add", f"{net}.2/24", "dev", up])
            sh(["ip", "-n", self.server, "addr", "add", f"{net}.1/24", "dev", s])
            sh(["ip", "-n", self.client, "link", "set", up, "up"])
            sh(["ip", "-n", self.server, "link", "set", s, "up"])
            sh(["ip", "-n", self.client, "route", "add", "default", "via", f"{net}.1", "dev", up, "metric",
                str(100 + i)])
            sh(["ip", "-n", self.client, "route", "add", "default", "via", f"{net}.1", "dev", up, "table",
                str(100 + i)])
            sh(["ip", "-n", self.client, "rule", "add", "from", f"{net}.2", "table", str(100 + i)])
            if rate:
                # A burst under 256 KiB drops the 64 KiB segments that offload makes.
                sh(["tc", "-n", self.server, "qdisc", "replace", "dev", s, "root", "tbf", "rate", f"{rate}mbit",
                    "burst", "256kb", "latency", "100ms"])
        for i in range(len(rates)):
            self.wait_up(self.client, f"up{i}")
            self.wait_up(self.server, f"s{i}")

    @staticmethod
    def wait_up(ns, dev):
        # The kernel sets the operational state asynchronously (link watch).
        deadline = time.monotonic() + 10
        while " state UP " not in sh(["ip", "-n", ns, "-o", "link", "show", "dev", dev]):
            if time.monotonic() > deadline:
                raise RuntimeError(f"{dev} in {ns} did not come up")
            time.sleep(0.1)

    def remove(self):
        for ns in reversed(self.made):
            sh(["ip", "netns", "del", ns], check=False)
        self.made = []

    def tc_commands(self):
        return [f"tc -n SERVER qdisc replace dev s{i} root tbf rate {r}mbit burst 256kb latency 100ms"
                for i, r in enumerate(self.rates) if r]


class DelayLab:
    """A client and a server namespace joined by a wire with a round trip and
    a rate: the kernel has no netem, so each side has a tap on a vde_switch of
    its own and a wirefilter between the two switches delays every frame by
    DELAY ± JITTER ms (uniform, in order) each way and paces it to the rate.

      client tapc 10.78.0.2/24  --  vde_switch = wirefilter = vde_switch  --  server taps 10.78.0.1/24

    Connections opened are counted by the server's TCP passive opens (nstat),
    whichever tool and server run."""

    CLIENT_IP, SERVER_IP = "10.78.0.2", "10.78.0.1"

    def __init__(self, tag, dir, mbit, delay_ms, jitter_ms):
        self.client = f"{NS_PREFIX}{os.getpid()}-{tag}-c"
        self.server = f"{NS_PREFIX}{os.getpid()}-{tag}-s"
        self.dir = dir
        self.made = []
        self.pid_files = []
        on_exit(self.remove)
        os.makedirs(dir, exist_ok=True)
        for ns in (self.client, self.server):
            sh(["ip", "netns", "add", ns])
            self.made.append(ns)
            sh(["ip", "-n", ns, "link", "set", "lo", "up"])
        self.wire = ["wirefilter", "-v", f"{dir}/swc:{dir}/sws", "-d", f"{delay_ms}+{jitter_ms}U", "-b",
                     str(int(mbit * 1e6 / 8))]
        for ns, sw, tap, ip in ((self.client, "swc", "tapc", self.CLIENT_IP),
                                (self.server, "sws", "taps", self.SERVER_IP)):
            # The switch makes its tap in the namespace it runs in. In the
            # foreground it would read commands from its standard input and
            # end at its end: it runs as a daemon, known by its pid file.
            sh(["ip", "netns", "exec", ns, "vde_switch", "-s", f"{dir}/{sw}", "-t", tap, "-d", "-p",
                f"{dir}/{sw}.pid"])
            self.pid_files.append(f"{dir}/{sw}.pid")
            deadline = time.monotonic() + 10
            while tap not in sh(["ip", "-n", ns, "-o", "link", "show"]):
                if time.monotonic() > deadline:
                    raise RuntimeError(f"vde_switch made no {tap} in {ns}")
                time.sleep(0.05)
            sh(["ip", "-n", ns, "addr", "add", f"{ip}/24", "dev", tap])
            sh(["ip", "-n", ns, "link", "set", tap, "up"])
        sh(self.wire + ["--daemon", "--pidfile", f"{dir}/wire.pid"])
        self.pid_files.append(f"{dir}/wire.pid")
        # The first frames also resolve the peer's address; the bench measures from then on.
        deadline = time.monotonic() + 10
        while subprocess.run(["ip", "netns", "exec", self.client, sys.executable, "-c",
                              f"import socket; socket.create_connection(('{self.SERVER_IP}', 9), 1)"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            # A refused connection (nothing listens on 9) also shows the wire works.
            if "REACHABLE" in sh(["ip", "-n", self.client, "neigh", "show", self.SERVER_IP], check=False) or \
                    time.monotonic() > deadline:
                break
            time.sleep(0.2)

    def counted(self, make_argv, timeout):
        """A round's plan for rounds(): the tool runs in the client namespace and
        its run records the connections the server accepted meanwhile."""
        def make(dst, st):
            before = self.passive_opens()
            return dict(argv=make_argv(dst, st), netns=self.client, timeout=timeout, sample_io=True,
                        after=lambda run: run.extra.update(opened=self.passive_opens() - before))
        return make

    def passive_opens(self):
        out = sh(["ip", "netns", "exec", self.server, "nstat", "-az", "TcpPassiveOpens"], check=False)
        m = re.search(r"TcpPassiveOpens\s+(\d+)", out)
        return int(m[1]) if m else 0

    def remove(self):
        for path in reversed(self.pid_files):
            try:
                os.kill(int(open(path).read().split()[0]), signal.SIGTERM)
            except (OSError, ValueError, IndexError):
                pass
        self.pid_files = []
        for ns in reversed(self.made):
            sh(["ip", "netns", "del", ns], check=False)
        self.made = []


# ----------------------------------------------------------------------------
# Statistics and formatting


def median(xs):
    return statistics.median(xs) if xs else None


def fmt(x, nd=2, unit=""):
    if x is None:
        return "n/a"
    return f"{x:.{nd}f}{unit}"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def verdict(value, target, higher_is_better=True):
    if value is None:
        return "not measured"
    ok = value >= target if higher_is_better else value <= target
    return "met" if ok else "**missed**"


class Bench:
    def __init__(self, args):
        self.args = args
        self.kelp = args.kelp
        self.work = args.work
        self.sections = []   # markdown sections, in order
        self.profiles = []   # markdown, after the sections
        self.syscalls = []   # markdown, after the profiles
        self.summary = []    # (case, target, measured, verdict)
        self.raw = {}        # everything, for results.json
        self.made_sources = []  # removed after each case, to keep the tmpfs small
        self.logs = os.path.join(self.work, "logs")
        os.makedirs(self.logs, exist_ok=True)

    # -- helpers

    def have_kelp(self):
        return self.kelp is not None

    def slow_disk(self):
        """The environment that makes every pwrite() of a process take
        --slow-disk-ms more (bench/slow_disk.c, built here once)."""
        so = os.path.join(self.work, "slow_disk.so")
        if not os.path.exists(so):
            sh(["cc", "-shared", "-fPIC", "-O2", "-o", so, os.path.join(HERE, "slow_disk.c"), "-ldl"])
        return {"LD_PRELOAD": so, "KELP_BENCH_PWRITE_MS": f"{self.args.slow_disk_ms:g}"}

    def slow_disk_note(self):
        return " ".join(f"{k}={v}" for k, v in self.slow_disk().items())

    def peak_target(self, runs, target, limit=160):
        """The runs that succeeded, their median peak RSS (MiB) and median wall
        time; the target goes into the summary, held to the highest peak."""
        ok = [run for run in runs if run.ok]
        peak = median([run.maxrss_kib / 1024 for run in ok])
        peak_max = max([run.maxrss_kib / 1024 for run in ok], default=None)
        self.summary.append(("4 memory", target, f"{fmt(peak, 1, ' MiB')} (max {fmt(peak_max, 1)})",
                             verdict(peak_max, limit, higher_is_better=False)))
        return ok, peak, median([run.wall for run in ok])

    def before_cmds(self, url, ca, timeout):
        """An older kelp-fetch in the same rounds, with the same 16 connections."""
        if not self.args.kelp_before:
            return []
        tools = Tools(self.args.kelp_before, ca)
        return [("kelp-before", lambda dst, st: dict(argv=tools.kelp_cmd(url, dst, st, 16), timeout=timeout))]

    def source(self, tag, size):
        """A random file of `size` bytes at work/src/TAG/file.bin (served as
        /TAG/file.bin, so that every tool names its output file.bin); all are
        copies of the start of one generated file."""
        src_dir = os.path.join(self.work, "src")
        os.makedirs(os.path.join(src_dir, tag), mode=0o755, exist_ok=True)
        os.chmod(src_dir, 0o755)
        os.chmod(os.path.join(src_dir, tag), 0o755)
        path = os.path.join(src_dir, tag, FILE)
        if os.path.exists(path) and os.path.getsize(path) == size:
            return path
        big = os.path.join(self.work, "random.bin")
        if not os.path.exists(big) or os.path.getsize(big) < size:
            # Written beside and renamed: sources may be hard links to the old one.
            want = max(size, self.args.random_size)
            log(f"generating {want / MiB:.0f} MiB of random data")
            with open(big + ".new", "wb") as f:
                left = want
                while left:
                    n = min(left, 4 * MiB)
                    f.write(os.urandom(n))
                    left -= n
            os.chmod(big + ".new", 0o644)
            os.replace(big + ".new", big)
        if os.path.lexists(path):
            os.unlink(path)
        self.made_sources.append(path)
        if os.path.getsize(big) == size:
            os.link(big, path)
            return path
        with open(big, "rb") as fin, open(path, "wb") as fout:
            left = size
            while left:
                n = os.copy_file_range(fin.fileno(), fout.fileno(), left)
                if n <= 0:
                    raise RuntimeError("copy_file_range made no progress")
                left -= n
        os.chmod(path, 0o644)
        return path

    def rounds(self, case, commands, runs, source, verify_first=True):
        """commands: list of (tool, make) where make(dst, state) -> dict(argv=..., netns=..., timeout=...,
        before=..., after=...). Runs every command once per round, rotating the order."""
        results = {tool: [] for tool, _ in commands}
        dst_root = os.path.join(self.work, "dst")
        for r in range(runs):
            k = r % len(commands)
            order = commands[k:] + commands[:k]
            for tool, make in order:
                dst = os.path.join(dst_root, tool)
                state = os.path.join(self.work, "state", tool)
                empty_dir(dst)
                shutil.rmtree(state, ignore_errors=True)
                plan = make(dst, state)
                if plan is None:
                    continue
                if plan.get("before"):
                    plan["before"]()
                run = measure(tool, plan["argv"], os.path.join(self.logs, case, f"r{r}"), plan.get("timeout", 300),
                              netns=plan.get("netns"), sample_io=plan.get("sample_io", False))
                if plan.get("after"):
                    plan["after"](run)
                if run.ok and plan.get("check", True):
                    bad = files_match(os.path.join(dst, FILE), source, full=(r == 0 and verify_first))
                    if bad:
                        run.ok, run.why = False, bad
                if tool.startswith("kelp"):
                    run.extra["json"] = kelp_result(run)
                log(f"{case} round {r + 1}/{runs} {tool}: {run.wall:.2f} s"
                    + ("" if run.ok else f" FAILED: {run.why}"))
                results[tool].append(run)
                shutil.rmtree(dst, ignore_errors=True)
                shutil.rmtree(state, ignore_errors=True)
        self.raw[case] = {t: [run_record(x) for x in rs] for t, rs in results.items()}
        return results

    # -- desktop: exec to a painted window, and the program's memory

    def case_desktop(self):
        app = self.args.kelp_app
        if app is None or not os.access(app, os.X_OK):
            log("desktop: no kelp built; skipped")
            return
        subprocess.run([sys.executable, os.path.join(HERE, "desktop.py"), "--kelp", app, "--runs",
                        str(self.args.runs), "--out", self.args.out], check=True)

    # -- case 1, 3, 4: loopback plain HTTP

    def case_loopback(self):
        size = int(self.args.size_gib * GiB)
        src = self.source("loop", size)
        src_root = os.path.join(self.work, "src")
        d = os.path.join(self.work, "nginx-plain")
        port = free_port()
        nginx = Nginx(d, src_root, [f"127.0.0.1:{port}"])
        url = f"http://127.0.0.1:{port}/loop/{FILE}"
        tools = Tools(self.kelp)
        mib = size // MiB
        timeout = 300
        cmds = [
            ("dd", lambda dst, st: dict(argv=["dd", "if=/dev/zero", f"of={os.path.join(dst, FILE)}", "bs=1M",
                                               f"count={mib}", "status=none"], check=False, timeout=timeout)),
            ("curl", lambda dst, st: dict(argv=tools.curl_cmd(url, dst), timeout=timeout)),
            ("aria2c", lambda dst, st: dict(argv=tools.aria2c_cmd(url, dst), timeout=timeout)),
        ]
        if self.have_kelp():
            cmds.insert(1, ("kelp", lambda dst, st: dict(argv=tools.kelp_cmd(url, dst, st, 16), timeout=timeout)))
            cmds.append(("kelp-64", lambda dst, st: dict(argv=tools.kelp_cmd(url, dst, st, 64), timeout=timeout)))
        cmds += self.before_cmds(url, None, timeout)
        res = self.rounds("loopback", cmds, self.args.runs, src)
        if self.args.profile and self.have_kelp():
            self.profile("loopback", lambda dst, st: tools.kelp_cmd(url, dst, st, 16))
        if self.args.syscalls:
            self.count_syscalls("loopback", url, None, size)
        nginx.stop()

        st = {t: tool_stats(rs, size) for t, rs in res.items()}
        kelp, dd, aria, curl = st.get("kelp"), st["dd"], st["aria2c"], st["curl"]
        k_tp = kelp and kelp["tp"]
        r_dd = ratio(k_tp, dd["tp"])
        r_aria = ratio(k_tp, aria["tp"])
        r_curl = ratio(k_tp, curl["tp"])
        self.summary += [
            ("1 loopback HTTP", "Kelp ≥ 0.9 × sink ceiling (dd)", fmt(r_dd), verdict(r_dd, 0.9)),
            ("1 loopback HTTP", "Kelp ≥ 1.5 × aria2c", fmt(r_aria), verdict(r_aria, 1.5)),
            ("1 loopback HTTP", "Kelp ≥ 1.0 × curl (one stream)", fmt(r_curl), verdict(r_curl, 1.0)),
        ]
        cpu_ratio = ratio(kelp and kelp["cpu_gib"], aria["cpu_gib"])
        self.summary.append(("3 CPU", "Kelp CPU s/GiB ≤ 0.8 × aria2c's", fmt(cpu_ratio),
                             verdict(cpu_ratio, 0.8, higher_is_better=False)))
        for tool, limit in (("kelp", 64), ("kelp-64", 160)):
            if tool in st:
                want = 16 if tool == "kelp" else 64
                rss = st[tool]["rss_mib"]
                self.summary.append(("4 memory", f"kelp-fetch peak RSS ≤ {limit} MiB, this case, `--connections {want}`",
                                     f"{fmt(rss, 1, ' MiB')} ({st[tool]['conns'] or '?'} connections open)",
                                     verdict(rss, limit, higher_is_better=False)))

        text = [f"## 1, 3, 4. Loopback, plain HTTP, {size / GiB:g} GiB, tmpfs to tmpfs\n",
                f"nginx {nginx_version()} (`worker_processes auto`, `sendfile on`) serves `{src}` on "
                f"127.0.0.1; every tool writes into `{os.path.join(self.work, 'dst')}/TOOL/` on the same tmpfs. "
                "The sink ceiling is a `dd` of the same size into the same folder in the same rounds.\n",
                stats_table(st, ["dd", "kelp", "kelp-64", "kelp-before", "aria2c", "curl"]),
                f"\nRatios of medians: Kelp / sink ceiling **{fmt(r_dd)}**, Kelp / aria2c **{fmt(r_aria)}**, "
                f"Kelp / curl **{fmt(r_curl)}**; CPU per GiB Kelp / aria2c **{fmt(cpu_ratio)}**.\n",
                before_note(st), commands_block(res), per_run_block(res, size)]
        self.sections.append("\n".join(text))

    # -- case 2: HTTPS

    def case_tls(self):
        size = int(self.args.size_gib * GiB)
        src = self.source("loop", size)
        ca, cert, key = make_ca(os.path.join(self.work, "ca"), ["127.0.0.1", SERVER_IP])
        d = os.path.join(self.work, "nginx-tls")
        port = free_port()
        nginx = Nginx(d, os.path.join(self.work, "src"), [f"127.0.0.1:{port} ssl"], cert=cert, key=key)
        url = f"https://127.0.0.1:{port}/loop/{FILE}"
        tools = Tools(self.kelp, ca)
        timeout = 300
        cmds = [
            ("curl", lambda dst, st: dict(argv=tools.curl_cmd(url, dst), timeout=timeout)),
            ("aria2c", lambda dst, st: dict(argv=tools.aria2c_cmd(url, dst), timeout=timeout)),
        ]
        if self.have_kelp():
            cmds.insert(0, ("kelp", lambda dst, st: dict(argv=tools.kelp_cmd(url, dst, st, 16), timeout=timeout)))
        cmds += self.before_cmds(url, ca, timeout)
        res = self.rounds("tls", cmds, self.args.runs, src)
        if self.args.syscalls:
            self.count_syscalls("tls", url, ca, size)
        nginx.stop()
        st = {t: tool_stats(rs, size) for t, rs in res.items()}
        k_tp = st.get("kelp") and st["kelp"]["tp"]
        r_aria = ratio(k_tp, st["aria2c"]["tp"])
        r_curl = ratio(k_tp, st["curl"]["tp"])
        cpu_curl = ratio(st.get("kelp") and st["kelp"]["cpu_gib"], st["curl"]["cpu_gib"])
        self.summary += [
            ("2 loopback HTTPS", "Kelp ≥ 2 × aria2c", fmt(r_aria), verdict(r_aria, 2.0)),
            ("2 loopback HTTPS", "Kelp ≥ 1.2 × curl (one stream)", fmt(r_curl), verdict(r_curl, 1.2)),
            ("2 loopback HTTPS", "Kelp ≥ 4 × aria2c (TLS read path)", fmt(r_aria), verdict(r_aria, 4.0)),
            ("2 loopback HTTPS", "Kelp ≥ 3 × curl (TLS read path)", fmt(r_curl), verdict(r_curl, 3.0)),
            ("2 loopback HTTPS", "Kelp CPU s/GiB ≤ 1.0 × curl's", fmt(cpu_curl),
             verdict(cpu_curl, 1.0, higher_is_better=False)),
        ]
        text = [f"## 2. Loopback, HTTPS (TLS 1.3), {size / GiB:g} GiB, tmpfs to tmpfs\n",
                "nginx with `ssl_protocols TLSv1.3` and a certificate from a CA made for this run; "
                "curl gets it with `--cacert`, aria2c with `--ca-certificate`, kelp-fetch with `--ca-file`.\n",
                stats_table(st, ["kelp", "kelp-before", "aria2c", "curl"]),
                f"\nRatios of medians: Kelp / aria2c **{fmt(r_aria)}**, Kelp / curl **{fmt(r_curl)}**.\n",
                before_note(st), commands_block(res), per_run_block(res, size)]
        self.sections.append("\n".join(text))

    # -- case 5: aggregation over shaped links

    def case_aggregate(self):
        size = int(self.args.agg_size_mib * MiB)
        src = self.source("agg", size)
        texts = [f"## 5. Aggregation over shaped links, {size / MiB:g} MiB\n",
                 f"Reduced from 2 GiB to {size / MiB:g} MiB so that a round stays short at these rates. "
                 "A client and a server network namespace joined by one veth pair per link; the server's end "
                 "of each is shaped on egress with `tc tbf` (burst 256 KiB, latency 100 ms). nginx serves "
                 f"from {SERVER_IP} on the server's loopback. Kelp runs with `--networks auto` (one route per "
                 "uplink, each with a gateway), aria2c with `--multiple-interface` over the same uplinks, curl "
                 "over the first (fastest) link. Goodput = file size / wall time of the process; *steady* goodput "
                 "is the rate at which the tool wrote its file (`wchar`, sampled every 0.1 s) from 2 s after its "
                 "start to 2 s before its end, without start-up and tail. At MTU 1500 with TCP timestamps a link "
                 "carries at most 1448/1514 = 95.6% of its rate as payload.\n"]
        for tag, rates, target in (("two", [100, 100], 0.95), ("three", [100, 50, 20], 0.92)):
            lab = Lab(tag, rates)
            d = os.path.join(self.work, f"nginx-{tag}")
            nginx = Nginx(d, os.path.join(self.work, "src"), [f"{SERVER_IP}:80"], netns=lab.server, workers=2)
            url = f"http://{SERVER_IP}/agg/{FILE}"
            tools = Tools(self.kelp)
            ups = ",".join(f"up{i}" for i in range(len(rates)))
            total_bps = sum(rates) * 1e6 / 8
            timeout = max(60, int(size / (rates[0] * 1e6 / 8) * 3))
            cmds = [
                ("aria2c", lambda dst, st, lab=lab, ups=ups, url=url, tools=tools: dict(
                    argv=tools.aria2c_cmd(url, dst, [f"--multiple-interface={ups}"]), netns=lab.client,
                    timeout=timeout, sample_io=True)),
                ("curl", lambda dst, st, lab=lab, url=url, tools=tools: dict(
                    argv=tools.curl_cmd(url, dst, ["--interface", "up0"]), netns=lab.client, timeout=timeout,
                    sample_io=True)),
            ]
            if self.have_kelp():
                cmds.insert(0, ("kelp", lambda dst, st, lab=lab, url=url, tools=tools: dict(
                    argv=tools.kelp_cmd(url, dst, st, 16, networks="auto"), netns=lab.client, timeout=timeout,
                    sample_io=True)))
            res = self.rounds(f"aggregate-{tag}", cmds, self.args.runs, src)
            if self.args.profile and self.have_kelp() and tag == "two":
                self.profile("aggregate-two", lambda dst, st, url=url, tools=tools: tools.kelp_cmd(
                    url, dst, st, 16, networks="auto"), netns=lab.client)
            nginx.stop()
            lab.remove()
            st = {t: tool_stats(rs, size) for t, rs in res.items()}
            fr = {t: (s["tp_bytes"] / total_bps if s["tp_bytes"] else None) for t, s in st.items()}
            k = fr.get("kelp")
            self.summary.append((f"5 aggregation {'+'.join(map(str, rates))} Mbit/s",
                                 f"Kelp goodput ≥ {target:.0%} of {sum(rates)} Mbit/s", fmt_pct(k),
                                 verdict(k, target)))
            rows = ["| tool | median s | median goodput Mbit/s | of link sum | steady goodput, of link sum "
                    "| connections used | runs ok |", "|---|---|---|---|---|---|---|"]
            for t in ("kelp", "aria2c", "curl"):
                if t in st:
                    s = st[t]
                    steady = median([x for x in (steady_rate(r) for r in res[t] if r.ok) if x])
                    rows.append(f"| {t} | {fmt(s['wall'])} | {fmt(s['tp_bytes'] and s['tp_bytes'] * 8 / 1e6, 1)} | "
                                f"{fmt_pct(fr[t])} | {fmt_pct(steady and steady / total_bps)} | {conns_cell(t, s)} | "
                                f"{s['ok']}/{s['n']} |")
            routes = kelp_routes_note(res.get("kelp", []))
            texts += [f"### {len(rates)} links: {' + '.join(map(str, rates))} Mbit/s (sum {sum(rates)} Mbit/s)\n",
                      "\n".join(rows), "", routes,
                      "Shaping:\n\n```\n" + "\n".join(lab.tc_commands()) + "\n```\n",
                      commands_block(res), per_run_block(res, size)]
        self.sections.append("\n".join(texts))

    # -- case 6: one slow connection of many

    def case_slowtail(self):
        size = int(self.args.tail_size_mib * MiB)
        src = self.source("tail", size)
        rate = int(self.args.tail_rate_mib * MiB)
        slow_rate = rate // 100
        root = os.path.join(self.work, "src")
        base = RangeServer(os.path.join(self.work, "range-base"), root, rate)
        slow = RangeServer(os.path.join(self.work, "range-slow"), root, rate, self.args.slow_conn, slow_rate)
        tools = Tools(self.kelp)
        timeout = max(120, int(size / slow_rate) + 60)
        def with_server(tool, server, make_argv):
            def make(dst, st):
                url = server.start(f"{tool}.log")
                return dict(argv=make_argv(url, dst, st), timeout=timeout,
                            after=lambda run: (server.stop(), run.extra.update(conns=server.connections())))
            return make

        cmds = [
            ("aria2c-even", with_server("aria2c-even", base, lambda u, dst, st: tools.aria2c_cmd(u, dst))),
            ("aria2c-slow", with_server("aria2c-slow", slow, lambda u, dst, st: tools.aria2c_cmd(u, dst))),
        ]
        if self.have_kelp():
            cmds = [
                ("kelp-even", with_server("kelp-even", base, lambda u, dst, st: tools.kelp_cmd(u, dst, st, 16))),
                ("kelp-slow", with_server("kelp-slow", slow, lambda u, dst, st: tools.kelp_cmd(u, dst, st, 16))),
            ] + cmds
        if self.args.kelp_before:
            old = Tools(self.args.kelp_before)
            cmds.append(("kelp-before-even",
                         with_server("kelp-before-even", base, lambda u, dst, st: old.kelp_cmd(u, dst, st, 16))))
        res = self.rounds("slowtail", cmds, self.args.runs, src)
        st = {t: tool_stats(rs, size) for t, rs in res.items()}
        k = ratio(st.get("kelp-slow") and st["kelp-slow"]["wall"], st.get("kelp-even") and st["kelp-even"]["wall"])
        a = ratio(st["aria2c-slow"]["wall"], st["aria2c-even"]["wall"])
        self.summary.append(("6 slow tail", "Kelp finish time with one 1% connection ≤ 1.05 × without",
                             fmt(k, 3), verdict(k, 1.05, higher_is_better=False)))
        text = [f"## 6. Slow tail: one connection of 16 at 1% of the others, {size / MiB:g} MiB\n",
                f"`bench/range_server.py` on 127.0.0.1 paces every connection at {self.args.tail_rate_mib:g} MiB/s; "
                f"in the *slow* runs its connection number {self.args.slow_conn} (counted from the first accepted "
                f"of each run; the server is restarted per run) is paced at {slow_rate / 1024:.0f} KiB/s for its "
                "whole life. *even* runs have no slow connection. Kelp runs with `--connections 16`, aria2c "
                "with `-x16 -s16 -k1M` (shown for comparison; no target).\n",
                stats_table(st, ["kelp-even", "kelp-slow", "kelp-before-even", "aria2c-even", "aria2c-slow"]),
                f"\nFinish time slow / even: Kelp **{fmt(k, 3)}**, aria2c **{fmt(a, 3)}**.\n",
                slow_conn_note(res), commands_block(res), per_run_block(res, size)]
        self.sections.append("\n".join(text))

    # -- the tail over a long round trip

    def delay_lab(self, tag):
        """The high-latency wire and nginx behind it, serving source TAG: (lab, nginx, url)."""
        lab = DelayLab(tag, os.path.join(self.work, f"{tag}-wire"), self.args.lat_mbit, self.args.lat_delay_ms,
                       self.args.lat_jitter_ms)
        nginx = Nginx(os.path.join(self.work, f"nginx-{tag}"), os.path.join(self.work, "src"),
                      [f"{lab.SERVER_IP}:80"], netns=lab.server, workers=2)
        return lab, nginx, f"http://{lab.SERVER_IP}/{tag}/{FILE}"

    def case_latency(self):
        size = int(self.args.lat_size_mib * MiB)
        src = self.source("lat", size)
        mbit, delay, jitter = self.args.lat_mbit, self.args.lat_delay_ms, self.args.lat_jitter_ms
        lab, nginx, url = self.delay_lab("lat")
        tools = Tools(self.kelp)
        timeout = max(120, int(size / (mbit * 1e6 / 8) * 10))
        cmds = [("aria2c", lab.counted(lambda dst, st: tools.aria2c_cmd(url, dst), timeout))]
        if self.have_kelp():
            cmds.insert(0, ("kelp", lab.counted(lambda dst, st: tools.kelp_cmd(url, dst, st, 16), timeout)))
        if self.args.kelp_before:
            old = Tools(self.args.kelp_before)
            cmds.append(("kelp-before", lab.counted(lambda dst, st: old.kelp_cmd(url, dst, st, 16), timeout)))
        res = self.rounds("latency", cmds, self.args.runs, src)
        nginx.stop()
        lab.remove()
        st = {t: tool_stats(rs, size) for t, rs in res.items()}
        opened = {t: median([r.extra.get("opened") for r in rs if r.ok]) for t, rs in res.items()}
        k_wall, a_wall = st.get("kelp") and st["kelp"]["wall"], st["aria2c"]["wall"]
        t_ratio = ratio(k_wall, a_wall)
        c_ratio = ratio(opened.get("kelp"), opened.get("aria2c"))
        self.summary += [
            ("high latency", "Kelp time ≤ aria2c's", fmt(t_ratio), verdict(t_ratio, 1.0, higher_is_better=False)),
            ("high latency", "Kelp connections opened ≤ 1.5 × aria2c's", fmt(c_ratio),
             verdict(c_ratio, 1.5, higher_is_better=False)),
        ]
        rows = ["| tool | median s | median Mbit/s | connections opened (median; every run) | runs ok |",
                "|---|---|---|---|---|"]
        for t in ("kelp", "kelp-before", "aria2c"):
            if t in st:
                s = st[t]
                every = " ".join(str(r.extra.get("opened")) for r in res[t] if r.ok)
                rows.append(f"| {t} | {fmt(s['wall'], 3)} | {fmt(s['tp_bytes'] and s['tp_bytes'] * 8 / 1e6, 1)} | "
                            f"{fmt(opened.get(t), 0)}; {every} | {s['ok']}/{s['n']} |")
        text = [f"## High latency: {size / MiB:g} MiB over {mbit:g} Mbit/s at {2 * delay} ± {2 * jitter} ms\n",
                "A client and a server network namespace joined by a wire of VDE switches with a `wirefilter` "
                f"between them ({delay} ± {jitter} ms each way, uniform, frames kept in order; {mbit:g} Mbit/s); "
                f"nginx serves from {lab.SERVER_IP} in the server namespace. Connections opened = the server "
                "namespace's TCP passive opens (`nstat TcpPassiveOpens`) during the run. Kelp runs with "
                "`--connections 16`, aria2c with `-x16 -s16 -k1M`.\n",
                "\n".join(rows), "",
                "Wire:\n\n```\n" + shlex.join([lab.wire[0]] + ["-v", "SWC:SWS"] + lab.wire[3:]) + "\n```\n",
                commands_block(res), per_run_block(res, size)]
        self.sections.append("\n".join(text))

    # -- a small file: no more connections than its size needs

    def case_small(self):
        size = SMALL_SIZE
        src = self.source("small", size)
        mbit, delay, jitter = self.args.lat_mbit, self.args.lat_delay_ms, self.args.lat_jitter_ms
        lab, nginx, url = self.delay_lab("small")
        tools = Tools(self.kelp)
        cmds = [("aria2c", lab.counted(lambda dst, st: tools.aria2c_cmd(url, dst), 120))]
        if self.have_kelp():
            cmds.insert(0, ("kelp", lab.counted(lambda dst, st: tools.kelp_cmd(url, dst, st, 16), 120)))
        res = self.rounds("small", cmds, self.args.runs, src)
        nginx.stop()
        lab.remove()
        opened = {t: [r.extra.get("opened") for r in rs if r.ok] for t, rs in res.items()}
        walls = {t: median([r.wall for r in rs if r.ok]) for t, rs in res.items()}
        if "kelp" in res:
            most = max(opened["kelp"]) if opened["kelp"] else None
            self.summary.append(("small file", f"Kelp connections opened for a {size // KiB} KiB file ≤ 2",
                                 f"{fmt(most, 0)} (most of {len(opened['kelp'])} runs)", verdict(most, 2, False)))
        rows = ["| tool | median s | connections opened (every run) | runs ok |", "|---|---|---|---|"]
        for t in ("kelp", "aria2c"):
            if t in res:
                ok = sum(1 for r in res[t] if r.ok)
                rows.append(f"| {t} | {fmt(walls[t], 3)} | {' '.join(str(n) for n in opened[t])} | "
                            f"{ok}/{len(res[t])} |")
        text = [f"## A small file: {size // KiB} KiB over the high-latency wire\n",
                f"The wire of the high-latency case ({2 * delay} ± {2 * jitter} ms round trip, {mbit:g} Mbit/s); "
                "nginx in the server namespace. Connections opened = the server namespace's TCP passive opens "
                "during the run. Kelp runs with `--connections 16`, aria2c with `-x16 -s16 -k1M`.\n",
                "\n".join(rows), "", commands_block(res)]
        self.sections.append("\n".join(text))

    # -- case 4 again: memory with every connection asked for really open

    def case_memory(self):
        """On loopback kelp-fetch's tuner may stop short of the connections
        allowed (more do not help there); a server that paces each connection
        makes every added connection pay, so the tuner opens them all."""
        if not self.have_kelp():
            return
        size = int(self.args.mem_size_mib * MiB)
        src = self.source("tail", size)
        rate = int(self.args.mem_rate_mib * MiB)
        server = RangeServer(os.path.join(self.work, "range-mem"), os.path.join(self.work, "src"), rate)
        tools = Tools(self.kelp)

        def make(n):
            def f(dst, st):
                url = server.start(f"kelp-{n}.log")
                return dict(argv=tools.kelp_cmd(url, dst, st, n), timeout=300,
                            after=lambda run: (server.stop(), run.extra.update(conns=server.connections())))
            return f

        res = self.rounds("memory", [("kelp-16-paced", make(16)), ("kelp-64-paced", make(64))], self.args.runs, src)
        st = {t: tool_stats(rs, size) for t, rs in res.items()}
        for tool, want, limit in (("kelp-16-paced", 16, 64), ("kelp-64-paced", 64, 160)):
            rss = st[tool]["rss_mib"]
            self.summary.append(("4 memory", f"kelp-fetch peak RSS ≤ {limit} MiB, paced server, "
                                             f"`--connections {want}`",
                                 f"{fmt(rss, 1, ' MiB')} (max {fmt(st[tool]['rss_max'], 1)}; "
                                 f"{st[tool]['conns'] or '?'} connections open)",
                                 verdict(st[tool]["rss_max"], limit, higher_is_better=False)))
        text = [f"## 4. Memory with the connections open, {size / MiB:g} MiB\n",
                f"`bench/range_server.py` on 127.0.0.1 paces every connection at {self.args.mem_rate_mib:g} MiB/s, "
                "so that each connection kelp-fetch adds brings more speed and its tuner opens as many as it "
                "is allowed (on loopback it stops at fewer: more do not help there).\n",
                stats_table(st, ["kelp-16-paced", "kelp-64-paced"]), "",
                commands_block(res), per_run_block(res, size)]
        self.sections.append("\n".join(text))

    # -- case 4 again: memory while a slow disk holds many downloads back

    def case_memory16(self):
        """16 downloads of 64 MiB at once, 64 connections per network, from
        nginx on 127.0.0.1 onto a disk where every write takes 8 ms: the
        network outruns the disk, and what the downloads hold together must
        stay bounded while the disk sets the pace. Queued with --resume from
        a written state file, as in memory200."""
        if not self.have_kelp():
            return
        count, size = 16, 64 * MiB
        src_root = os.path.join(self.work, "src")
        items_dir = os.path.join(src_root, "m16")
        os.makedirs(items_dir, mode=0o755, exist_ok=True)
        os.chmod(items_dir, 0o755)
        src = self.source("m16-src", size)
        names = []
        for i in range(count):
            name = f"item-{i:02}.bin"
            link = os.path.join(items_dir, name)
            if os.path.lexists(link):
                os.unlink(link)
            os.link(src, link)
            self.made_sources.append(link)
            names.append(name)
        port = free_port()
        nginx = Nginx(os.path.join(self.work, "nginx-m16"), src_root, [f"127.0.0.1:{port}"])
        urls = [f"http://127.0.0.1:{port}/m16/{n}" for n in names]
        slow = self.slow_disk()
        dst = os.path.join(self.work, "dst", "m16")
        st = os.path.join(self.work, "state", "m16")
        runs = []
        for r in range(self.args.runs):
            empty_dir(dst)
            shutil.rmtree(st, ignore_errors=True)
            write_queue_state(st, dst, urls)
            run = measure("kelp-16-slow", queue_argv(self.kelp, st, dst, 600),
                          os.path.join(self.logs, "memory16", f"r{r}"), 600, sample_rss=True, env=slow)
            queue_check(run, [json.loads(x) for x in run.stdout.splitlines() if x.startswith("{")], [size] * count)
            if run.ok:
                bad = files_match(os.path.join(dst, names[r % count]), src, full=(r == 0))
                if bad:
                    run.ok, run.why = False, bad
            log(f"memory16 round {r + 1}/{self.args.runs}: {run.wall:.2f} s, peak {run.maxrss_kib / 1024:.0f} MiB"
                + ("" if run.ok else f" FAILED: {run.why}"))
            runs.append(run)
        nginx.stop()
        self.raw["memory16"] = {"kelp-16-slow": [run_record(x) | {"rss_samples": x.samples} for x in runs]}
        ok, peak, wall = self.peak_target(runs, f"kelp-fetch peak RSS ≤ 160 MiB, 16 × 64 MiB at once onto a slow "
                                                f"disk ({self.args.slow_disk_ms:g} ms per write), `--connections 64`")
        rate = count * size / MiB / wall if wall else None
        text = [f"## 4. Memory onto a slow disk, {count} × {size // MiB} MiB at once\n",
                f"nginx on 127.0.0.1 serves {count} files of {size // MiB} MiB; one kelp-fetch downloads them all "
                f"at once with up to 64 connections each, onto tmpfs slowed by `bench/slow_disk.c` (every `pwrite` "
                f"takes {self.args.slow_disk_ms:g} ms more, as on a USB disk shared by {count} writers). They are "
                "written into its state file as paused items and queued with `--resume`.\n",
                "| figure | median | runs |", "|---|---|---|",
                f"| wall s | {fmt(wall, 2)} | {len(ok)}/{len(runs)} ok |",
                f"| MiB/s, all downloads | {fmt(rate, 0)} | |",
                f"| peak RSS MiB | {fmt(peak, 1)} | " + " ".join(f"{r.maxrss_kib / 1024:.0f}" for r in runs) + " |", ""]
        for run in runs:
            if not run.ok:
                text.append(f"Failed run: {run.why}\n")
        text += ["Commands (every round; the state file is written afresh before each):", "", "```",
                 f"{self.slow_disk_note()} " + (shlex.join(runs[0].argv) if runs else ""), "```", ""]
        self.sections.append("\n".join(text))

    # -- case 4 again: memory over a long queue, and what comes back

    MEM200_SIZES = ((80, 256 * 1024), (60, 2 * MiB), (40, 8 * MiB), (16, 32 * MiB), (4, 128 * MiB))

    def case_memory200(self):
        """200 queued items of mixed sizes through one kelp-fetch, 16 at once
        with up to 64 connections each. The items are written into the state
        file as paused ones and queued with --resume, since kelp-fetch adds
        one download per run. Its peak RSS, its RSS in the last samples (the
        last item has ended: the process prints and exits right after) and,
        as the idle start, a second run on the same list, which finds
        nothing to do."""
        if not self.have_kelp():
            return
        src_root = os.path.join(self.work, "src")
        items_dir = os.path.join(src_root, "m200")
        os.makedirs(items_dir, mode=0o755, exist_ok=True)
        os.chmod(items_dir, 0o755)
        sizes = [size for count, size in self.MEM200_SIZES for _ in range(count)]
        random.Random(200).shuffle(sizes)
        names = []
        for i, size in enumerate(sizes):
            name = f"item-{i:03}.bin"
            link = os.path.join(items_dir, name)
            if os.path.lexists(link):
                os.unlink(link)
            os.link(self.source(f"m200-{size}", size), link)
            self.made_sources.append(link)
            names.append(name)
        total = sum(sizes)
        d = os.path.join(self.work, "nginx-m200")
        port = free_port()
        nginx = Nginx(d, src_root, [f"127.0.0.1:{port}"])
        kelp = self.kelp

        urls = [f"http://127.0.0.1:{port}/m200/{n}" for n in names]

        def write_state(st, dst, status="paused"):
            write_queue_state(st, dst, urls, status)

        def argv(dst, st):
            return queue_argv(kelp, st, dst)

        dst = os.path.join(self.work, "dst", "m200")
        st = os.path.join(self.work, "state", "m200")
        slow = self.slow_disk()
        runs, idles, slows = [], [], []
        for r in range(self.args.runs):
            logdir = os.path.join(self.logs, "memory200", f"r{r}")
            # The same list onto the slow disk, first or second by turns.
            for disk in (("tmpfs", "slow") if r % 2 == 0 else ("slow", "tmpfs")):
                empty_dir(dst)
                shutil.rmtree(st, ignore_errors=True)
                write_state(st, dst)
                tool = "kelp-200" if disk == "tmpfs" else "kelp-200-slow"
                run = measure(tool, argv(dst, st), logdir, 900, sample_rss=True, env=slow if disk == "slow" else None)
                queue_check(run, [json.loads(x) for x in run.stdout.splitlines() if x.startswith("{")], sizes)
                log(f"memory200 round {r + 1}/{self.args.runs} {disk}: {run.wall:.2f} s, "
                    f"peak {run.maxrss_kib / 1024:.0f} MiB" + ("" if run.ok else f" FAILED: {run.why}"))
                if disk == "slow":
                    slows.append(run)
                    continue
                idle = measure("kelp-200-idle", argv(dst, st), logdir, 60)
                log(f"memory200 round {r + 1}/{self.args.runs}: idle {idle.maxrss_kib / 1024:.0f} MiB")
                runs.append(run)
                idles.append(idle)
        app = self.memory200_app(write_state) if self.args.kelp_app else None
        nginx.stop()
        self.raw["memory200"] = {"kelp-200": [run_record(x) | {"rss_samples": x.samples} for x in runs],
                                 "kelp-200-slow": [run_record(x) | {"rss_samples": x.samples} for x in slows],
                                 "kelp-200-idle": [run_record(x) for x in idles], "app": app}

        ok = [(run, idle) for run, idle in zip(runs, idles) if run.ok and idle.ok]
        peak = median([run.maxrss_kib / 1024 for run, _ in ok])
        peak_max = max([run.maxrss_kib / 1024 for run, _ in ok], default=None)
        # The last samples fall after the last item ended: kelp-fetch prints
        # its lines and leaves as soon as nothing is queued or running.
        end = median([run.samples[-1][1] / 1024 for run, _ in ok if run.samples])
        idle = median([i.maxrss_kib / 1024 for _, i in ok])
        wall = median([run.wall for run, _ in ok])
        self.summary.append(("4 memory", "kelp-fetch peak RSS ≤ 160 MiB, 200 items, `--max-concurrent 16 "
                                         "--connections 64`", f"{fmt(peak, 1, ' MiB')} (max {fmt(peak_max, 1)})",
                             verdict(peak_max, 160, higher_is_better=False)))
        slow_ok, slow_peak, slow_wall = self.peak_target(
            slows, f"kelp-fetch peak RSS ≤ 160 MiB, 200 items onto a slow disk ({self.args.slow_disk_ms:g} ms per write)")
        counts = ", ".join(f"{c} × {fmt_size(s)}" for c, s in self.MEM200_SIZES)
        text = [f"## 4. Memory over 200 items, {total / MiB:.0f} MiB in all\n",
                f"nginx on 127.0.0.1 serves 200 files ({counts}, in a fixed shuffled order); one kelp-fetch "
                "downloads them all into tmpfs, 16 at once with up to 64 connections each. They are written into "
                "its state file as paused items and queued with `--resume`. VmRSS is sampled every 0.05 s; the "
                "last sample falls after the last item ended: kelp-fetch exits right after, before the quiet spell "
                "after which a process gives its free memory back, so that figure is not held to its idle RSS. "
                "The idle RSS is the peak of a second kelp-fetch on the same state, which finds every item "
                "completed and exits.\n",
                "| figure | median | runs |", "|---|---|---|",
                f"| wall s | {fmt(wall, 2)} | {len(ok)}/{len(runs)} ok |",
                f"| peak RSS MiB | {fmt(peak, 1)} | " + " ".join(f"{r.maxrss_kib / 1024:.0f}" for r in runs) + " |",
                f"| RSS when the last item ended, MiB | {fmt(end, 1)} | "
                + " ".join(f"{r.samples[-1][1] / 1024:.0f}" if r.samples else "?" for r in runs) + " |",
                f"| idle RSS on the same list, MiB | {fmt(idle, 1)} | "
                + " ".join(f"{i.maxrss_kib / 1024:.0f}" for i in idles) + " |",
                f"| slow disk: wall s | {fmt(slow_wall, 2)} | {len(slow_ok)}/{len(slows)} ok |",
                f"| slow disk: peak RSS MiB | {fmt(slow_peak, 1)} | "
                + " ".join(f"{r.maxrss_kib / 1024:.0f}" for r in slows) + " |", "",
                f"The slow disk: the same run with `{self.slow_disk_note()}`.\n"]
        for run in runs + slows:
            if not run.ok:
                text.append(f"Failed run ({run.tool}): {run.why}\n")
        text += ["Commands (every round; the state file is written afresh before the first):", "", "```",
                 shlex.join(runs[0].argv) if runs else "", "```", ""]
        if app:
            start, after = app["idle-start"], app["downloads"]
            r = ratio(after["end_mib"], start["end_mib"])
            self.summary.append(("4 memory", "the program's idle RSS after 200 downloads ≤ 1.2 × its idle start",
                                 f"{fmt(after['end_mib'], 1, ' MiB')} / {fmt(start['end_mib'], 1, ' MiB')} = {fmt(r)}",
                                 verdict(r, 1.2, higher_is_better=False)))
            self.summary.append(("4 memory", "the program's peak RSS ≤ 200 MiB, 200 items onto the slow disk",
                                 fmt(after["peak_mib"], 1, " MiB"), verdict(after["peak_mib"], 200, higher_is_better=False)))
            text += [f"The program (`{app['argv']}` under `xvfb-run` and `dbus-run-session`, a fresh HOME, "
                     "`KELP_STATE_DIR` holding the same 200 items and the settings above, onto the slow disk): "
                     "started once on "
                     "the list with every item completed (its idle start), once with every item queued, "
                     f"which it starts at once. VmRSS of its UI process {APP_SETTLE_S:g} s after the last item "
                     "ended (or after the start):\n",
                     "| run | idle RSS MiB (anon / file) | peak RSS MiB | last item ended at s |", "|---|---|---|---|"]
            for tag, x in (("idle start", start), ("200 downloads", after)):
                text.append(f"| {tag} | {fmt(x['end_mib'], 1)} ({fmt(x['anon_mib'], 1)} / {fmt(x['file_mib'], 1)}) "
                            f"| {fmt(x['peak_mib'], 1)} | {fmt(x['done_at'], 1)} |")
            text.append("")
        self.sections.append("\n".join(text))

    def memory200_app(self, write_state):
        """The desktop program on the 200 items: its UI process's VmRSS some
        seconds after the last item ended, against the same after a start on
        the list with every item completed."""
        import desktop
        app = self.args.kelp_app
        out = {"argv": app}
        for tag, status in (("idle-start", "completed"), ("downloads", "queued")):
            home = os.path.join(self.work, "app-m200", tag)
            shutil.rmtree(home, ignore_errors=True)
            env = dict(os.environ, WEBKIT_DISABLE_DMABUF_RENDERER="1", **self.slow_disk())
            for k, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                           ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run")):
                env[k] = os.path.join(home, sub)
                os.makedirs(env[k], mode=0o700, exist_ok=True)
            st, dst = os.path.join(home, "state"), os.path.join(home, "dst")
            os.makedirs(dst)
            write_state(st, dst, status)
            env["KELP_STATE_DIR"] = st
            p = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1400x900x24", "dbus-run-session", "--", app],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            t0, pid, peak, done_at, end = time.monotonic(), None, 0, None, None
            try:
                while time.monotonic() - t0 < 600:
                    now = time.monotonic() - t0
                    pid = pid or next((x for x in desktop.descendants(p.pid) if desktop.comm(x) == "kelp"), None)
                    rss = read_status(pid) if pid else None
                    if rss:
                        peak = max(peak, rss["VmRSS"])
                    if done_at is None and pid and now > 1 and m200_all_completed(st):
                        done_at = now
                    if done_at is not None and now > done_at + APP_SETTLE_S:
                        end = rss
                        break
                    time.sleep(0.2)
            finally:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            if not end:
                log(f"memory200: the program ({tag}) did not finish")
                return None
            out[tag] = dict(end_mib=end["VmRSS"] / 1024, anon_mib=end["RssAnon"] / 1024, file_mib=end["RssFile"] / 1024,
                            peak_mib=peak / 1024, done_at=done_at)
            log(f"memory200 program {tag}: idle {end['VmRSS'] / 1024:.0f} MiB, peak {peak / 1024:.0f} MiB")
        return out

    # -- case 7: speed limits

    def case_limits(self):
        window = LIMIT_WINDOW
        span = LIMIT_SPAN
        texts = ["## 7. Speed limits\n",
                 "The rate is what kelp-fetch writes into its part file: `wchar` of `/proc/PID/io` (its "
                 "`pwrite`s; the journal adds a few KiB), sampled every 0.1 s. The 10-second average is taken "
                 f"over {window[0]:g} s to {window[1]:g} s after the start (start-up and the first burst left "
                 "out); the first 10 seconds from the start are shown too. Each file lasts about "
                 f"{span:g} s at its limit.\n"]
        if not self.have_kelp():
            texts.append("Not run: no kelp-fetch.\n")
            self.sections.append("\n".join(texts))
            return
        rows = ["| limit | where | run averages 2–12 s (MiB/s) | median | deviation | first 10 s (median) | runs ok |",
                "|---|---|---|---|---|---|---|"]
        tools = Tools(self.kelp)
        d = os.path.join(self.work, "nginx-limits")
        port = free_port()
        src_dir = os.path.join(self.work, "src")
        nginx = Nginx(d, src_dir, [f"127.0.0.1:{port}"])
        all_cmds = []
        cases = []
        for mib in (1, 10, 100):
            src = self.source(f"limit{mib}", int(span * mib * MiB))
            url = f"http://127.0.0.1:{port}/limit{mib}/{FILE}"
            cases.append((f"{mib} MiB/s", "global (`--limit`), loopback", mib, src, url, None,
                          ["--limit", str(mib * MiB)], "system"))
        lab = Lab("limit", [None])
        nginx_ns = Nginx(os.path.join(self.work, "nginx-limit-ns"), src_dir, [f"{SERVER_IP}:80"],
                         netns=lab.server, workers=2)
        cases.append(("10 MiB/s", "per network (`--network-limit up0=…`), one veth uplink", 10,
                      self.source("limit10", int(span * 10 * MiB)), f"http://{SERVER_IP}/limit10/{FILE}", lab.client,
                      ["--network-limit", f"up0={10 * MiB}"], "only:up0"))
        raw = {}
        for label, where, mib, src, url, netns, extra, networks in cases:
            runs = []
            for r in range(self.args.limit_runs):
                dst = os.path.join(self.work, "dst", "kelp")
                state = os.path.join(self.work, "state", "kelp")
                empty_dir(dst)
                shutil.rmtree(state, ignore_errors=True)
                argv = tools.kelp_cmd(url, dst, state, 16, networks=networks, extra=extra)
                run = measure("kelp", argv, os.path.join(self.logs, "limits", f"{mib}-{netns or 'lo'}-r{r}"),
                              timeout=int(span * 4 + 30), netns=netns, sample_io=True)
                if run.ok:
                    bad = files_match(os.path.join(dst, FILE), src, full=False)
                    if bad:
                        run.ok, run.why = False, bad
                run.extra["json"] = kelp_result(run)
                run.extra["window"] = window_rate(run.samples, *window)
                run.extra["first10"] = window_rate(run.samples, 0.0, 10.0)
                log(f"limits {label} {where} round {r + 1}: {run.wall:.2f} s, window "
                    f"{fmt((run.extra['window'] or 0) / MiB, 3)} MiB/s" + ("" if run.ok else f" FAILED: {run.why}"))
                runs.append(run)
                shutil.rmtree(dst, ignore_errors=True)
                shutil.rmtree(state, ignore_errors=True)
            raw[f"{label} {where}"] = [run_record(x) for x in runs]
            all_cmds.append((f"{label} {where}", runs[0].argv))
            rates = [x.extra["window"] / MiB for x in runs if x.ok and x.extra["window"]]
            firsts = [x.extra["first10"] / MiB for x in runs if x.ok and x.extra["first10"]]
            m = median(rates)
            dev = (m / mib - 1) if m else None
            rows.append(f"| {label} | {where} | {', '.join(fmt(x, 3) for x in rates) or 'n/a'} | {fmt(m, 3)} | "
                        f"{fmt_pct(dev, signed=True)} | {fmt(median(firsts), 3)} | "
                        f"{sum(x.ok for x in runs)}/{len(runs)} |")
            worst = max((abs(x / mib - 1) for x in rates), default=None)
            self.summary.append(("7 speed limit", f"{label} {where.split(',')[0]}: 10 s average within ±3%",
                                 f"{fmt_pct(dev, signed=True)} (worst run {fmt_pct(worst)})",
                                 verdict(worst, 0.03, higher_is_better=False)))
            failed = [x for x in runs if not x.ok]
            if failed:
                rows.append(f"| | | failed: {'; '.join(x.why for x in failed)} | | | | |")
        nginx.stop()
        nginx_ns.stop()
        lab.remove()
        self.raw["limits"] = raw
        texts += ["\n".join(rows), "", "Commands:\n", "```"]
        texts += [f"# {label}\n{shlex.join(argv)}" for label, argv in all_cmds]
        texts.append("```\n")
        self.sections.append("\n".join(texts))

    # -- profiling

    def profile(self, case, make_argv, netns=None):
        """perf record of one more run (its server still up); the hottest
        symbols go into RESULTS.md, the whole report beside the build."""
        if not shutil.which("perf"):
            self.profiles.append(f"Profile of {case}: perf is not installed.\n")
            return
        dst = os.path.join(self.work, "dst", "perf")
        state = os.path.join(self.work, "state", "perf")
        empty_dir(dst)
        shutil.rmtree(state, ignore_errors=True)
        argv = make_argv(dst, state)
        data = os.path.join(self.work, f"perf-{case}.data")
        record = ["perf", "record", "-F", "499", "--call-graph", "dwarf,16384", "-o", data, "--"] + argv
        sh((["ip", "netns", "exec", netns] if netns else []) + record, check=False)
        flat = sh(["perf", "report", "-i", data, "--stdio", "--no-children", "--percent-limit", "0.7",
                   "--sort", "dso,symbol", "-g", "none"], check=False)
        tree = sh(["perf", "report", "-i", data, "--stdio", "--children", "--percent-limit", "3",
                   "--sort", "symbol", "-g", "caller,0.5,callee,function,percent"], check=False)
        os.makedirs(self.args.profile_dir, exist_ok=True)
        path = os.path.join(self.args.profile_dir, f"perf-{case}.txt")
        with open(path, "w") as f:
            f.write(flat + "\n\n" + tree)
        log(f"profile written to {path}")
        shutil.rmtree(dst, ignore_errors=True)
        shutil.rmtree(state, ignore_errors=True)
        # perf pads every line to its widest symbol and ends it with empty columns.
        top = [re.sub(r"(\s+-)*\s*$", "", l)[:160] for l in flat.splitlines() if l.strip() and not l.startswith("#")][:25]
        self.profiles.append("\n".join([
            f"### kelp-fetch, {case}\n",
            f"`{shlex.join(record[:6])} -- kelp-fetch …` (the same command as above), then "
            "`perf report --no-children --sort dso,symbol` (self time over all threads):\n",
            "```", *top, "```\n"]))

    # -- system calls

    def count_syscalls(self, case, url, ca, size):
        """strace -c -f of one more run of each kelp-fetch given (this one and
        --syscalls-before) and of curl, its server still up: socket reads,
        futex calls and epoll waits per GiB. strace slows every call down, so
        only the counts are kept, not the times."""
        if not shutil.which("strace"):
            self.syscalls.append(f"System calls of {case}: strace is not installed.\n")
            return
        binaries = [("curl", None)]
        if self.have_kelp():
            binaries.insert(0, ("kelp", self.kelp))
        if self.args.syscalls_before:
            binaries.insert(1, ("kelp (before)", self.args.syscalls_before))
        rows = []
        for label, binary in binaries:
            tools = Tools(binary, ca)
            dst = os.path.join(self.work, "dst", "strace")
            state = os.path.join(self.work, "state", "strace")
            empty_dir(dst)
            shutil.rmtree(state, ignore_errors=True)
            argv = tools.curl_cmd(url, dst) if binary is None else tools.kelp_cmd(url, dst, state, 16)
            out = os.path.join(self.work, f"strace-{case}.txt")
            sh(["strace", "-c", "-f", "-o", out, "--"] + argv, check=False)
            calls = {}
            with open(out) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) in (5, 6) and parts[0][0].isdigit():
                        calls[parts[-1]] = int(parts[3])
            shutil.rmtree(dst, ignore_errors=True)
            shutil.rmtree(state, ignore_errors=True)
            gib = size / GiB
            reads = sum(calls.get(n, 0) for n in ("recvmsg", "recvfrom", "read", "readv"))
            rows.append(f"| {label} | {reads / gib:,.0f} | {calls.get('futex', 0) / gib:,.0f} | "
                        f"{calls.get('epoll_wait', 0) / gib:,.0f} | {calls.get('sendmsg', 0) + calls.get('sendto', 0) + calls.get('write', 0):,} |")
        self.syscalls.append("\n".join([
            f"### {case}\n",
            f"`strace -c -f -o FILE -- TOOL …` (the same commands as above), one run each; calls per GiB "
            f"(reads are recvmsg, recvfrom, read and readv together, file reads included):\n",
            "| tool | socket reads / GiB | futex / GiB | epoll_wait / GiB | writes (all) |",
            "|---|---|---|---|---|", *rows, ""]))

    # -- report

    def write(self, started, finished):
        a = self.args
        lines = ["# Kelp benchmarks", "",
                 "Written by `bench/kelpbench.py`. Numbers are medians over the rounds; every tool of a case "
                 "runs in each round, in an order that rotates from round to round. \"connections used\" is "
                 "kelp-fetch's own report of the most connections it had open (`max_connections`).", "",
                 f"Command: `{os.environ.get('KELP_BENCH_COMMAND') or shlex.join(['python3'] + sys.argv)}`", "",
                 f"Run: {started} to {finished} (local time), {a.runs} rounds per comparison, "
                 f"{a.limit_runs} per speed limit.", "",
                 "## Machine", "", machine_block(self), "",
                 "## Targets", "",
                 "| case | target | measured | |", "|---|---|---|---|"]
        lines += [f"| {c} | {t} | {m} | {v} |" for c, t, m, v in self.summary]
        lines.append("")
        lines += self.sections
        # The desktop case writes its own section (bench/desktop.py); it is kept,
        # from this run or the last one that measured it.
        old = open(a.out).read() if os.path.exists(a.out) else ""
        begin, end = "<!-- desktop:begin -->", "<!-- desktop:end -->"
        if begin in old and end in old:
            lines += [old[old.index(begin):old.index(end) + len(end)], ""]
        if self.profiles:
            lines += ["## Profiles", ""] + self.profiles
        if self.syscalls:
            lines += ["## System calls", ""] + self.syscalls
        with open(a.out, "w") as f:
            f.write(self.shown("\n".join(lines)).rstrip() + "\n")
        with open(os.path.join(self.work, "results.json"), "w") as f:
            json.dump(self.raw, f, indent=1)


    def shown(self, text):
        """The report without a path of this machine: the work folder as `$W`,
        what lies in the repository relative to it, and a binary given from
        elsewhere by its name in the Machine block."""
        a = self.args
        for path, name in ((a.kelp, "$KELP"), (a.kelp_before, "$KELP_BEFORE"), (a.kelp_app, "$KELP_APP")):
            if path and not os.path.abspath(path).startswith(REPO + os.sep):
                text = text.replace(path, name)
        text = text.replace(self.work.rstrip(os.sep), "$W")
        return text.replace(REPO + os.sep, "")


def run_record(run):
    return dict(tool=run.tool, argv=run.argv, wall=run.wall, user=run.user, sys=run.sys, maxrss_kib=run.maxrss_kib,
                rc=run.rc, ok=run.ok, why=run.why, extra={k: v for k, v in run.extra.items()})


def tool_stats(runs, size):
    ok = [r for r in runs if r.ok]
    walls = [r.wall for r in ok]
    w = median(walls)
    return dict(
        n=len(runs), ok=len(ok), wall=w,
        tp=(size / MiB / w) if w else None,
        tp_bytes=(size / w) if w else None,
        tp_min=(size / MiB / max(walls)) if walls else None,
        tp_max=(size / MiB / min(walls)) if walls else None,
        cpu_gib=median([r.cpu / (size / GiB) for r in ok]),
        rss_mib=median([r.maxrss_kib / 1024 for r in ok]),
        rss_max=max([r.maxrss_kib / 1024 for r in ok], default=None),
        conns=max_conns(ok),
        why=[r.why for r in runs if not r.ok],
    )


PEER_CONNECTIONS = {"aria2c": "≤ 16 (`-x16`)", "curl": "1"}


def max_conns(runs):
    """Kelp's own count of the most connections it had open, over the runs ("8–16")."""
    seen = [r.extra["json"].get("max_connections") for r in runs if (r.extra.get("json") or {}).get("max_connections")]
    if not seen:
        return None
    return f"{min(seen)}" if min(seen) == max(seen) else f"{min(seen)}–{max(seen)}"


def conns_cell(tool, s):
    return s["conns"] or PEER_CONNECTIONS.get(tool.split("-")[0], "—")


def before_note(st):
    """This build beside the older one given with --kelp-before, when there is one."""
    if "kelp" not in st or "kelp-before" not in st:
        return ""
    now, old = st["kelp"], st["kelp-before"]
    return (f"This build / the older one (`--kelp-before`): throughput **{fmt(ratio(now['tp'], old['tp']))}**, "
            f"CPU s/GiB **{fmt(ratio(now['cpu_gib'], old['cpu_gib']))}**, "
            f"peak RSS **{fmt(ratio(now['rss_mib'], old['rss_mib']))}**.\n")


def stats_table(st, order):
    rows = ["| tool | median s | median MiB/s | range MiB/s | CPU s/GiB (user+sys) | peak RSS MiB (median / max) "
            "| connections used | runs ok |", "|---|---|---|---|---|---|---|---|"]
    for t in order:
        if t not in st:
            continue
        s = st[t]
        rows.append(f"| {t} | {fmt(s['wall'], 3)} | {fmt(s['tp'], 0)} | {fmt(s['tp_min'], 0)}–{fmt(s['tp_max'], 0)} | "
                    f"{fmt(s['cpu_gib'], 3)} | {fmt(s['rss_mib'], 1)} / {fmt(s['rss_max'], 1)} | {conns_cell(t, s)} | "
                    f"{s['ok']}/{s['n']} |")
        for why in dict.fromkeys(s["why"]):
            rows.append(f"| | failed: {why.replace('|', '/')} | | | | | | |")
    return "\n".join(rows)


def commands_block(res):
    lines = ["Commands (first round; later rounds are the same):", "", "```"]
    for tool, runs in res.items():
        if runs:
            lines.append(f"# {tool}\n{shlex.join(runs[0].argv)}")
    lines += ["```", ""]
    return "\n".join(lines)


def per_run_block(res, size):
    lines = ["<details><summary>Every run (wall s, user+sys s, peak RSS MiB)</summary>", "", "```"]
    for tool, runs in res.items():
        cells = [f"{r.wall:.3f}/{r.cpu:.2f}/{r.maxrss_kib / 1024:.0f}" + ("" if r.ok else "(failed)") for r in runs]
        lines.append(f"{tool:12} " + "  ".join(cells))
    lines += ["```", "", "</details>", ""]
    return "\n".join(lines)


def kelp_routes_note(runs):
    lines = []
    for r in runs:
        j = r.extra.get("json")
        if j and j.get("routes"):
            parts = ", ".join(f"{x.get('id')} {x.get('bytes', 0) / MiB:.1f} MiB" for x in j["routes"])
            lines.append(f"{parts}; max_connections {j.get('max_connections')}")
    if not lines:
        return ""
    return "Kelp's bytes per route, per run: " + " | ".join(lines) + "\n"


def slow_conn_note(res):
    out = []
    for tool in ("kelp-slow", "aria2c-slow"):
        for r in res.get(tool, []):
            conns = r.extra.get("conns") or []
            slow = [c for c in conns if c[1] and c[1] < max((x[1] for x in conns), default=0)]
            if slow:
                n, rate, sent, open_s = slow[0]
                out.append(f"{tool}: {len(conns)} connections; the slow one (#{n}) sent {sent / MiB:.2f} MiB "
                           f"and was open {open_s:.1f} s")
                break
    return ("Slow connection, first slow run of each tool: " + "; ".join(out) + ".\n") if out else ""


def steady_rate(run):
    """Bytes per second written between 2 s after the start and 2 s before the end."""
    if not run.samples or run.wall < 6:
        return None
    return window_rate(run.samples, 2.0, run.wall - 2.0)


def window_rate(samples, t0, t1):
    """Bytes per second between t0 and t1 from (t, bytes) samples, linearly
    interpolated at both ends; None when the samples do not cover the window."""
    if len(samples) < 2 or samples[0][0] > t0 + 0.2 or samples[-1][0] < t1:
        return None

    def at(t):
        for (ta, a), (tb, b) in zip(samples, samples[1:]):
            if ta <= t <= tb:
                return a if tb == ta else a + (b - a) * (t - ta) / (tb - ta)
        return samples[0][1] if t < samples[0][0] else samples[-1][1]

    return (at(t1) - at(t0)) / (t1 - t0)


def fmt_size(n):
    return f"{n // MiB} MiB" if n >= MiB else f"{n // 1024} KiB"


def fmt_pct(x, signed=False):
    if x is None:
        return "n/a"
    return f"{x * 100:+.1f}%" if signed else f"{x * 100:.1f}%"


def nginx_version():
    r = subprocess.run(["nginx", "-v"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.stdout.strip().split("/")[-1]


def first_line(argv):
    try:
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return r.stdout.strip().splitlines()[0]
    except (OSError, IndexError):
        return "n/a"


def machine_block(bench):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) / (1 << 20)
    commit = sh(["git", "-C", REPO, "rev-parse", "--short", "HEAD"], check=False).strip()
    dirty = sh(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=no"], check=False).strip()
    fs = sh(["stat", "-f", "-c", "%T", bench.work], check=False).strip()
    lines = [
        f"- CPU: {cpu}, {os.cpu_count()} logical cores; memory {mem:.1f} GiB; kernel {platform.release()}",
        f"- Load average at start {bench.load_start}, at end {bench.load_end} (other work on the machine "
        "shares the cores: compare tools within a case, not across runs)",
        f"- Work folder: `$W` ({fs}); paths are relative to the repository",
        f"- Kelp: `{bench.kelp or 'not found'}` at commit {commit}{' with local changes' if dirty else ''}, "
        f"{bench.args.build_note}",
        f"- {first_line(['aria2c', '--version'])}; {first_line(['curl', '--version'])}; nginx {nginx_version()}",
    ]
    if bench.args.kelp_before:
        lines.append(f"- The older kelp-fetch (`--kelp-before`): `{bench.args.kelp_before}`")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description="Kelp beside aria2c and curl; writes bench/RESULTS.md.")
    ap.add_argument("--kelp", help="kelp-fetch to measure (default: found under build/bench)")
    ap.add_argument("--kelp-before", help="an older kelp-fetch to measure beside it in the loopback, HTTPS, "
                         "high-latency and slow-tail (even) rounds")
    ap.add_argument("--kelp-app", help="the desktop program kelp (default: found under build/bench)")
    ap.add_argument("--cases", default="loopback,tls,aggregate,slowtail,latency,small,memory,memory16,memory200,limits,desktop")
    ap.add_argument("--runs", type=int, default=5, help="rounds per comparison (at least 5 for RESULTS.md)")
    ap.add_argument("--limit-runs", type=int, default=3, help="runs per speed limit")
    ap.add_argument("--size-gib", type=float, default=2.0, help="file size of the loopback cases")
    ap.add_argument("--agg-size-mib", type=float, default=256, help="file size of the aggregation case")
    ap.add_argument("--tail-size-mib", type=float, default=1024, help="file size of the slow-tail case")
    ap.add_argument("--tail-rate-mib", type=float, default=16, help="pace of each normal connection (MiB/s)")
    ap.add_argument("--slow-conn", type=int, default=2, help="which connection of a run crawls")
    ap.add_argument("--lat-size-mib", type=float, default=128, help="file size of the high-latency case")
    ap.add_argument("--lat-mbit", type=float, default=500, help="rate of the high-latency wire (Mbit/s)")
    ap.add_argument("--lat-delay-ms", type=int, default=100, help="delay of the high-latency wire, each way")
    ap.add_argument("--lat-jitter-ms", type=int, default=14, help="random spread of that delay, each way")
    ap.add_argument("--mem-size-mib", type=float, default=1024, help="file size of the memory case")
    ap.add_argument("--mem-rate-mib", type=float, default=8, help="pace of each connection in the memory case")
    ap.add_argument("--slow-disk-ms", type=float, default=8,
                    help="what each write costs on the slow disk of memory16 and memory200")
    ap.add_argument("--work", help="a folder on tmpfs (default: /dev/shm/kelp-bench-PID, removed at the end)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--out", default=os.path.join(HERE, "RESULTS.md"))
    ap.add_argument("--profile", action="store_true", help="perf record one more kelp-fetch run in loopback and aggregate")
    ap.add_argument("--profile-dir", default=os.path.join(REPO, "build", "bench"))
    ap.add_argument("--syscalls", action="store_true",
                    help="count system calls (strace -c) of one more kelp-fetch and curl run in loopback and tls")
    ap.add_argument("--syscalls-before", help="another kelp-fetch (an older build) to count beside it")
    ap.add_argument("--build-note", default="Release build (`-DCMAKE_BUILD_TYPE=Release`, no sanitizers)")
    args = ap.parse_args()

    if os.geteuid() != 0:
        sys.exit("kelpbench: needs root (network namespaces, tc, nginx as root)")
    if args.kelp is None:
        for cand in (os.path.join(REPO, "build", "bench", "tools", "kelp-fetch"),
                     os.path.join(REPO, "build", "bench", "kelp-fetch")):
            if os.access(cand, os.X_OK):
                args.kelp = cand
                break
    if args.kelp is None:
        log("kelp-fetch not found: measuring the other tools only")
    if args.kelp_app is None:
        cand = os.path.join(REPO, "build", "bench", "src", "app", "kelp")
        args.kelp_app = cand if os.access(cand, os.X_OK) else None
    if args.work is None:
        args.work = f"/dev/shm/kelp-bench-{os.getpid()}"
    os.makedirs(args.work, exist_ok=True)
    os.chmod(args.work, 0o755)
    if not args.keep:
        on_exit(lambda: shutil.rmtree(args.work, ignore_errors=True))
    fs = sh(["stat", "-f", "-c", "%T", args.work]).strip()
    if fs != "tmpfs":
        log(f"warning: {args.work} is on {fs}, not tmpfs")
    remove_stale_namespaces()
    cases = [c.strip() for c in args.cases.split(",") if c.strip()]
    for c in cases:
        if not hasattr(Bench, f"case_{c}"):
            sys.exit(f"kelpbench: no case {c!r}")
    # One random file large enough for every case that runs; the sources are its start.
    case_sizes = {"loopback": args.size_gib * GiB, "tls": args.size_gib * GiB, "aggregate": args.agg_size_mib * MiB,
                  "slowtail": args.tail_size_mib * MiB, "latency": args.lat_size_mib * MiB, "small": SMALL_SIZE, "memory": args.mem_size_mib * MiB,
                  "memory16": 64 * MiB,
                  "memory200": max(size for _, size in Bench.MEM200_SIZES),
                  "limits": LIMIT_SPAN * 100 * MiB, "desktop": 0}
    args.random_size = int(max(case_sizes[c] for c in cases)) if cases else 0

    bench = Bench(args)
    bench.load_start = open("/proc/loadavg").read().split()[:3]
    started = time.strftime("%Y-%m-%d %H:%M")
    for c in cases:
        log(f"case {c}")
        t0 = time.monotonic()
        getattr(bench, f"case_{c}")()
        for path in dict.fromkeys(bench.made_sources):
            os.unlink(path)
        bench.made_sources = []
        log(f"case {c} took {time.monotonic() - t0:.0f} s")
    bench.load_end = open("/proc/loadavg").read().split()[:3]
    bench.write(started, time.strftime("%Y-%m-%d %H:%M"))
    log(f"wrote {args.out}")


if __name__ == "__main__":
    main()
