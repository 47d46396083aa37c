#!/usr/bin/python3
"""Side-by-side benchmarks of tarn and the BitTorrent and HTTP clients people
use, measured in one run on this machine. Called by scripts/bench after the
release build; prints the tables and writes them to bench/results/latest.md.

Every client runs on 127.0.0.1, every file lives on tmpfs, each case runs
three times (in rows 1r and 9, twice) and the median is shown. A figure never
makes this script fail: a missing client or a failed case reads "failed:
<reason>" in its cell and the run goes on. Processor time and peak resident memory of each client come
from the kernel's accounting of the child process (wait4).
"""
import argparse
import datetime
import hashlib
import http.server
import os
import platform
import random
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
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"  # Debian's, which has the libtorrent binding
LT_CLIENT = os.path.join(HERE, "lt_client.py")
MB = 1e6
GIB = 1 << 30
PIECE_EXPONENT = 19  # 512 KiB pieces: 2048 pieces for 1 GiB
PROFILE_HZ = 999
PROFILE_SECONDS = 20
OPENTRACKER = "/usr/bin/opentracker"
# Row 8: the same files in every run.
SMALL_FILES_SEED = 20161
SMALL_FILE_BYTES = (1000, 20000)
SMALL_FILES_PER_FOLDER = 100
SMALL_PIECE_EXPONENT = 16
SWARM_PIECE_EXPONENT = 18  # mktorrent's default
ROW_KEYS = ["1", "1r", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14",
            "15"]
# Row 15: the desktop program's goals beside tarn's own figures.
DROVER_CPU_GOAL = 1.10  # at most 10 % more processor time
DROVER_RSS_GOAL_MIB = 20  # at most 20 MiB more memory
DROVER_DONE = "Locating script [MainDownloadComplete]"  # its log's line on completion


def say(text=""):
    print(text, flush=True)


class CaseFailed(Exception):
    pass


class OptionMissing(CaseFailed):
    """tarn does not know an option the case needs (yet)."""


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


# ---------------------------------------------------------------- content

def same_bytes(first, second):
    with open(first, "rb") as a, open(second, "rb") as b:
        while True:
            left, right = a.read(4 << 20), b.read(4 << 20)
            if left != right:
                return False
            if not left:
                return True


def write_random_file(path, size):
    with open(path, "wb") as out:
        left = size
        while left > 0:
            chunk = min(left, 16 << 20)
            out.write(os.urandom(chunk))
            left -= chunk


class Content:
    """What a seed serves from `folder` and a download must reproduce byte
    for byte under its own folder: one file, or a folder of files."""

    def __init__(self, folder, name):
        self.folder, self.name = folder, name
        self.path = os.path.join(folder, name)
        if os.path.isfile(self.path):
            self.files = [("", os.path.getsize(self.path))]
        else:
            self.files = sorted(
                (os.path.relpath(os.path.join(root, file), self.path),
                 os.path.getsize(os.path.join(root, file)))
                for root, dirs, names in os.walk(self.path) for file in names)
        self.size = sum(size for rel, size in self.files)

    def verify(self, out):
        base = os.path.join(out, self.name)
        for rel, size in self.files:
            copy = os.path.join(base, rel) if rel else base
            source = os.path.join(self.path, rel) if rel else self.path
            shown = os.path.join(self.name, rel) if rel else self.name
            if not os.path.isfile(copy):
                raise CaseFailed("no file %s" % shown)
            if os.path.getsize(copy) != size:
                raise CaseFailed("%s has %d bytes" % (shown, os.path.getsize(copy)))
            if not same_bytes(source, copy):
                raise CaseFailed("content of %s differs from the source" % shown)


def bencoded_end(data, at):
    """Index just past the bencoded value that starts at `at`."""
    kind = data[at:at + 1]
    if kind == b"i":
        return data.index(b"e", at) + 1
    if kind in (b"l", b"d"):
        at += 1
        while data[at:at + 1] != b"e":
            if at >= len(data):
                raise ValueError("unterminated list or dictionary")
            at = bencoded_end(data, at)
        return at + 1
    colon = data.index(b":", at)
    return colon + 1 + int(data[at:colon])


def info_hash(torrent):
    """The SHA-1 of the torrent's info dictionary, as 20 bytes."""
    with open(torrent, "rb") as f:
        data = f.read()
    at = 1  # inside the top-level dictionary
    while data[at:at + 1] not in (b"e", b""):
        key_end = bencoded_end(data, at)
        key = data[data.index(b":", at) + 1:key_end]
        value_end = bencoded_end(data, key_end)
        if key == b"info":
            return hashlib.sha1(data[key_end:value_end]).digest()
        at = value_end
    raise CaseFailed("no info dictionary in %s" % os.path.basename(torrent))


# ---------------------------------------------------------------- opentracker

class OpenTracker:
    """opentracker from Debian on 127.0.0.1:`port`, serving only the given
    info hashes, its configuration and whitelist in its own folder."""

    def __init__(self, folder, port, hashes, log_path):
        # Started as root it reads its whitelist inside its chroot after
        # giving up root, so that folder is open to all.
        jail = os.path.join(folder, "jail")
        os.makedirs(jail)
        os.chmod(jail, 0o755)
        with open(os.path.join(jail, "whitelist.txt"), "w") as whitelist:
            whitelist.write("".join(h.hex() + "\n" for h in hashes))
        conf = os.path.join(folder, "opentracker.conf")
        with open(conf, "w") as out:
            out.write("access.whitelist /whitelist.txt\n")
        self.port = port
        self.child = Child([OPENTRACKER, "-i", "127.0.0.1", "-p", str(port), "-P", str(port),
                            "-d", jail, "-f", conf], log_path)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not self.child.reap():
            if accepting(port):
                return
            time.sleep(0.05)
        self.child.stop()
        raise CaseFailed("opentracker did not start on port %d (%s)" % (port, self.child.tail()))

    def url(self):
        return "http://127.0.0.1:%d/announce" % self.port

    def listed(self, hash_bytes):
        """(seeds, leechers) the tracker lists for the hash; (0, 0) when the
        scrape fails."""
        url = "http://127.0.0.1:%d/scrape?info_hash=%s" % (
            self.port, urllib.parse.quote_from_bytes(hash_bytes, safe=""))
        try:
            with urllib.request.urlopen(url, timeout=5) as reply:
                body = reply.read()
        except OSError:
            return 0, 0
        complete = re.search(rb"8:completei(\d+)e", body)
        incomplete = re.search(rb"10:incompletei(\d+)e", body)
        return (int(complete.group(1)) if complete else 0,
                int(incomplete.group(1)) if incomplete else 0)

    def stop(self):
        self.child.stop()


