#!/usr/bin/python3
"""Side-by-side benchmarks of tarn and the BitTorrent and HTTP clients people
use, measured in one run on this machine. Called by scripts/bench after the
release build; prints the tables and writes them to bench/results/latest.md.

Every client runs on 127.0.0.1, every file lives on tmpfs, each case runs
three times and the median is shown. A figure never makes this script fail:
a missing client or a failed case reads "failed: <reason>" in its cell and
the run goes on. Processor time and peak resident memory of each client come
from the kernel's accounting of the child process (wait4).
"""
import argparse
import datetime
import http.server
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"  # Debian's, which has the libtorrent binding
LT_CLIENT = os.path.join(HERE, "lt_client.py")
MB = 1e6
GIB = 1 << 30
PIECE_EXPONENT = 19  # 512 KiB pieces: 2048 pieces for 1 GiB
PROFILE_HZ = 999
PROFILE_SECONDS = 20


def say(text=""):
    print(text, flush=True)


class CaseFailed(Exception):
    pass


# ---------------------------------------------------------------- processes

class Child:
    """A client started by this script, watched through its output and
    reaped with wait4 so that its processor time and peak memory are known."""

    live = []  # started and not yet reaped: stopped if the run is cut short

    def __init__(self, argv, log_path, env=None, cwd=None, commands=False):
        self.argv = argv
        self.text = ""
        self.lock = threading.Lock()
        self.rusage = None
        self.status = None
        self.ended = None
        self.log = open(log_path, "ab")
        self.log.write(("$ " + " ".join(argv) + "\n").encode())
        self.log.flush()
        try:
            self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE if commands else subprocess.DEVNULL,
                                         stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, env=env, cwd=cwd)
        except OSError as error:
            self.log.close()
            raise CaseFailed("cannot start %s (%s)" % (os.path.basename(argv[0]), error.strerror))
        self.started = time.monotonic()
        self.pid = self.proc.pid
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        Child.live.append(self)

    def _read(self):
        stream = self.proc.stdout
        while True:
            chunk = stream.read1(65536) if hasattr(stream, "read1") else stream.read(4096)
            if not chunk:
                break
            self.log.write(chunk)
            with self.lock:
                self.text += chunk.decode("utf-8", "replace")
                if len(self.text) > (4 << 20):  # keep the start (ports) and the end
                    self.text = self.text[:65536] + self.text[-(1 << 20):]

    def send(self, line):
        """A line on the child's input; False once it no longer reads."""
        try:
            self.proc.stdin.write((line + "\n").encode())
            self.proc.stdin.flush()
            return True
        except (OSError, ValueError, AttributeError):
            return False

    def output(self):
        with self.lock:
            return self.text

    def reap(self, block=False):
        """Collects the exit status and resource use once the child ended."""
        if self.status is not None:
            return True
        try:
            pid, status, rusage = os.wait4(self.pid, 0 if block else os.WNOHANG)
        except ChildProcessError:
            self.status, self.ended = -1, time.monotonic()
            return True
        if pid == 0:
            return False
        self.ended = time.monotonic()
        self.status, self.rusage = status, rusage
        if self in Child.live:
            Child.live.remove(self)
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        self.reader.join(timeout=5)
        self.log.close()
        return True

    def exit_code(self):
        return os.waitstatus_to_exitcode(self.status) if self.status not in (None, -1) else None

    def wait_for(self, pattern, deadline):
        """Time (monotonic) at which `pattern` appeared in the output; None if
        the child ended first or the deadline passed."""
        regex = re.compile(pattern)
        while time.monotonic() < deadline:
            if regex.search(self.output()):
                return time.monotonic()
            if self.reap():
                return time.monotonic() if regex.search(self.output()) else None
            time.sleep(0.01)
        return None

    def wait_exit(self, deadline):
        while time.monotonic() < deadline:
            if self.reap():
                return True
            time.sleep(0.01)
        return False

    def stop(self, sig=signal.SIGTERM, grace=10.0):
        if self.reap():
            return
        try:
            os.kill(self.pid, sig)
        except ProcessLookupError:
            pass
        if self.wait_exit(time.monotonic() + grace):
            return
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.reap(block=True)

    def cpu_seconds(self):
        return self.rusage.ru_utime + self.rusage.ru_stime

    def peak_mib(self):
        return self.rusage.ru_maxrss / 1024.0

    def tail(self, lines=3):
        text = self.output().replace("\r", "\n")
        kept = [line.strip() for line in text.split("\n") if line.strip()]
        return " / ".join(kept[-lines:])[-200:]