# ---------------------------------------------------------------- the relay

class DelayRelay:
    """tests/support/delay_relay in front of 127.0.0.1:`target`, delaying
    each direction by `delay_ms`."""

    def __init__(self, program, target, delay_ms, log_path):
        if not os.access(program, os.X_OK):
            raise CaseFailed("no delay_relay in the build (%s)" % program)
        self.child = Child([program, "--target", "127.0.0.1:%d" % target, "--delay",
                            str(delay_ms)], log_path)
        if self.child.wait_for(r"PORT \d+", time.monotonic() + 10) is None:
            self.child.stop()
            raise CaseFailed("delay_relay did not start (%s)" % self.child.tail())
        self.port = int(re.search(r"PORT (\d+)", self.child.output()).group(1))

    def stop(self):
        self.child.stop()


def stream_rate(connect_port, listener, size):
    """MB/s of `size` bytes sent to `connect_port` and read from a
    connection `listener` accepts, to the end of the stream."""
    ended = {}

    def sink():
        connection, _ = listener.accept()
        with connection:
            buffer = memoryview(bytearray(1 << 20))
            count = 0
            while True:
                got = connection.recv_into(buffer)
                if not got:
                    break
                count += got
        ended["bytes"], ended["at"] = count, time.monotonic()

    reader = threading.Thread(target=sink, daemon=True)
    reader.start()
    block = bytes(1 << 20)
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", connect_port), timeout=60) as sender:
        left = size
        while left > 0:
            sender.sendall(block[:min(left, len(block))])
            left -= len(block)
        sender.shutdown(socket.SHUT_WR)
        reader.join(timeout=120)
    if ended.get("bytes") != size:
        raise CaseFailed("the stream arrived with %s of %d bytes" % (ended.get("bytes"), size))
    return size / (ended["at"] - started) / MB


def round_trip_ms(connect_port, listener, rounds=5):
    """Shortest time of a byte there and back through `connect_port`."""
    def echo():
        connection, _ = listener.accept()
        with connection:
            while True:
                byte = connection.recv(1)
                if not byte:
                    break
                connection.sendall(byte)

    echoer = threading.Thread(target=echo, daemon=True)
    echoer.start()
    best = None
    with socket.create_connection(("127.0.0.1", connect_port), timeout=30) as client:
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(rounds):
            started = time.monotonic()
            client.sendall(b"x")
            if client.recv(1) != b"x":
                raise CaseFailed("the echo through the relay failed")
            took = (time.monotonic() - started) * 1000
            best = took if best is None else min(best, took)
    echoer.join(timeout=10)
    return best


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
        self.missing = None  # the cell's text when tarn lacks an option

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
        if self.missing:
            return self.missing
        return "failed: " + (self.failures[0] if self.failures else "no run")

    def note(self):
        if self.samples and self.failures:
            return "%d of %d runs failed: %s" % (len(self.failures),
                                                  len(self.failures) + len(self.samples),
                                                  self.failures[0])
        return ""

    def runs_text(self):
        rates = [self.size / s.seconds / MB for s in self.samples]
        text = ", ".join(("%.0f" if rate >= 10 else "%.1f") % rate for rate in rates)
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
        self.relay_program = os.path.join(self.build, "delay_relay")
        self.relay_size = (args.relay_mib or max(1, args.mib // 4)) << 20
        self.swarm_size = (args.swarm_mib or max(1, args.mib * 3 // 32)) << 20
        self.endgame_size = max(1, args.mib // 32) << 20
        self.fanout_size = (args.fanout_mib or max(1, args.mib // 4)) << 20

    # ---- set-up

    def prepare(self):
        # Rows 10 and 11 keep their own data and one download beside it;
        # rows 13 and 14 their data and a copy per downloader.
        need = 2 * self.size + max(2 * self.relay_size, 2 * self.swarm_size,
                                   (self.args.swarm_leechers + 1) * self.fanout_size) + (512 << 20)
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
        write_random_file(self.data, self.size)
        self.content = Content(self.seed_dir, self.name)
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

    def large_runs(self):
        return min(self.args.runs, self.args.large_runs)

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
                                                     figure.size / sample.seconds / MB,
                                                     "" if sample.cpu is None else
                                                     ", %.2f CPU s, %.0f MiB" % (sample.cpu, sample.rss or 0)))
            except OptionMissing as error:
                figure.missing = "tarn: option missing (%s)" % error
                say("  %-28s %s" % (label, figure.missing))
                break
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

    def run_to_end(self, child, out, stop_signal=signal.SIGTERM, content=None):
        """Waits for a downloading client to exit, checks its copy, returns its sample."""
        if not child.wait_exit(child.started + self.deadline):
            child.stop(stop_signal)
            raise CaseFailed("deadline of %.0f s passed (%s)" % (self.deadline, child.tail()))
        if child.exit_code() != 0:
            raise CaseFailed("exit %s (%s)" % (child.exit_code(), child.tail()))
        (content or self.content).verify(out)
        return Sample(child.ended - child.started, child.cpu_seconds(), child.peak_mib())

    def leech_tarn(self, label, torrent, ports, seeds=(), extra=(), content=None):
        if not self.have_tarn():
            raise CaseFailed("no tarn in %s (the tool is not in this build)" % self.build)
        out = self.fresh_dir(label)
        try:
            argv = [self.tarn, "get", torrent, "-o", out, "--allow-local",
                    "--port", str(free_port())] + list(extra)
            for port in ports:
                argv += ["--peer", "127.0.0.1:%d" % port]
            child = Child(argv, self.log_path(label), env=self.tarn_env())
            try:
                return self.run_to_end(child, out, signal.SIGINT, content)
            except CaseFailed:
                unknown = re.search(r"unknown option '(--[a-z-]+)", child.output())
                if child.exit_code() == 2 and unknown:
                    raise OptionMissing(unknown.group(1))
                raise
        finally:
            shutil.rmtree(out, ignore_errors=True)

    def leech_libtorrent(self, label, torrent, ports, seeds=(), extra=(), content=None):
        out = self.fresh_dir(label)
        try:
            argv = [PYTHON, LT_CLIENT, "leech", torrent, out] + list(extra)
            for port in ports:
                argv += ["--peer", str(port)]
            child = Child(argv, self.log_path(label))
            if not child.wait_exit(child.started + self.deadline):
                child.stop()
                raise CaseFailed("deadline of %.0f s passed (%s)" % (self.deadline, child.tail()))
            done = re.search(r"DONE ([0-9.]+)", child.output())
            if child.exit_code() != 0 or not done:
                raise CaseFailed("exit %s (%s)" % (child.exit_code(), child.tail()))
            (content or self.content).verify(out)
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
            self.content.verify(out)
            return Sample(done - child.started, child.cpu_seconds(), child.peak_mib())
        finally:
            shutil.rmtree(out, ignore_errors=True)
            shutil.rmtree(config, ignore_errors=True)

    def start_lt_seed(self, label, torrent=None, check=True, wait=True, folder=None, extra=()):
        argv = [PYTHON, LT_CLIENT, "seed", torrent or self.torrent,
                folder or self.seed_dir] + list(extra)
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

    def start_tarn_seed(self, label, torrent=None, folder=None, extra=(), wait=True):
        """A tarn seed on the complete data, once it has checked it."""
        if not self.have_tarn():
            raise CaseFailed("no tarn in %s (the tool is not in this build)" % self.build)
        port = free_port()
        argv = [self.tarn, "get", torrent or self.torrent, "-o", folder or self.seed_dir,
                "--seed", "--allow-local", "--port", str(port)] + list(extra)
        child = Child(argv, self.log_path(label), env=self.tarn_env())
        child.port = port
        return self.await_tarn_seed(child) if wait else child

    def await_tarn_seed(self, child):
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

    # ---- rows beside standard swarms: 1r and 8 to 11

    def mktorrent(self, torrent, path, exponent, announce=None):
        argv = ["mktorrent", "-l", str(exponent), "-o", torrent, path]
        if announce:
            argv[1:1] = ["-a", announce]
        made = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if made.returncode != 0:
            raise CaseFailed("mktorrent failed: %s" % made.stderr.decode(errors="replace").strip())
        return torrent

    def tarn_make(self, torrent, path, piece_size):
        if not self.have_tarn():
            raise CaseFailed("no tarn in %s (the tool is not in this build)" % self.build)
        made = subprocess.run([self.tarn, "make", path, "-o", torrent, "--piece-size",
                               str(piece_size)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if made.returncode != 0 or not os.path.exists(torrent):
            raise CaseFailed("tarn make --piece-size %d: exit %d (%s)" % (
                piece_size, made.returncode, made.stdout.decode(errors="replace").strip()[-200:]))
        return torrent

    def random_content(self, label, name, size):
        folder = self.fresh_dir(label)
        say("  making %d MiB of random data for this row" % (size >> 20))
        write_random_file(os.path.join(folder, name), size)
        return Content(folder, name)

    def add_figure_table(self, key, title, figures, references, failure=None, lines_after=()):
        """One table of clients or cases: their medians, and each beside
        its reference (references: name -> name of the reference)."""
        lines = ["### %s. %s" % (key, title), "",
                 "| client | MB/s | seconds | CPU s/GiB | peak RSS MiB | MB/s vs ref | CPU vs ref |"
                 " RSS vs ref | runs (MB/s) |", "|---|---:|---:|---:|---:|---:|---:|---:|---|"]
        if failure:
            lines.append("| all | failed: %s | | | | | | | |" % failure)
        for name, figure in figures.items():
            if not figure.ok():
                lines.append("| %s | %s | | | | | | | |" % (name, figure.failure()))
                continue
            # A reference is shown beside itself: 1.00.
            own = name in references.values()
            reference = figures.get(name if own else references.get(name, ""))
            ref_ok = reference is not None and reference.ok()
            lines.append("| %s | %.1f | %.2f | %s | %s | %s | %s | %s | %s |" % (
                name, figure.rate(), figure.seconds(), fmt(figure.cpu_per_gib(), 2),
                fmt(figure.rss(), 0),
                ratio(figure.rate(), reference.rate()) if ref_ok else "-",
                ratio(figure.cpu_per_gib(), reference.cpu_per_gib()) if ref_ok else "-",
                ratio(figure.rss(), reference.rss()) if ref_ok else "-",
                figure.runs_text()))
            if figure.note():
                self.notes.append("row %s, %s: %s" % (key, name, figure.note()))
        lines += [""] + list(lines_after) + [""]
        self.sections.append("\n".join(lines))

    def goal_against(self, ours, reference, goal, what):
        """A goal line on ours / reference."""
        if ours is None or not ours.ok() or reference is None or not reference.ok():
            return "Goal: %s at least %.1f: not measured." % (what, goal)
        value = ours.rate() / reference.rate()
        return "Goal: %s at least %.1f: %.2f, %s." % (what, goal, value,
                                                      "met" if value >= goal else "missed")

    def row1r(self):
        title = "Download from one libtorrent seed, RC4 required on both sides"
        say("\n== 1r. %s" % title)
        require = ["--encryption", "require"]
        try:
            seed = self.start_lt_seed("row1r-ltseed", extra=["--rc4"])
        except CaseFailed as error:
            self.add_figure_table("1r", title, {}, {}, failure=str(error))
            return
        ports = [seed.port]
        self.tracker.seeds = ports
        figures = {}
        try:
            figures["tarn"] = self.run_case(
                Figure(self.size), "row1r-tarn",
                lambda label: self.leech_tarn(label, self.torrent, ports, extra=require),
                self.large_runs())
            figures["libtorrent"] = self.run_case(
                Figure(self.size), "row1r-libtorrent",
                lambda label: self.leech_libtorrent(label, self.torrent, ports, extra=["--rc4"]),
                self.large_runs())
            if self.args.profile and figures["tarn"].ok():
                self.profile_tarn_download("1r", "RC4 required", self.torrent, ports, require)
        finally:
            self.tracker.seeds = []
            seed.stop()
        self.add_figure_table("1r", title, figures, {"tarn": "libtorrent"}, lines_after=[
            "The seed and libtorrent's client require the encrypted handshake with RC4 (policy "
            "forced in and out, RC4 only); tarn runs with --encryption require. No goal: the "
            "figure and the ratio show what RC4 costs."])

    def make_small_files(self, folder):
        """Row 8's files: random sizes and bytes from a fixed seed, 100 to a
        folder, and a torrent of them with 64 KiB pieces."""
        rng = random.Random(SMALL_FILES_SEED)
        root = os.path.join(folder, "small")
        for index in range(self.args.files):
            sub = os.path.join(root, "d%03d" % (index // SMALL_FILES_PER_FOLDER))
            os.makedirs(sub, exist_ok=True)
            with open(os.path.join(sub, "f%05d.bin" % index), "wb") as out:
                out.write(rng.randbytes(rng.randint(*SMALL_FILE_BYTES)))
        torrent = self.mktorrent(os.path.join(self.work, "small.torrent"), root,
                                 SMALL_PIECE_EXPONENT)
        return Content(folder, "small"), torrent

    def row8(self):
        title = "%d small files (1 to 20 KB) from one libtorrent seed" % self.args.files
        say("\n== 8. %s" % title)
        folder = self.fresh_dir("small-seed")
        figures = {}
        seed = None
        try:
            content, torrent = self.make_small_files(folder)
            title += ", %.1f MB in all" % (content.size / MB)
            seed = self.start_lt_seed("row8-ltseed", torrent, folder=folder)
            ports = [seed.port]
            for name, leech in (("tarn", self.leech_tarn), ("libtorrent", self.leech_libtorrent)):
                figures[name] = self.run_case(
                    Figure(content.size), "row8-%s" % name,
                    lambda label, leech=leech: leech(label, torrent, ports, content=content))
            if self.args.profile and figures["tarn"].ok():
                self.profile_tarn_download("8", "%d small files" % self.args.files, torrent,
                                           ports)
        except CaseFailed as error:
            self.add_figure_table("8", title, figures, {}, failure=str(error))
            return
        finally:
            if seed:
                seed.stop()
            shutil.rmtree(folder, ignore_errors=True)
        self.add_figure_table("8", title, figures, {"tarn": "libtorrent"}, lines_after=[
            self.goal_against(figures.get("tarn"), figures.get("libtorrent"), 1.0,
                              "tarn / libtorrent"),
            "%d files in folders of %d, sizes drawn from %d to %d bytes (seed %d), %d KiB "
            "pieces; tarn is timed as a process, libtorrent from adding the torrent." % (
                self.args.files, SMALL_FILES_PER_FOLDER, SMALL_FILE_BYTES[0],
                SMALL_FILE_BYTES[1], SMALL_FILES_SEED, (1 << SMALL_PIECE_EXPONENT) >> 10)])

    def row9(self):
        small = 16 << 10
        title = "%d MiB with 16 KiB pieces (%d pieces) from one libtorrent seed, beside 1 MiB " \
                "pieces" % (self.args.mib, self.size // small)
        say("\n== 9. %s" % title)
        figures = {}
        references = {}
        for piece in (small, 1 << 20):
            shown = "16 KiB" if piece == small else "1 MiB"
            seed = None
            try:
                torrent = self.tarn_make(os.path.join(self.work, "pieces-%d.torrent" % piece),
                                         self.data, piece)
                seed = self.start_lt_seed("row9-ltseed-%d" % piece, torrent)
                ports = [seed.port]
                for name, leech in (("tarn", self.leech_tarn),
                                    ("libtorrent", self.leech_libtorrent)):
                    key = "%s, %s pieces" % (name, shown)
                    references[key] = "libtorrent, %s pieces" % shown
                    figures[key] = self.run_case(
                        Figure(self.size), "row9-%s-%d" % (name, piece),
                        lambda label, leech=leech: leech(label, torrent, ports),
                        self.large_runs())
                if piece == small and self.args.profile and figures["tarn, 16 KiB pieces"].ok():
                    self.profile_tarn_download("9", "16 KiB pieces", torrent, ports)
            except CaseFailed as error:
                for name in ("tarn", "libtorrent"):
                    figures.setdefault("%s, %s pieces" % (name, shown),
                                       Figure(self.size)).failures.append(str(error))
            finally:
                if seed:
                    seed.stop()
        tarn_small, tarn_large = figures.get("tarn, 16 KiB pieces"), figures.get(
            "tarn, 1 MiB pieces")
        if tarn_small and tarn_small.ok() and tarn_large and tarn_large.ok():
            slower = tarn_small.seconds() / tarn_large.seconds()
            own = "Goal: tarn's time with 16 KiB pieces at most 1.5 times its time with 1 MiB " \
                  "pieces: %.2f, %s." % (slower, "met" if slower <= 1.5 else "missed")
        else:
            own = "Goal: tarn's time with 16 KiB pieces at most 1.5 times its time with 1 MiB " \
                  "pieces: not measured."
        self.add_figure_table("9", title, figures, references, lines_after=[
            self.goal_against(tarn_small, figures.get("libtorrent, 16 KiB pieces"), 1.0,
                              "tarn / libtorrent with 16 KiB pieces"), own,
            "Both torrents are made by tarn make --piece-size; ratios are against libtorrent "
            "with the same pieces."])

    def relay_check(self, delay_ms):
        """What the relay costs by itself: a stream straight and through it
        without delay, and a round trip through it with the row's delay."""
        size = min(self.size, 1 << 30)
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            target = listener.getsockname()[1]
            direct = stream_rate(target, listener, size)
            relay = DelayRelay(self.relay_program, target, 0, self.log_path("row10-relay-check"))
            try:
                relayed = stream_rate(relay.port, listener, size)
            finally:
                relay.stop()
            relay = DelayRelay(self.relay_program, target, delay_ms,
                               self.log_path("row10-relay-check"))
            try:
                trip = round_trip_ms(relay.port, listener)
                delayed = stream_rate(relay.port, listener, size)
            finally:
                relay.stop()
        say("  relay: %.0f MB/s straight, %.0f MB/s through it, %.0f MB/s at %d ms, "
            "round trip %.1f ms" % (direct, relayed, delayed, delay_ms, trip))
        return ("The relay itself (tests/support/delay_relay), %d MiB from one Python socket to "
                "another: %.0f MB/s straight, %.0f MB/s through the relay without delay, %.0f "
                "MB/s through it at %d ms each way; the shortest round trip of one byte through "
                "it at %d ms each way: %.1f ms." % (size >> 20, direct, relayed, delayed,
                                                     delay_ms, delay_ms, trip))

    def relay_cases(self, delay_ms, tarn_seed, lt_seed, torrent, content, figures, references):
        """tarn from both seeds and libtorrent from its own, every client
        given only the relays' ports."""
        prefix = "%d ms: " % delay_ms
        relays = []
        try:
            to_tarn = DelayRelay(self.relay_program, tarn_seed.port, delay_ms,
                                 self.log_path("row10-relay-tarn-%d" % delay_ms))
            relays.append(to_tarn)
            to_lt = DelayRelay(self.relay_program, lt_seed.port, delay_ms,
                               self.log_path("row10-relay-lt-%d" % delay_ms))
            relays.append(to_lt)
            reference = prefix + "libtorrent from libtorrent seed"
            cases = [("tarn from tarn seed", self.leech_tarn, to_tarn.port),
                     ("tarn from libtorrent seed", self.leech_tarn, to_lt.port),
                     ("libtorrent from libtorrent seed", self.leech_libtorrent, to_lt.port)]
            for name, leech, port in cases:
                references[prefix + name] = reference
                figures[prefix + name] = self.run_case(
                    Figure(content.size), "row10-%dms-%s" % (delay_ms, name.replace(" ", "-")),
                    lambda label, leech=leech, port=port: leech(label, torrent, [port],
                                                                content=content))
            if delay_ms > 0 and self.args.profile and figures[prefix + cases[0][0]].ok():
                self.profile_tarn_download("10", "tarn seed through the relay at %d ms" % delay_ms,
                                           torrent, [to_tarn.port])
        finally:
            for relay in relays:
                relay.stop()

    def row10(self):
        delay = self.args.relay_delay
        title = "%d MiB through the relay delaying each direction by %d ms" % (
            self.relay_size >> 20, delay)
        say("\n== 10. %s" % title)
        figures, references, seeds, after = {}, {}, [], []
        content = None
        try:
            after.append(self.relay_check(delay))
            content = self.random_content("relay-seed", "relay.bin", self.relay_size)
            torrent = self.mktorrent(os.path.join(self.work, "relay.torrent"), content.path,
                                     PIECE_EXPONENT)
            tarn_seed = self.start_tarn_seed("row10-tarn-seed", torrent, content.folder)
            seeds.append((tarn_seed, signal.SIGINT))
            lt_seed = self.start_lt_seed("row10-ltseed", torrent, folder=content.folder)
            seeds.append((lt_seed, signal.SIGTERM))
            for delay_ms in sorted({delay, 0}, reverse=True):
                self.relay_cases(delay_ms, tarn_seed, lt_seed, torrent, content, figures,
                                 references)
        except CaseFailed as error:
            self.add_figure_table("10", title, figures, references, failure=str(error),
                                  lines_after=after)
            return
        finally:
            for seed, stop_signal in seeds:
                seed.stop(stop_signal)
            if content:
                shutil.rmtree(content.folder, ignore_errors=True)
        prefix = "%d ms: " % delay
        reference = figures.get(prefix + "libtorrent from libtorrent seed")
        goals = [self.goal_against(figures.get(prefix + name), reference, 1.0,
                                   "%s / libtorrent from its own seed, at %d ms" % (name, delay))
                 for name in ("tarn from tarn seed", "tarn from libtorrent seed")]
        self.add_figure_table("10", title, figures, references, lines_after=goals + [
            "A round trip of %d ms; the 0 ms cases go through the same relay without delay. "
            "No torrent names a tracker: each client knows only its relay's port." % (2 * delay),
            ""] + after)

    def row12(self):
        size, kbps = self.endgame_size, 16
        title = "End game: %d MiB from one fast tarn seed and one limited to %d KiB/s" % (
            size >> 20, kbps)
        say("\n== 12. %s" % title)
        figures, seeds = {}, []
        content = None
        try:
            content = self.random_content("endgame-data", "endgame.bin", size)
            torrent = self.mktorrent(os.path.join(self.work, "endgame.torrent"), content.path,
                                     SWARM_PIECE_EXPONENT)
            for index, extra in enumerate(([], ["--up", str(kbps)])):
                folder = self.fresh_dir("endgame-seed%d" % (index + 1))
                os.link(content.path, os.path.join(folder, content.name))
                seeds.append(self.start_tarn_seed("row12-tarn-seed%d" % (index + 1), torrent,
                                                  folder, extra))
            ports = [seed.port for seed in seeds]
            for name, leech in (("tarn", self.leech_tarn), ("libtorrent", self.leech_libtorrent)):
                figures[name] = self.run_case(
                    Figure(content.size), "row12-%s" % name,
                    lambda label, leech=leech: leech(label, torrent, ports, content=content))
            figures["tarn, fast seed alone"] = self.run_case(
                Figure(content.size), "row12-tarn-fast-alone",
                lambda label: self.leech_tarn(label, torrent, ports[:1], content=content))
        except CaseFailed as error:
            self.add_figure_table("12", title, figures, {}, failure=str(error))
            return
        finally:
            for seed in seeds:
                seed.stop(signal.SIGINT)
            if content:
                shutil.rmtree(content.folder, ignore_errors=True)
        self.add_figure_table("12", title, figures, {"tarn": "libtorrent"}, lines_after=[
            "Both clients are given both seeds. Without an end game the blocks asked of the "
            "slow seed arrive at %d KiB/s and hold up the last pieces; \"fast seed alone\" is "
            "the time the same download takes without the slow seed." % kbps])

    # ---- one seed, many downloaders (rows 13 and 14)

    def start_leecher(self, label, kind, torrent):
        """A downloader that hears of its peers from the tracker alone."""
        out = self.fresh_dir(label)
        if kind == "tarn":
            argv = [self.tarn, "get", torrent, "-o", out, "--allow-local",
                    "--port", str(free_port())]
            return Child(argv, self.log_path(label), env=self.tarn_env()), out
        return Child([PYTHON, LT_CLIENT, "leech", torrent, out], self.log_path(label)), out

    def swarm_run(self, label, kind, torrent, content, count):
        """Starts `count` downloaders at once; the sample is the wall time
        until the last one is done (interpreter start included for
        libtorrent's, as for every process of the swarm)."""
        children, outs = [], []
        try:
            for index in range(count):
                child, out = self.start_leecher("%s-leech%d" % (label, index + 1), kind, torrent)
                children.append(child)
                outs.append(out)
            started = children[0].started
            for child in children:
                if not child.wait_exit(started + self.deadline):
                    raise CaseFailed("deadline of %.0f s passed (%s)" % (self.deadline,
                                                                         child.tail()))
                if child.exit_code() != 0:
                    raise CaseFailed("exit %s (%s)" % (child.exit_code(), child.tail()))
            ended = max(child.ended for child in children)
            for out in outs:
                content.verify(out)
            return Sample(ended - started)
        finally:
            for child in children:
                child.stop(signal.SIGINT)
            for out in outs:
                shutil.rmtree(out, ignore_errors=True)

    def one_seed_swarm(self, key, title, cases, references, lines_after):
        """Cases of (name, seed kind, seed options, downloader kind): each seed
        on its own, announced to opentracker, serves `--swarm-leechers`
        downloaders at once."""
        count = self.args.swarm_leechers
        say("\n== %s. %s" % (key, title))
        figures = {}
        tracker = content = None
        try:
            content = self.random_content("fanout-data", "fanout.bin", self.fanout_size)
            port = free_port()
            torrent = self.mktorrent(os.path.join(self.work, "fanout-%s.torrent" % key),
                                     content.path, SWARM_PIECE_EXPONENT,
                                     "http://127.0.0.1:%d/announce" % port)
            hash_bytes = info_hash(torrent)
            tracker = OpenTracker(self.fresh_dir("opentracker"), port, [hash_bytes],
                                  self.log_path("row%s-opentracker" % key))
            for name, seed_kind, options, leech_kind in cases:
                label = "row%s-%s" % (key, re.sub(r"[^a-z0-9]+", "-", name))
                folder = self.fresh_dir(label + "-seed")
                os.link(content.path, os.path.join(folder, content.name))
                if seed_kind == "tarn":
                    seed = self.start_tarn_seed(label + "-seed", torrent, folder, options)
                else:
                    seed = self.start_lt_seed(label + "-seed", torrent, check=False,
                                              folder=folder)
                try:
                    self.await_listing(tracker, hash_bytes, 1)
                    figures[name] = self.run_case(
                        Figure(content.size * count), label,
                        lambda run, kind=leech_kind: self.swarm_run(run, kind, torrent, content,
                                                                    count))
                finally:
                    seed.stop(signal.SIGINT)
                    shutil.rmtree(folder, ignore_errors=True)
                    time.sleep(1.0)  # the tracker forgets a stopped seed
        except CaseFailed as error:
            self.add_figure_table(key, title, figures, {}, failure=str(error))
            return figures
        finally:
            if tracker:
                tracker.stop()
            if content:
                shutil.rmtree(content.folder, ignore_errors=True)
        self.add_figure_table(key, title, figures, references, lines_after=lines_after(figures))
        return figures

    def row13(self):
        count = self.args.swarm_leechers
        title = "%d MiB from one seed to %d libtorrent clients at once, through opentracker" % (
            self.fanout_size >> 20, count)
        cases = [("tarn seed", "tarn", [], "libtorrent")]
        for slots in (4, 16):
            cases.append(("tarn seed, %d slots" % slots, "tarn", ["--upload-slots", str(slots)],
                          "libtorrent"))
        cases.append(("libtorrent seed", "libtorrent", [], "libtorrent"))
        references = {name: "libtorrent seed" for name, *_ in cases if name != "libtorrent seed"}

        def lines_after(figures):
            return [self.goal_against(figures.get("tarn seed"), figures.get("libtorrent seed"),
                                      1.0, "tarn seed / libtorrent seed"),
                    "Seconds until the last of the %d downloaders is done; MB/s is what the "
                    "swarm received in all (%d copies). tarn seeds with its default upload "
                    "slots (8) and with 4 and 16 beside it." % (count, count)]
        self.one_seed_swarm("13", title, cases, references, lines_after)

    def row14(self):
        count = self.args.swarm_leechers
        title = "%d MiB, one seed and %d downloaders at once of one client, through " \
                "opentracker" % (self.fanout_size >> 20, count)
        cases = [("tarn only", "tarn", [], "tarn"),
                 ("libtorrent only", "libtorrent", [], "libtorrent")]

        def lines_after(figures):
            return [self.goal_against(figures.get("tarn only"), figures.get("libtorrent only"),
                                      1.0, "the tarn swarm / the libtorrent swarm"),
                    "Seconds until the last downloader is done; the downloaders also trade "
                    "pieces among themselves."]
        self.one_seed_swarm("14", title, cases, {"tarn only": "libtorrent only"}, lines_after)

    def start_swarm(self, torrent, content, count, kbps):
        """`count` tarn seeds, each on its own link to the data, limited to
        `kbps` KiB/s, started together and awaited."""
        seeds = []
        try:
            for index in range(count):
                folder = self.fresh_dir("swarm-seed%d" % (index + 1))
                os.link(content.path, os.path.join(folder, content.name))
                seeds.append(self.start_tarn_seed("row11-tarn-seed%d" % (index + 1), torrent,
                                                  folder, ["--up", str(kbps)], wait=False))
            for seed in seeds:
                self.await_tarn_seed(seed)
        except (CaseFailed, OSError):
            for seed in seeds:
                seed.stop(signal.SIGINT)
            raise
        return seeds

    def await_listing(self, tracker, hash_bytes, count):
        """Waits until the tracker lists every seed (as a seed or not)."""
        deadline = time.monotonic() + 60
        listed = (0, 0)
        while time.monotonic() < deadline:
            listed = tracker.listed(hash_bytes)
            if listed[0] >= count:
                return
            time.sleep(0.2)
        if sum(listed) < count:
            raise CaseFailed("the tracker lists %d seeds and %d others of %d seeds" % (
                listed[0], listed[1], count))
        self.notes.append("row 11: the tracker lists only %d of the %d seeds as complete" % (
            listed[0], count))

    # ---- the desktop program beside the command line (row 15)

    def start_xvfb(self, label):
        """An X server of the row's own on a free display number."""
        for number in range(90, 190):
            socket_path = "/tmp/.X11-unix/X%d" % number
            if os.path.exists(socket_path) or os.path.exists("/tmp/.X%d-lock" % number):
                continue
            child = Child(["Xvfb", ":%d" % number, "-nolisten", "tcp", "-screen", "0",
                           "800x600x24"], self.log_path(label))
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not child.reap():
                if os.path.exists(socket_path):
                    return child, ":%d" % number
                time.sleep(0.05)
            child.stop()
        raise CaseFailed("no Xvfb could start")

    def leech_drover(self, label, torrent, display):
        """drover packed with the sample skin and this torrent, in a window on
        `display`; timed until its log says the download is complete, then
        closed by SIGTERM (its orderly close) so that wait4 counts it all."""
        bare = os.path.join(self.build, "drover-bare")
        pack = os.path.join(self.build, "drover-pack")
        skin = os.path.join(self.build, "skins", "sample")
        if not (os.access(bare, os.X_OK) and os.access(pack, os.X_OK) and os.path.isdir(skin)):
            raise CaseFailed("no drover in %s (the program is not in this build)" % self.build)
        out = self.fresh_dir(label)
        place = self.fresh_dir(label + "-program")
        program = os.path.join(place, "drover")
        try:
            sets = ["User.Torrent=" + torrent, "User.SavePath=" + out, "User.AllowLocalIP=TRUE",
                    "User.PromptOnExit=0", "Option.UniqueName=bench-" + label]
            argv = [pack, skin, "-o", program, "--from", bare]
            for setting in sets:
                argv += ["--set", setting]
            packed = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if packed.returncode != 0:
                raise CaseFailed("drover-pack failed: %s"
                                 % packed.stderr.decode(errors="replace").strip())
            env = self.tarn_env()
            env["DISPLAY"] = display
            # -debug: the log beside the program is how completion is seen; its
            # writing is counted against drover.
            child = Child([program, "-debug"], self.log_path(label), env=env)
            log = os.path.join(place, "debug.log")
            done = None
            deadline = child.started + self.deadline
            while done is None and time.monotonic() < deadline and not child.reap():
                try:
                    with open(log, errors="replace") as text:
                        if DROVER_DONE in text.read():
                            done = time.monotonic()
                except OSError:
                    pass
                if done is None:
                    time.sleep(0.1)
            child.stop(signal.SIGTERM, grace=30)
            if done is None:
                raise CaseFailed("no completion in its log (exit %s, %s)"
                                 % (child.exit_code(), child.tail()))
            if child.exit_code() != 0:
                raise CaseFailed("exit %s after SIGTERM (%s)" % (child.exit_code(), child.tail()))
            self.content.verify(out)
            return Sample(done - child.started, child.cpu_seconds(), child.peak_mib())
        finally:
            shutil.rmtree(out, ignore_errors=True)
            shutil.rmtree(place, ignore_errors=True)

    def row15(self):
        title = "The desktop program: drover beside tarn, %d MiB from one tarn seed" % (
            self.size >> 20)
        say("\n== 15. %s" % title)
        figures = {}
        seed = xserver = None
        try:
            seed = self.start_tarn_seed("row15-tarn-seed")
            # drover hears of the seed from the torrent's tracker; tarn is told too.
            self.tracker.seeds = [seed.port]
            xserver, display = self.start_xvfb("row15-xvfb")
            figures["tarn"] = self.run_case(
                Figure(self.size), "row15-tarn",
                lambda label: self.leech_tarn(label, self.torrent, [seed.port]))
            figures["drover"] = self.run_case(
                Figure(self.size), "row15-drover",
                lambda label: self.leech_drover(label, self.torrent, display))
        except CaseFailed as error:
            self.add_figure_table("15", title, figures, {}, failure=str(error))
            return
        finally:
            self.tracker.seeds = []
            if seed:
                seed.stop(signal.SIGINT)
            if xserver:
                xserver.stop()
        self.add_figure_table("15", title, figures, {"drover": "tarn"},
                              lines_after=self.drover_goals(figures) + [
            "drover runs the sample skin in its window on an Xvfb of its own, with its debug "
            "log on (how its completion is seen); its time ends at the log's completion line, "
            "its processor time and memory include the close by SIGTERM that follows."])

    def drover_goals(self, figures):
        ours, tarn = figures.get("drover"), figures.get("tarn")
        if ours is None or not ours.ok() or tarn is None or not tarn.ok():
            return ["Goals: the window adds at most %d %% to tarn's CPU seconds and %d MiB to "
                    "its memory: not measured." % (round((DROVER_CPU_GOAL - 1) * 100),
                                                   DROVER_RSS_GOAL_MIB)]
        cpu = ours.cpu_per_gib() / tarn.cpu_per_gib()
        extra = ours.rss() - tarn.rss()
        return ["Goal: the window adds at most %d %% to tarn's CPU seconds: %+.1f %%, %s."
                % (round((DROVER_CPU_GOAL - 1) * 100), (cpu - 1) * 100,
                   "met" if cpu <= DROVER_CPU_GOAL else "missed"),
                "Goal: the window adds at most %d MiB to tarn's peak memory: %+.0f MiB, %s."
                % (DROVER_RSS_GOAL_MIB, extra, "met" if extra <= DROVER_RSS_GOAL_MIB else "missed")]

    def row11(self):
        count, kbps = self.args.swarm_seeds, self.args.swarm_kbps
        ideal = self.swarm_size / (count * kbps * 1024.0)
        title = "%d MiB from %d tarn seeds each limited to %d KiB/s, through opentracker" % (
            self.swarm_size >> 20, count, kbps)
        say("\n== 11. %s" % title)
        figures, seeds = {}, []
        tracker = content = None
        try:
            content = self.random_content("swarm-data", "swarm.bin", self.swarm_size)
            port = free_port()
            torrent = self.mktorrent(os.path.join(self.work, "swarm.torrent"), content.path,
                                     SWARM_PIECE_EXPONENT, "http://127.0.0.1:%d/announce" % port)
            hash_bytes = info_hash(torrent)
            tracker = OpenTracker(self.fresh_dir("opentracker"), port, [hash_bytes],
                                  self.log_path("row11-opentracker"))
            seeds = self.start_swarm(torrent, content, count, kbps)
            self.await_listing(tracker, hash_bytes, count)
            # Every client hears of the seeds from the tracker alone.
            for name, leech in (("tarn", self.leech_tarn), ("libtorrent", self.leech_libtorrent)):
                figures[name] = self.run_case(
                    Figure(content.size), "row11-%s" % name,
                    lambda label, leech=leech: leech(label, torrent, [], content=content))
            if self.args.profile and figures["tarn"].ok():
                self.profile_tarn_download("11", "twelve limited seeds through opentracker",
                                           torrent, [])
        except CaseFailed as error:
            self.add_figure_table("11", title, figures, {}, failure=str(error))
            return
        finally:
            for seed in seeds:
                seed.stop(signal.SIGINT)
            if tracker:
                tracker.stop()
            if content:
                shutil.rmtree(content.folder, ignore_errors=True)
        tarn = figures.get("tarn")
        if tarn and tarn.ok():
            within = tarn.seconds() / ideal
            ideal_goal = "Goal: tarn's time at most 1.2 times the ideal (%.2f s): %.2f, %s." % (
                ideal, within, "met" if within <= 1.2 else "missed")
        else:
            ideal_goal = "Goal: tarn's time at most 1.2 times the ideal (%.2f s): not measured." \
                % ideal
        self.add_figure_table("11", title, figures, {"tarn": "libtorrent"}, lines_after=[
            self.goal_against(tarn, figures.get("libtorrent"), 1.0, "tarn / libtorrent"),
            ideal_goal,
            "The ideal is the size over the seeds' total rate (%d x %d KiB/s). The seeds are tarn "
            "get --seed --up %d; opentracker (whitelist of this torrent only) is the only way "
            "the clients hear of them." % (count, kbps, kbps)])

    # ---- profiles

    def profile_path(self, number):
        return os.path.join(self.work, "perf-row%s.data" % number)

    def profile_tarn_download(self, number, what, torrent, ports, extra=()):
        """Samples a downloading tarn for a while once it is under way; the
        run itself is not timed and is stopped afterwards."""
        label = "row%s-tarn-profile" % number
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
            self.limits.append("- Row %s: no profile (%s)." % (number, error))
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
            self.limits.append("- Row %s: no profile summary (%s: %s)." % (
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
            self.limits.append("- Row %s: perf report failed (%s)." % (number, error))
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
        summary_path = os.path.join(self.results_dir, "profile-row%s.txt" % number)
        with open(summary_path, "w") as out:
            out.write("tarn, row %s (%s): perf record -e cpu-clock -F %d -g, %.1f s wall\n\n"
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
            "- Row %s (%s): %s. Threads: %s (all together %.0f %% of a core). Where the samples "
            "fall: %s; kernel %.0f %%. Top functions: %s. (profile-row%s.txt)"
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
    parser.add_argument("--large-runs", type=int, default=2,
                        help="runs of rows 1r and 9 (1 GiB each case), at most --runs")
    parser.add_argument("--rows", default=",".join(ROW_KEYS))
    parser.add_argument("--files", type=int, default=5000, help="row 8: number of small files")
    parser.add_argument("--relay-mib", type=int, default=0,
                        help="row 10: size (MiB; default a quarter of --mib)")
    parser.add_argument("--relay-delay", type=int, default=50,
                        help="row 10: delay of each direction (ms)")
    parser.add_argument("--swarm-mib", type=int, default=0,
                        help="row 11: size (MiB; default 3/32 of --mib)")
    parser.add_argument("--swarm-seeds", type=int, default=12, help="row 11: number of seeds")
    parser.add_argument("--swarm-kbps", type=int, default=2048,
                        help="row 11: upload limit of each seed (KiB/s)")
    parser.add_argument("--fanout-mib", type=int, default=0,
                        help="rows 13 and 14: size (MiB; default a quarter of --mib)")
    parser.add_argument("--swarm-leechers", type=int, default=6,
                        help="rows 13 and 14: downloaders at once")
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
    rows = {r.strip() for r in args.rows.split(",") if r.strip()}
    if rows - set(ROW_KEYS):
        parser.error("unknown rows %s (rows: %s)" % (",".join(sorted(rows - set(ROW_KEYS))),
                                                     ",".join(ROW_KEYS)))
    if args.profile and shutil.which("perf") is None:
        say("bench: perf is not installed (package linux-perf): no profiles this run")
        args.profile = False
    started = time.monotonic()
    bench = Bench(args)
    try:
        if not bench.prepare():
            return 1
        plan = [("1", lambda: bench.download_row(1, "Download from one libtorrent seed", 1)),
                ("1r", bench.row1r),
                ("2", lambda: bench.download_row(2, "Download from four libtorrent seeds", 4)),
                ("3", bench.row3), ("4", bench.row4), ("5", bench.row5), ("6", bench.row6),
                ("7", bench.row7), ("8", bench.row8), ("9", bench.row9), ("10", bench.row10),
                ("11", bench.row11), ("12", bench.row12), ("13", bench.row13),
                ("14", bench.row14), ("15", bench.row15)]
        for key, run in plan:
            if key in rows:
                try:
                    run()
                except Exception as error:  # one broken row never ends the run
                    bench.sections.append("### %s.\n\nfailed: %s: %s\n" % (
                        key, error.__class__.__name__, error))
                    say("row %s failed: %s" % (key, error))
        bench.report(started)
    finally:
        bench.cleanup()
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
    sys.exit(main())