def proc_cpu_seconds(pid):
    """utime+stime of a running process (every thread) from /proc/PID/stat."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepting(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def first_line(argv):
    try:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20)
        lines = done.stdout.decode("utf-8", "replace").strip().splitlines()
        return lines[0].strip() if lines else "?"
    except (OSError, subprocess.SubprocessError) as error:
        return "missing (%s)" % error.__class__.__name__


# ---------------------------------------------------------------- tracker

class Tracker:
    """A scripted tracker on 127.0.0.1: every announce hears of the current
    seeds, except those of the seeds themselves, which hear of nobody."""

    def __init__(self):
        self.seeds = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                try:
                    port = int(query.get("port", ["0"])[0])
                except ValueError:
                    port = 0
                peers = b"" if port in outer.seeds else b"".join(
                    bytes([127, 0, 0, 1, p >> 8, p & 0xFF]) for p in outer.seeds)
                body = b"d8:intervali1800e12:min intervali60e5:peers%d:%se" % (len(peers), peers)
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a client that hangs up early is no concern here

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        return "http://127.0.0.1:%d/announce" % self.port

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# ---------------------------------------------------------------- nginx

class Nginx:
    """nginx from Debian as an unprivileged single process on 127.0.0.1,
    configuration, pid file and logs in its own folder."""

    def __init__(self, folder, root):
        self.folder = folder
        self.port = None
        os.makedirs(os.path.join(folder, "temp"), exist_ok=True)
        for attempt in range(5):
            port = free_port()
            self._configure(port, root)
            ran = subprocess.run(self._command([]), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            if ran.returncode != 0:
                continue
            for wait in range(100):
                if accepting(port):
                    self.port = port
                    return
                time.sleep(0.05)
            self.stop()
        raise CaseFailed("nginx did not start (see %s/error.log)" % folder)

    def _command(self, extra):
        f = self.folder
        return ["/usr/sbin/nginx", "-p", f + "/", "-c", f + "/nginx.conf", "-e",
                f + "/error.log"] + extra

    def _configure(self, port, root):
        f = self.folder
        temp = "".join("  %s_temp_path %s/temp/%s;\n" % (kind, f, kind)
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        text = ("daemon on;\nmaster_process off;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                "events { worker_connections 64; }\n"
                "http {\n  access_log off;\n%s  default_type application/octet-stream;\n"
                "  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 30;\n"
                "  server {\n    listen 127.0.0.1:%d;\n    root %s;\n  }\n}\n"
                % (f, f, temp, port, root))
        with open(os.path.join(f, "nginx.conf"), "w") as conf:
            conf.write(text)

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, urllib.parse.quote(name))

    def stop(self):
        pid_file = os.path.join(self.folder, "nginx.pid")
        try:
            with open(pid_file) as f:
                pid = int(f.read().strip())
        except (OSError, ValueError):
            return
        try:
            os.kill(pid, signal.SIGTERM)  # the one nginx process we started
        except ProcessLookupError:
            return
        for wait in range(100):
            if not os.path.exists(pid_file):
                return
            time.sleep(0.05)


# ---------------------------------------------------------------- results

class Sample:
    def __init__(self, seconds, cpu=None, rss=None, extra=None):
        self.seconds, self.cpu, self.rss = seconds, cpu, rss
        self.extra = extra or {}


class Figure:
    """The runs of one client in one case: medians of the successful runs,
    or the reason none succeeded."""

    def __init__(self, size):
        self.size = size
        self.samples = []
        self.failures = []
        self.slow = False

    def ok(self):
        return bool(self.samples)

    def rate(self):
        return statistics.median(self.size / s.seconds / MB for s in self.samples)

    def median_of(self, getter):
        values = [getter(s) for s in self.samples if getter(s) is not None]
        return statistics.median(values) if values else None

    def cpu_per_gib(self):
        return self.median_of(lambda s: s.cpu / (self.size / GIB) if s.cpu is not None else None)

    def rss(self):
        return self.median_of(lambda s: s.rss)

    def seconds(self):
        return statistics.median(s.seconds for s in self.samples)

    def failure(self):
        return "failed: " + (self.failures[0] if self.failures else "no run")

    def note(self):
        if self.samples and self.failures:
            return "%d of %d runs failed: %s" % (len(self.failures),
                                                  len(self.failures) + len(self.samples),
                                                  self.failures[0])
        return ""

    def runs_text(self):
        text = ", ".join("%.0f" % (self.size / s.seconds / MB) for s in self.samples)
        return text + (" (one run: slow)" if self.slow else "")


def fmt(value, digits=1):
    return "-" if value is None else ("%." + str(digits) + "f") % value


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "-"
    return "%.2f" % (a / b)


# ---------------------------------------------------------------- the bench

class Bench:
    def __init__(self, args):
        self.args = args
        self.size = args.mib << 20
        self.build = os.path.abspath(args.build)
        self.tarn = os.path.join(self.build, "tarn")
        self.work = None
        self.logs = None
        self.deadline = args.deadline or (60 + self.size / (4 * MB))
        self.sections = []
        self.limits = []
        self.notes = []
        self.tracker = None
        self.results_dir = os.path.abspath(args.results)

    # ---- set-up

    def prepare(self):
        need = 2 * self.size + (512 << 20)
        free = shutil.disk_usage(self.args.tmpfs).free
        say("tmpfs %s: %.1f GiB free, this run needs about %.1f GiB"
            % (self.args.tmpfs, free / GIB, need / GIB))
        if free < need:
            say("bench: not enough room on %s for %d MiB of data and one download: "
                "free some, or run with --mib N" % (self.args.tmpfs, self.args.mib))
            return False
        os.makedirs(self.results_dir, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix="tarn-bench-", dir=self.args.tmpfs)
        os.chmod(self.work, 0o700)
        self.logs = os.path.join(self.work, "logs")
        os.makedirs(self.logs)
        self.seed_dir = os.path.join(self.work, "seed")
        os.makedirs(self.seed_dir)
        self.name = "bench.bin"
        self.data = os.path.join(self.seed_dir, self.name)
        say("making %d MiB of random data in %s" % (self.args.mib, self.work))
        with open(self.data, "wb") as out:
            left = self.size
            while left > 0:
                chunk = min(left, 16 << 20)
                out.write(os.urandom(chunk))
                left -= chunk
        self.tracker = Tracker()
        self.torrent = os.path.join(self.work, "bench.torrent")
        made = subprocess.run(["mktorrent", "-l", str(PIECE_EXPONENT), "-a", self.tracker.url(),
                               "-o", self.torrent, self.data],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if made.returncode != 0:
            say("bench: mktorrent failed: %s" % made.stderr.decode(errors="replace").strip())
            return False
        return True

    def cleanup(self):
        for child in list(Child.live):
            child.stop(grace=5)
        if self.tracker:
            self.tracker.close()
        if self.work and not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)

    def fresh_dir(self, label):
        path = tempfile.mkdtemp(prefix=label + "-", dir=self.work)
        return path

    def log_path(self, label):
        return os.path.join(self.logs, label + ".log")

    def tarn_env(self):
        """A home of its own for each tarn run, so that no resume data or
        settings from an earlier run are found."""
        home = self.fresh_dir("home")
        env = dict(os.environ)
        env["HOME"] = home
        for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            env.pop(key, None)
        return env

    def have_tarn(self):
        return os.access(self.tarn, os.X_OK)

    def verify(self, path):
        if not os.path.exists(path):
            raise CaseFailed("no file at %s" % os.path.relpath(path, self.work))
        if os.path.getsize(path) != self.size:
            raise CaseFailed("file has %d bytes" % os.path.getsize(path))
        done = subprocess.run(["cmp", "-s", path, self.data])
        if done.returncode != 0:
            raise CaseFailed("content differs from the source")

    def run_case(self, figure, label, fn, runs=None):
        """Runs one client's case the given number of times; a run that
        misses its deadline ends the remaining runs of that client."""
        for run in range(runs or self.args.runs):
            try:
                sample = fn("%s-%d" % (label, run + 1))
                figure.samples.append(sample)
                if sample.seconds > self.args.slow_seconds and run + 1 < (runs or self.args.runs):
                    figure.slow = True
                    say("  %-28s slower than %.0f s: one run only" % (label, self.args.slow_seconds))
                    break
                say("  %-28s run %d: %.1f MB/s%s" % (label, run + 1,
                                                     self.size / sample.seconds / MB,
                                                     "" if sample.cpu is None else
                                                     ", %.2f CPU s, %.0f MiB" % (sample.cpu, sample.rss or 0)))
            except CaseFailed as error:
                figure.failures.append(str(error))
                say("  %-28s run %d: failed: %s" % (label, run + 1, error))
                if "deadline" in str(error) or "cannot start" in str(error):
                    break
            except Exception as error:  # a broken case never stops the run
                figure.failures.append("%s: %s" % (error.__class__.__name__, error))
                say("  %-28s run %d: failed: %s" % (label, run + 1, figure.failures[-1]))
        return figure

    # ---- clients

    def run_to_end(self, child, out, stop_signal=signal.SIGTERM):
        """Waits for a downloading client to exit, checks its copy, returns its sample."""
        if not child.wait_exit(child.started + self.deadline):
            child.stop(stop_signal)
            raise CaseFailed("deadline of %.0f s passed (%s)" % (self.deadline, child.tail()))
        if child.exit_code() != 0:
            raise CaseFailed("exit %s (%s)" % (child.exit_code(), child.tail()))
        self.verify(os.path.join(out, self.name))
        return Sample(child.ended - child.started, child.cpu_seconds(), child.peak_mib())

    def leech_tarn(self, label, torrent, ports, seeds=(), extra=()):
        if not self.have_tarn():
            raise CaseFailed("no tarn in %s (the tool is not in this build)" % self.build)
        out = self.fresh_dir(label)
        try:
            argv = [self.tarn, "get", torrent, "-o", out, "--allow-local",
                    "--port", str(free_port())] + list(extra)
            for port in ports:
                argv += ["--peer", "127.0.0.1:%d" % port]
            return self.run_to_end(Child(argv, self.log_path(label), env=self.tarn_env()), out,
                                   signal.SIGINT)
        finally:
            shutil.rmtree(out, ignore_errors=True)

    def leech_libtorrent(self, label, torrent, ports, seeds=()):
        out = self.fresh_dir(label)
        try:
            argv = [PYTHON, LT_CLIENT, "leech", torrent, out]
            for port in ports:
                argv += ["--peer", str(port)]
            child = Child(argv, self.log_path(label))
            if not child.wait_exit(child.started + self.deadline):
                child.stop()
                raise CaseFailed("deadline of %.0f s passed (%s)" % (self.deadline, child.tail()))
            done = re.search(r"DONE ([0-9.]+)", child.output())
            if child.exit_code() != 0 or not done:
                raise CaseFailed("exit %s (%s)" % (child.exit_code(), child.tail()))
            self.verify(os.path.join(out, self.name))
            # Timed inside the script from adding the torrent: the start of
            # the interpreter is not counted against the library.
            return Sample(float(done.group(1)), child.cpu_seconds(), child.peak_mib())
        finally:
            shutil.rmtree(out, ignore_errors=True)

    def leech_aria2(self, label, torrent, ports, seeds=()):
        out = self.fresh_dir(label)
        try:
            argv = ["aria2c", "--dir", out, "--seed-time=0", "--enable-dht=false",
                    "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                    "--listen-port", str(free_port()), "--file-allocation=falloc",
                    "--summary-interval=0", "--console-log-level=warn", "--no-conf=true",
                    "--max-overall-download-limit=0", torrent]
            return self.run_to_end(Child(argv, self.log_path(label)), out)
        finally:
            shutil.rmtree(out, ignore_errors=True)

    def leech_transmission(self, label, torrent, ports, seeds=()):
        out = self.fresh_dir(label)
        config = self.fresh_dir(label + "-config")
        try:
            with open(os.path.join(config, "settings.json"), "w") as settings:
                settings.write('{\n "bind-address-ipv4": "127.0.0.1",\n "bind-address-ipv6": "::1",\n'
                               ' "dht-enabled": false,\n "lpd-enabled": false,\n'
                               ' "pex-enabled": false,\n "utp-enabled": false,\n'
                               ' "port-forwarding-enabled": false,\n "blocklist-enabled": false,\n'
                               ' "incomplete-dir-enabled": false,\n "rename-partial-files": false,\n'
                               ' "ratio-limit-enabled": false,\n "speed-limit-up-enabled": false,\n'
                               ' "speed-limit-down-enabled": false,\n "peer-limit-global": 500,\n'
                               ' "peer-limit-per-torrent": 100\n}\n')
            # -et: plain connections preferred, as the other clients have them.
            port = free_port()
            argv = ["transmission-cli", "-et", "-M", "-D", "-U", "-g", config,
                    "-p", str(port), "-w", out, torrent]
            child = Child(argv, self.log_path(label))
            # It hears of the seeds from the tracker but does not call peers
            # on the loopback address: the seeds call it instead, once it
            # listens. It keeps seeding; its status line says so once every
            # piece is checked.
            done = None
            deadline = child.started + self.deadline
            while done is None and time.monotonic() < deadline and not child.reap():
                if accepting(port):
                    for seed in seeds:
                        seed.send("connect %d" % port)
                done = child.wait_for(r"Seeding", min(deadline, time.monotonic() + 2))
            child.stop(signal.SIGINT)
            if done is None:
                if child.exit_code() not in (None, 0):
                    raise CaseFailed("exit %s (%s)" % (child.exit_code(), child.tail()))
                raise CaseFailed("deadline of %.0f s passed (%s)" % (self.deadline, child.tail()))
            self.verify(os.path.join(out, self.name))
            return Sample(done - child.started, child.cpu_seconds(), child.peak_mib())
        finally:
            shutil.rmtree(out, ignore_errors=True)
            shutil.rmtree(config, ignore_errors=True)

    def start_lt_seed(self, label, torrent=None, check=True, wait=True):
        argv = [PYTHON, LT_CLIENT, "seed", torrent or self.torrent, self.seed_dir]
        if check:
            argv.append("--check")
        child = Child(argv, self.log_path(label), commands=True)
        return self.await_lt_seed(child) if wait else child

    def await_lt_seed(self, child):
        if child.wait_for(r"SEEDING", time.monotonic() + self.deadline) is None:
            child.stop()
            raise CaseFailed("libtorrent seed did not start (%s)" % child.tail())
        child.port = int(re.search(r"PORT (\d+)", child.output()).group(1))
        return child

    def start_tarn_seed(self, label, torrent=None):
        """A tarn seed on the complete data, once it has checked it."""
        if not self.have_tarn():
            raise CaseFailed("no tarn in %s (the tool is not in this build)" % self.build)
        port = free_port()
        argv = [self.tarn, "get", torrent or self.torrent, "-o", self.seed_dir, "--seed",
                "--allow-local", "--port", str(port)]
        child = Child(argv, self.log_path(label), env=self.tarn_env())
        child.port = port
        if child.wait_for(TARN_SEEDING, time.monotonic() + self.deadline) is None:
            child.stop(signal.SIGINT)
            raise CaseFailed("tarn seed did not report seeding (%s)" % child.tail())
        return child

    # ---- rows

    def download_row(self, number, title, seed_count):
        say("\n== %d. %s" % (number, title))
        seeds = []
        figures = {}
        try:
            # The seeds check their data before serving: a seed that takes
            # it on trust hashes each piece when it is first asked for, which
            # would slow down whichever client comes first.
            for index in range(seed_count):
                seeds.append(self.start_lt_seed("row%d-ltseed%d" % (number, index + 1),
                                                check=True, wait=False))
            for seed in seeds:
                self.await_lt_seed(seed)
        except CaseFailed as error:
            for seed in seeds:
                seed.stop()
            self.add_download_table(number, title, {}, "failed: %s" % error)
            return
        ports = [seed.port for seed in seeds]
        self.tracker.seeds = ports
        clients = [("tarn", self.leech_tarn), ("libtorrent", self.leech_libtorrent),
                   ("aria2c", self.leech_aria2), ("transmission-cli", self.leech_transmission)]
        try:
            for name, leech in clients:
                figures[name] = self.run_case(
                    Figure(self.size), "row%d-%s" % (number, name),
                    lambda label, leech=leech: leech(label, self.torrent, ports, seeds))
            if number == 1 and self.args.profile and figures["tarn"].ok():
                self.profile_tarn_download(number, "download from one libtorrent seed",
                                           self.torrent, ports)
        finally:
            self.tracker.seeds = []
            for seed in seeds:
                seed.stop()
        self.add_download_table(number, title, figures)

    def add_download_table(self, number, title, figures, failure=None):
        lines = ["### %d. %s" % (number, title), "",
                 "| client | MB/s | CPU s/GiB | peak RSS MiB | MB/s vs libtorrent | "
                 "CPU vs libtorrent | RSS vs libtorrent | runs (MB/s) |",
                 "|---|---:|---:|---:|---:|---:|---:|---|"]
        if failure:
            lines.append("| all | %s | | | | | | |" % failure)
        reference = figures.get("libtorrent")
        ref_ok = reference is not None and reference.ok()
        for name, figure in figures.items():
            if not figure.ok():
                lines.append("| %s | %s | | | | | | |" % (name, figure.failure()))
                continue
            lines.append("| %s | %.1f | %s | %s | %s | %s | %s | %s |" % (
                name, figure.rate(), fmt(figure.cpu_per_gib(), 2), fmt(figure.rss(), 0),
                ratio(figure.rate(), reference.rate()) if ref_ok else "-",
                ratio(figure.cpu_per_gib(), reference.cpu_per_gib()) if ref_ok else "-",
                ratio(figure.rss(), reference.rss()) if ref_ok else "-",
                figure.runs_text()))
            if figure.note():
                self.notes.append("row %d, %s: %s" % (number, name, figure.note()))
        if number == 1:
            lines.append("")
            lines.append(self.goal_line(figures.get("tarn"), reference, 1.0, "throughput"))
        lines.append("")
        self.sections.append("\n".join(lines))

    def goal_line(self, ours, reference, goal, what):
        if ours is None or not ours.ok() or reference is None or not reference.ok():
            return "Goal: at least %.1f times libtorrent's %s: not measured." % (goal, what)
        value = ours.rate() / reference.rate()
        return "Goal: at least %.1f times libtorrent's %s: %.2f, %s." % (
            goal, what, value, "met" if value >= goal else "missed")

    def row3(self):
        say("\n== 3. Our seed to a libtorrent leecher")
        figures = {}
        seed_cpu = {}
        for name, start in (("tarn", self.start_tarn_seed), ("libtorrent", self.start_lt_seed)):
            figure = Figure(self.size)
            figures[name] = figure
            try:
                seed = start("row3-%s-seed" % name)
            except CaseFailed as error:
                figure.failures.append(str(error))
                say("  %-28s failed: %s" % (name, error))
                continue
            try:
                cpu_before = proc_cpu_seconds(seed.pid)
                self.run_case(figure, "row3-%s-to-libtorrent" % name,
                              lambda label: self.leech_libtorrent(label, self.torrent, [seed.port]))
                if figure.ok():
                    seed_cpu[name] = (proc_cpu_seconds(seed.pid) - cpu_before) / len(
                        figure.samples) / (self.size / GIB)
                if name == "tarn" and self.args.profile and figure.ok():
                    self.profile_seed(seed)
            finally:
                seed.stop(signal.SIGINT if name == "tarn" else signal.SIGTERM)
        lines = ["### 3. Our seed to a libtorrent leecher", "",
                 "| seed | MB/s | seed CPU s/GiB | leecher CPU s/GiB | MB/s vs libtorrent seed |"
                 " runs (MB/s) |", "|---|---:|---:|---:|---:|---|"]
        reference = figures.get("libtorrent")
        for name, figure in figures.items():
            if not figure.ok():
                lines.append("| %s | %s | | | | |" % (name, figure.failure()))
                continue
            lines.append("| %s | %.1f | %s | %s | %s | %s |" % (
                name, figure.rate(), fmt(seed_cpu.get(name), 2), fmt(figure.cpu_per_gib(), 2),
                ratio(figure.rate(), reference.rate()) if reference.ok() else "-",
                figure.runs_text()))
            if figure.note():
                self.notes.append("row 3, %s: %s" % (name, figure.note()))
        lines += ["", self.goal_line(figures.get("tarn"), reference, 1.0, "throughput"), ""]
        self.sections.append("\n".join(lines))

    def check_tarn(self, label, profile=None):
        """tarn on a folder that holds the complete data (a fresh link to it,
        and a fresh home: nothing remembered) ends once it has checked it."""
        if not self.have_tarn():
            raise CaseFailed("no tarn in %s (the tool is not in this build)" % self.build)
        folder = self.fresh_dir(label)
        try:
            os.link(self.data, os.path.join(folder, self.name))
            argv = [self.tarn, "get", self.torrent, "-o", folder, "--no-peer", "--allow-local",
                    "--port", str(free_port())]
            if profile:
                argv = ["perf", "record", "-q", "-e", "cpu-clock", "-F", str(PROFILE_HZ), "-g",
                        "-o", profile] + argv
            child = Child(argv, self.log_path(label), env=self.tarn_env())
            if not child.wait_exit(child.started + self.deadline):
                child.stop(signal.SIGINT)
                raise CaseFailed("deadline of %.0f s passed (%s)" % (self.deadline, child.tail()))
            if child.exit_code() != 0:
                raise CaseFailed("exit %s (%s)" % (child.exit_code(), child.tail()))
            return Sample(child.ended - child.started, child.cpu_seconds(), child.peak_mib())
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def check_libtorrent(self, label):
        folder = self.fresh_dir(label)
        try:
            os.link(self.data, os.path.join(folder, self.name))
            child = Child([PYTHON, LT_CLIENT, "check", self.torrent, folder], self.log_path(label))
            if not child.wait_exit(child.started + self.deadline):
                child.stop()
                raise CaseFailed("deadline of %.0f s passed (%s)" % (self.deadline, child.tail()))
            done = re.search(r"DONE ([0-9.]+)", child.output())
            if child.exit_code() != 0 or not done:
                raise CaseFailed("exit %s (%s)" % (child.exit_code(), child.tail()))
            return Sample(float(done.group(1)), child.cpu_seconds(), child.peak_mib())
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def row4(self):
        say("\n== 4. Checking existing data")
        figures = {"tarn": self.run_case(Figure(self.size), "row4-tarn", self.check_tarn),
                   "libtorrent": self.run_case(Figure(self.size), "row4-libtorrent",
                                               self.check_libtorrent)}
        if self.args.profile and figures["tarn"].ok():
            self.profile_check()
        lines = ["### 4. Checking %d MiB of existing data" % self.args.mib, "",
                 "| checker | MB/s | seconds | CPU s/GiB | peak RSS MiB | MB/s vs libtorrent |"
                 " runs (MB/s) |", "|---|---:|---:|---:|---:|---:|---|"]
        reference = figures["libtorrent"]
        for name, figure in figures.items():
            if not figure.ok():
                lines.append("| %s | %s | | | | | |" % (name, figure.failure()))
                continue
            lines.append("| %s | %.1f | %.2f | %s | %s | %s | %s |" % (
                name, figure.rate(), figure.seconds(), fmt(figure.cpu_per_gib(), 2),
                fmt(figure.rss(), 0),
                ratio(figure.rate(), reference.rate()) if reference.ok() else "-",
                figure.runs_text()))
            if figure.note():
                self.notes.append("row 4, %s: %s" % (name, figure.note()))
        lines += ["", self.goal_line(figures["tarn"], reference, 0.9, "checking rate"),
                  "tarn is timed from its start to its exit (loading the torrent, checking, "
                  "ending); libtorrent from adding the torrent to the end of its check.", ""]
        self.sections.append("\n".join(lines))

    def row5(self):
        say("\n== 5. SHA-1 and the key exchange")
        sha1 = os.path.join(self.build, "bench", "bench_sha1")
        keyx = os.path.join(self.build, "bench", "bench_keyxchg")
        ours, openssl, exchange = [], [], []
        failures = []
        for run in range(self.args.runs):
            for program, pattern, sinks in (
                    (sha1, r"result: sha1_mbps=([0-9.]+) openssl_mbps=([0-9.]+)", (ours, openssl)),
                    (keyx, r"result: keyxchg_one_side_us=([0-9.]+)", (exchange,))):
                label = "row5-%s-%d" % (os.path.basename(program), run + 1)
                try:
                    child = Child([program], self.log_path(label))
                    if not child.wait_exit(child.started + 120):
                        child.stop()
                        raise CaseFailed("deadline of 120 s passed")
                    found = re.search(pattern, child.output())
                    if child.exit_code() != 0 or not found:
                        raise CaseFailed("%s: exit %s, no result line (%s)" % (
                            os.path.basename(program), child.exit_code(), child.tail()))
                    for sink, value in zip(sinks, found.groups()):
                        if float(value) > 0:
                            sink.append(float(value))
                except CaseFailed as error:
                    failures.append(str(error))
        say("  SHA-1 ours %s MB/s, openssl %s MB/s, key exchange %s us" % (
            [round(v) for v in ours], [round(v) for v in openssl], [round(v) for v in exchange]))
        med = lambda values: statistics.median(values) if values else None
        sha_ours, sha_ref, kx = med(ours), med(openssl), med(exchange)
        why = "failed: " + failures[0] if failures else "failed: no figure"
        lines = ["### 5. SHA-1 and the key exchange", "",
                 "| figure | ours | reference | ratio |", "|---|---:|---:|---:|",
                 "| SHA-1, 16 KiB buffers, MB/s | %s | %s (openssl speed -evp sha1) | %s |" % (
                     fmt(sha_ours) if sha_ours else why, fmt(sha_ref) if sha_ref else why,
                     ratio(sha_ours, sha_ref)),
                 "| one key exchange (one side: 2 exponentiations, SHA-1, RC4 keys), us | %s | | |"
                 % (fmt(kx) if kx else why), ""]
        if sha_ours and sha_ref:
            value = sha_ours / sha_ref
            lines += ["Goal: SHA-1 at least 0.9 times OpenSSL: %.2f, %s." % (
                value, "met" if value >= 0.9 else "missed"), ""]
        self.sections.append("\n".join(lines))

    def row6(self):
        say("\n== 6. Idle CPU of a seeding engine with no peers")
        windows = self.args.runs
        span = self.args.idle_seconds
        seeds = {}
        values = {"tarn": [], "libtorrent": []}
        reasons = {}
        try:
            for name, start in (("tarn", self.start_tarn_seed), ("libtorrent", self.start_lt_seed)):
                try:
                    seeds[name] = start("row6-%s-idle" % name)
                except CaseFailed as error:
                    reasons[name] = str(error)
            if seeds:
                time.sleep(2)  # let the start settle
                before = {name: proc_cpu_seconds(s.pid) for name, s in seeds.items()}
                for window in range(windows):
                    started = time.monotonic()
                    time.sleep(span)
                    elapsed = time.monotonic() - started
                    for name, seed in seeds.items():
                        try:
                            now = proc_cpu_seconds(seed.pid)
                        except (OSError, IndexError):
                            reasons[name] = "the process ended while idle"
                            continue
                        values[name].append(100.0 * (now - before[name]) / elapsed)
                        before[name] = now
                    say("  window %d: %s" % (window + 1, ", ".join(
                        "%s %.2f %%" % (n, v[-1]) for n, v in values.items() if v)))
        finally:
            for name, seed in seeds.items():
                seed.stop(signal.SIGINT if name == "tarn" else signal.SIGTERM)
        lines = ["### 6. Idle CPU, one torrent seeding, no peers, %d windows of %.0f s" % (
            windows, span), "", "| engine | % of one core | windows |", "|---|---:|---|"]
        for name in ("tarn", "libtorrent"):
            if values[name]:
                lines.append("| %s | %.2f | %s |" % (name, statistics.median(values[name]),
                                                     ", ".join("%.2f" % v for v in values[name])))
            else:
                lines.append("| %s | failed: %s | |" % (name, reasons.get(name, "no figure")))
        if values["tarn"]:
            value = statistics.median(values["tarn"])
            lines += ["", "Goal: at most 2 %% of one core: %.2f %%, %s." % (
                value, "met" if value <= 2.0 else "missed")]
        lines += ["", "From /proc/PID/stat (every thread of the process); libtorrent's figure is "
                  "its Python client, which wakes once a second.", ""]
        self.sections.append("\n".join(lines))

    def tarn_web_seed_support(self):
        if not self.have_tarn():
            return False
        done = subprocess.run([self.tarn, "make", "--help"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        return b"--web-seed" in done.stdout

    def fetch_http(self, label, program, url):
        out = self.fresh_dir(label)
        try:
            if program == "curl":
                argv = ["curl", "-s", "-S", "-f", "-o", os.path.join(out, self.name), url]
            else:
                argv = ["aria2c", "--dir", out, "--out", self.name, "--file-allocation=falloc",
                        "--summary-interval=0", "--console-log-level=warn", "--no-conf=true",
                        "--max-overall-download-limit=0", url]
            return self.run_to_end(Child(argv, self.log_path(label)), out)
        finally:
            shutil.rmtree(out, ignore_errors=True)

    def make_web_torrent(self, url):
        path = os.path.join(self.work, "web.torrent")
        made = subprocess.run([self.tarn, "make", self.data, "-o", path, "--web-seed", url,
                               "--piece-size", str(1 << PIECE_EXPONENT)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if made.returncode != 0 or not os.path.exists(path):
            raise CaseFailed("tarn make --web-seed: exit %d (%s)" % (
                made.returncode, made.stdout.decode(errors="replace").strip()[-200:]))
        return path

    def row7(self):
        say("\n== 7. Web seed: %d MiB from nginx" % self.args.mib)
        figures = {}
        tarn_cell = None
        nginx = None
        try:
            nginx = Nginx(self.fresh_dir("nginx"), self.seed_dir)
            url = nginx.url(self.name)
            if not self.have_tarn():
                tarn_cell = "failed: no tarn in %s (the tool is not in this build)" % self.build
            elif not self.tarn_web_seed_support():
                tarn_cell = "n/a (no web seed support in this build)"
            else:
                figure = Figure(self.size)
                figures["tarn"] = figure
                try:
                    web = self.make_web_torrent(url)
                    self.run_case(figure, "row7-tarn",
                                  lambda label: self.leech_tarn(label, web, [], extra=["--no-peer"]))
                    if self.args.profile and figure.ok():
                        self.profile_tarn_download(7, "web seed only", web, [], ["--no-peer"])
                except CaseFailed as error:
                    figure.failures.append(str(error))
            for name in ("curl", "aria2c"):
                figures[name] = self.run_case(
                    Figure(self.size), "row7-%s" % name,
                    lambda label, name=name: self.fetch_http(label, name, url))
        except CaseFailed as error:
            tarn_cell = tarn_cell or "failed: %s" % error
            for name in ("curl", "aria2c"):
                figures.setdefault(name, Figure(self.size)).failures.append(str(error))
        finally:
            if nginx:
                nginx.stop()
        lines = ["### 7. Web seed: %d MiB from nginx on 127.0.0.1" % self.args.mib, "",
                 "| client | MB/s | CPU s/GiB | peak RSS MiB | MB/s vs curl | runs (MB/s) |",
                 "|---|---:|---:|---:|---:|---|"]
        if tarn_cell:
            lines.append("| tarn (web seed only) | %s | | | | |" % tarn_cell)
        reference = figures.get("curl")
        for name, figure in figures.items():
            shown = "tarn (web seed only)" if name == "tarn" else name
            if not figure.ok():
                lines.append("| %s | %s | | | | |" % (shown, figure.failure()))
                continue
            lines.append("| %s | %.1f | %s | %s | %s | %s |" % (
                shown, figure.rate(), fmt(figure.cpu_per_gib(), 2), fmt(figure.rss(), 0),
                ratio(figure.rate(), reference.rate()) if reference and reference.ok() else "-",
                figure.runs_text()))
            if figure.note():
                self.notes.append("row 7, %s: %s" % (name, figure.note()))
        lines += ["", "aria2c and curl fetch the file's URL with their defaults (one "
                  "connection); tarn downloads a torrent whose only source is that URL.", ""]
        self.sections.append("\n".join(lines))

    # ---- profiles

    def profile_path(self, number):
        return os.path.join(self.work, "perf-row%d.data" % number)

    def profile_tarn_download(self, number, what, torrent, ports, extra=()):
        """Samples a downloading tarn for a while once it is under way; the
        run itself is not timed and is stopped afterwards."""
        label = "row%d-tarn-profile" % number
        say("  profiling tarn for up to %d s (perf record -p)" % PROFILE_SECONDS)
        data = self.profile_path(number)
        out = self.fresh_dir(label)
        child = None
        try:
            argv = [self.tarn, "get", torrent, "-o", out, "--allow-local",
                    "--port", str(free_port())] + list(extra)
            for port in ports:
                argv += ["--peer", "127.0.0.1:%d" % port]
            child = Child(argv, self.log_path(label), env=self.tarn_env())
            time.sleep(1.0)  # past the start: connections made, transfer under way
            perf = Child(["perf", "record", "-q", "-e", "cpu-clock", "-F", str(PROFILE_HZ), "-g",
                          "-p", str(child.pid), "-o", data, "--", "sleep", str(PROFILE_SECONDS)],
                         self.log_path(label + "-perf"))
            while not perf.reap():
                if child.reap():  # finished early: the samples so far are enough
                    perf.stop(signal.SIGINT, grace=30)
                time.sleep(0.05)
            self.summarise_profile(number, what, data, perf.ended - perf.started, child.pid)
        except CaseFailed as error:
            self.limits.append("- Row %d: no profile (%s)." % (number, error))
        finally:
            if child:
                child.stop(signal.SIGINT)
            shutil.rmtree(out, ignore_errors=True)

    def profile_seed(self, seed):
        say("  profiling the tarn seed (perf record -p)")
        data = self.profile_path(3)
        perf = None
        try:
            perf = Child(["perf", "record", "-q", "-e", "cpu-clock", "-F", str(PROFILE_HZ), "-g",
                          "-p", str(seed.pid), "-o", data], self.log_path("row3-perf"))
            time.sleep(0.5)
            sample = self.leech_libtorrent("row3-tarn-profile", self.torrent, [seed.port])
            perf.stop(signal.SIGINT, grace=30)
            self.summarise_profile(3, "our seed to libtorrent", data, sample.seconds, seed.pid)
        except CaseFailed as error:
            if perf:
                perf.stop(signal.SIGINT, grace=30)
            self.limits.append("- Row 3: no profile (%s)." % error)

    def profile_check(self):
        say("  profiling tarn's check (perf record)")
        data = self.profile_path(4)
        try:
            sample = self.check_tarn("row4-tarn-profile", profile=data)
            self.summarise_profile(4, "checking existing data", data, sample.seconds)
        except CaseFailed as error:
            self.limits.append("- Row 4: no profile (%s)." % error)

    def perf_report(self, data, extra):
        done = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "-n",
                               "-g", "none"] + extra,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300)
        return done.stdout.decode("utf-8", "replace")

    def summarise_profile(self, number, what, data, wall, main_tid=None):
        """Per-thread load and the top functions of tarn during the case, as
        perf sampled them; written to bench/results/profile-rowN.txt."""
        try:
            self.write_profile(number, what, data, wall, main_tid)
        except Exception as error:  # a profile never costs the row its figures
            self.limits.append("- Row %d: no profile summary (%s: %s)." % (
                number, error.__class__.__name__, error))
        finally:
            if os.path.exists(data):
                os.remove(data)

    def write_profile(self, number, what, data, wall, main_tid):
        try:
            threads = self.perf_report(data, ["--sort", "pid"])
            symbols = self.perf_report(data, ["--sort", "dso,symbol", "--percent-limit", "0.7"])
            header = subprocess.run(["perf", "report", "-i", data, "--header-only"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    timeout=60).stdout.decode("utf-8", "replace")
        except (OSError, subprocess.SubprocessError) as error:
            self.limits.append("- Row %d: perf report failed (%s)." % (number, error))
            return
        # Loads are over the span of the samples: the start of perf itself and
        # the writing of its file are not part of the case.
        span = re.search(r"sample duration :\s*([0-9.]+) ms", header)
        if span and float(span.group(1)) > 0:
            wall = float(span.group(1)) / 1000.0
        rows = []
        for line in threads.splitlines():
            # "pid" is perf's key for one thread: "TID:COMMAND".
            found = re.match(r"\s*([0-9.]+)%\s+(\d+)\s+(\d+):(\S+)", line)
            if found and found.group(4) == "tarn":
                rows.append((int(found.group(3)), int(found.group(2)), float(found.group(1))))
        rows.sort()
        if main_tid is None and rows:
            main_tid = rows[0][0]  # the first thread of a process has the lowest id
        others = [tid for tid, n, share in rows if tid != main_tid]
        names = {tid: "thread %d" % (index + 2) for index, tid in enumerate(others)}
        names[main_tid] = "main thread"
        thread_text = ", ".join("%s %.0f %%" % (names[tid], 100.0 * n / PROFILE_HZ / wall)
                                for tid, n, share in rows)
        busiest = max((100.0 * n / PROFILE_HZ / wall for tid, n, share in rows), default=0)
        total = sum(100.0 * n / PROFILE_HZ / wall for tid, n, share in rows)
        top = []
        kernel = 0.0
        categories = {}
        for line in symbols.splitlines():
            found = re.match(r"\s*([0-9.]+)%\s+\d+\s+(\S+)\s+\[(.)\]\s+(.+?)(\s+-\s+-)?\s*$", line)
            if not found:
                continue
            share, dso, mode, symbol = float(found.group(1)), found.group(2), found.group(3), found.group(4)
            if mode == "k":
                kernel += share
            category = classify(symbol, mode)
            categories[category] = categories.get(category, 0.0) + share
            if len(top) < 6:
                top.append("%s %.0f %%" % (symbol.split("(")[0][:48], share))
        summary_path = os.path.join(self.results_dir, "profile-row%d.txt" % number)
        with open(summary_path, "w") as out:
            out.write("tarn, row %d (%s): perf record -e cpu-clock -F %d -g, %.1f s wall\n\n"
                      % (number, what, PROFILE_HZ, wall))
            out.write("## samples per thread (percent of one core = samples / %d / wall)\n"
                      % PROFILE_HZ)
            out.write(strip_perf_header(threads))
            out.write("\n## top functions (no children)\n")
            out.write(strip_perf_header(symbols))
        verdict = ("the busiest thread is saturated (%.0f %% of a core)" % busiest
                   if busiest >= 85 else
                   "no thread is saturated (busiest %.0f %% of a core): it waits more than it works"
                   % busiest)
        shares = ", ".join("%s %.0f %%" % (k, v) for k, v in
                           sorted(categories.items(), key=lambda kv: -kv[1]) if v >= 2)
        self.limits.append(
            "- Row %d (%s): %s. Threads: %s (all together %.0f %% of a core). Where the samples "
            "fall: %s; kernel %.0f %%. Top functions: %s. (profile-row%d.txt)"
            % (number, what, verdict, thread_text or "-", total, shares or "-", kernel,
               "; ".join(top) or "-", number))

    # ---- report

    def versions(self):
        try:
            import_lt = subprocess.run([PYTHON, "-c", "import libtorrent; print(libtorrent.__version__)"],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20)
            lt_version = import_lt.stdout.decode().strip().splitlines()[-1]
        except (OSError, subprocess.SubprocessError, IndexError):
            lt_version = "missing"
        short = lambda argv, words: " ".join(first_line(argv).split()[:words])
        return [
            short([self.tarn, "--version"], 6) if self.have_tarn() else "tarn: not built",
            "libtorrent " + lt_version + " (Python binding)",
            short(["aria2c", "--version"], 3),
            short(["transmission-cli", "--version"], 3),
            short(["curl", "--version"], 2),
            short(["/usr/sbin/nginx", "-v"], 3),
            short(["openssl", "version"], 2),
            "Python " + platform.python_version(),
        ]

    def machine(self):
        model = "?"
        try:
            with open("/proc/cpuinfo") as info:
                for line in info:
                    if line.startswith("model name"):
                        model = line.split(":", 1)[1].strip()
                        break
        except OSError:
            pass
        mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / GIB
        return "%s, %d cores, %.0f GiB memory, Linux %s" % (model, os.cpu_count() or 0, mem,
                                                             platform.release())

    def report(self, started):
        now = datetime.datetime.now(datetime.timezone.utc)
        head = ["# Benchmarks side by side", "",
                "Run of %s UTC, %.0f minutes. Machine: %s." % (now.strftime("%Y-%m-%d %H:%M"),
                                                              (time.monotonic() - started) / 60,
                                                              self.machine()),
                "", "Versions: " + "; ".join(self.versions()) + ".", "",
                "Every client on 127.0.0.1, data on tmpfs (%s), %d MiB single-file torrent with "
                "%d KiB pieces, each case %d times, medians shown. MB/s are 10^6 bytes per "
                "second of wall time; CPU is user+system seconds of the client's process (all "
                "its threads, from wait4); peak RSS is its ru_maxrss (file pages it maps count "
                "too). The seeds of rows 1 and 2 are libtorrent's Python client with the "
                "high-performance seed preset; a scripted tracker on 127.0.0.1 names them to "
                "every client; tarn and libtorrent are also given their addresses."
                % (self.args.tmpfs, self.args.mib, (1 << PIECE_EXPONENT) >> 10, self.args.runs),
                ""]
        body = head + self.sections
        body += ["## What limits our figure", ""]
        if self.limits:
            body += self.limits
            body += ["", "Measured with perf (software clock sampling: this machine has no "
                     "hardware counters) on one extra run of tarn per row; share per thread "
                     "is samples / rate / wall time. Raw summaries are in bench/results/."]
        else:
            body += ["- No profile in this run (%s)." % (
                "--no-profile" if not self.args.profile else "tarn not built or its cases failed")]
        if self.notes:
            body += ["", "## Notes", ""] + ["- " + note for note in self.notes]
        text = "\n".join(body) + "\n"
        say("\n" + text)
        os.makedirs(self.results_dir, exist_ok=True)
        with open(os.path.join(self.results_dir, self.args.output), "w") as out:
            out.write(text)
        say("written to %s" % os.path.join(self.results_dir, self.args.output))


# tarn's progress line says it is seeding once every piece is checked.
TARN_SEEDING = r"(?i)seeding"


def classify(symbol, mode):
    s = symbol.lower()
    if "sha1" in s or "sha_" in s:
        return "SHA-1"
    if "memcpy" in s or "memmove" in s or "copy_user" in s or "rep_mov" in s or "copy_to_iter" in s \
            or "copy_from_iter" in s or "copy_page" in s:
        return "copying"
    if mode == "k" and re.search(r"tcp|skb|sock|inet|ip_|net_|loopback|__dev|napi|netif", s):
        return "kernel network"
    if mode == "k" and re.search(r"shmem|filemap|folio|page|vfs_|file|fault|iomap|xa_", s):
        return "kernel file and page cache"
    if re.search(r"poll|epoll|schedule|futex|nanosleep|clock_nano|hrtimer|timer", s):
        return "waiting and timers"
    if re.search(r"malloc|free|new|delete|memory_alloc|memory_free|memset", s):
        return "allocation and clearing"
    if mode == "k":
        return "kernel other"
    return "engine code"


def strip_perf_header(text):
    kept = [line.rstrip() for line in text.splitlines()
            if line.strip() and not line.startswith("#") or line.startswith("# Samples")
            or line.startswith("# Total")]
    return "\n".join(kept[:60]) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    parser.add_argument("--mib", type=int, default=1024, help="size of the test data (MiB)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rows", default="1,2,3,4,5,6,7")
    parser.add_argument("--idle-seconds", type=float, default=30.0)
    parser.add_argument("--deadline", type=float, default=0,
                        help="seconds per run (default: 60 + 1 s per 4 MB)")
    parser.add_argument("--slow-seconds", type=float, default=90.0,
                        help="a client whose run takes longer runs only once in that case")
    parser.add_argument("--tmpfs", default="/dev/shm")
    parser.add_argument("--results", default=os.path.join(HERE, "results"))
    parser.add_argument("--output", default="latest.md")
    parser.add_argument("--no-profile", dest="profile", action="store_false")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    rows = {int(r) for r in args.rows.split(",") if r.strip()}
    if args.profile and shutil.which("perf") is None:
        say("bench: perf is not installed (package linux-perf): no profiles this run")
        args.profile = False
    started = time.monotonic()
    bench = Bench(args)
    try:
        if not bench.prepare():
            return 1
        plan = [(1, lambda: bench.download_row(1, "Download from one libtorrent seed", 1)),
                (2, lambda: bench.download_row(2, "Download from four libtorrent seeds", 4)),
                (3, bench.row3), (4, bench.row4), (5, bench.row5), (6, bench.row6),
                (7, bench.row7)]
        for number, run in plan:
            if number in rows:
                try:
                    run()
                except Exception as error:  # one broken row never ends the run
                    bench.sections.append("### %d.\n\nfailed: %s: %s\n" % (
                        number, error.__class__.__name__, error))
                    say("row %d failed: %s" % (number, error))
        bench.report(started)
    finally:
        bench.cleanup()
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
    sys.exit(main())
