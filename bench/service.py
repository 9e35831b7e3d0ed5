#!/usr/bin/python3
"""The service's figures, each beside its floor in the same run.

Starts quenvord with boards on pseudo-terminals whose master side is read here (every byte is
time-stamped by a reader process of its own, so this script's threads never delay a stamp), a
Mosquitto broker of its own on a free port, and drives them with plain HTTP, WebSocket and MQTT
clients; the serial board types run against quenvor-board. Prints "key value" lines for
bench/run; rows that cannot run print "skip.KEY reason".

  bench/service.py --quenvord PATH --floor PATH [--board PATH] [--quick] [--only ROW,...]
"""

import argparse
import getpass
import http.client
import json
import multiprocessing
import os
import random
import re
import select
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tty

import paho.mqtt.client as mqtt
import websocket

LINE_NS = 5 * 10 * 1_000_000_000 // 14400  # 5 bytes at 14400 8N1: 3.47 ms
# A command sent sooner than this after the last one's bytes could find the line still busy
# (the service rounds the line's time up to the microsecond and wakes to its timers).
IDLE_NS = LINE_NS + 200_000


def until_line_idle(last_stamp, sleep=False):
    """Waits until the line that carried a command whose last byte came at `last_stamp` is idle,
    so that the next command's delay is the service's and not the line's."""
    if sleep:
        time.sleep(max(0, last_stamp + IDLE_NS - now_ns()) / 1e9)
    while now_ns() < last_stamp + IDLE_NS:
        pass


def now_ns():
    return time.monotonic_ns()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def median(values):
    return statistics.median(values) if values else float("nan")


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


FIGURES, SKIPPED = {}, {}
PAGES = 100


def out(key, value):
    FIGURES[key] = value
    print(f"{key} {value:.6g}" if isinstance(value, float) else f"{key} {value}", flush=True)


def skip(key, reason):
    SKIPPED[key] = reason
    print(f"skip.{key} {reason}", flush=True)


def table():
    """The service's rows as a Markdown table: figure, service, floor, ratio, target, met."""
    rows = ["| Figure | Service | Floor | Ratio | Target | Met? |", "|---|---|---|---|---|---|"]

    def have(*keys):
        return all(k in FIGURES for k in keys)

    def row(figure, value, floor="—", ratio="—", target="—", met="—"):
        rows.append(f"| {figure} | {value} | {floor} | {ratio} | {target} | {met} |")

    def missing(figure, name, target):
        reason = SKIPPED.get(name, "not run")
        row(figure, f"not measured: {reason}", "—", "—", target, "—")

    def times(a, b):
        return f"{a / b:.2f}×" if b > 0 else "—"

    def yes(ok):
        return "yes" if ok else "**no**"

    f = FIGURES
    if have("http_put_median_us", "http_floor_median_us"):
        q, fl = f["http_put_median_us"], f["http_floor_median_us"]
        row(f"HTTP PUT relay → last byte at the board, median of {f['http_count']:,} (kept alive; "
            "floor: a do-nothing route on libmicrohttpd with the service's options, plus a raw "
            "write() to a pty)", f"{q:.0f} µs", f"{fl:.0f} µs", times(q, fl), "≤ 1.2×",
            yes(q <= 1.2 * fl))
        q, fl = f["http_put_p99_us"], f["http_floor_p99_us"]
        row("HTTP PUT relay → last byte, 99th percentile", f"{q:.0f} µs", f"{fl:.0f} µs",
            times(q, fl))
        q, fl = f["http_put_median_us"], f["rawwrite_median_us"]
        row("beside the raw write() alone, median", f"{q:.0f} µs", f"{fl:.0f} µs", times(q, fl))
    else:
        missing("HTTP PUT relay → last byte at the board", "http", "≤ 1.2×")
    if have("mqtt_set_median_us", "mqtt_echo_median_us"):
        q, fl = f["mqtt_set_median_us"], f["mqtt_echo_median_us"]
        row("MQTT set published → last byte at the board, median (floor: publish → subscriber "
            "on the same broker)", f"{q:.0f} µs", f"{fl:.0f} µs", times(q, fl), "≤ 1.5×",
            yes(q <= 1.5 * fl))
        q, fl = f["mqtt_set_p99_us"], f["mqtt_echo_p99_us"]
        row("MQTT set → last byte, 99th percentile", f"{q:.0f} µs", f"{fl:.0f} µs", times(q, fl))
    else:
        missing("MQTT set published → last byte at the board", "mqtt", "≤ 1.5×")
    if have("ws_service_per_page_us", "ws_floor_per_page_us"):
        q, fl = f["ws_service_per_page_us"], f["ws_floor_per_page_us"]
        row(f"WebSocket event to {PAGES} pages: marginal cost per page, (last page at {PAGES} − "
            f"at 1) / {PAGES - 1}, medians (floor: a plain server writing the same "
            f"{f['ws_message_bytes']}-byte message, encoded once by wslay, to {PAGES} sockets; "
            "all read by one selector loop)", f"{q:.1f} µs", f"{fl:.1f} µs", times(q, fl),
            "≤ 1.5×", yes(q <= 1.5 * fl))
        for label, key in (("median", "pages_median_us"), ("p99", "pages_p99_us")):
            q, fl = f[f"ws_service_{key}"], f[f"ws_floor_{key}"]
            row(f"WebSocket event delivered to each of {PAGES} pages, {label}", f"{q:.0f} µs",
                f"{fl:.0f} µs", times(q, fl))
        for label, key in (("median", "one_median_us"), ("p99", "one_p99_us")):
            q, fl = f[f"ws_service_{key}"], f[f"ws_floor_{key}"]
            row(f"WebSocket event delivered to one page, {label}", f"{q:.0f} µs",
                f"{fl:.0f} µs", times(q, fl))
    else:
        missing(f"WebSocket event to {PAGES} pages, marginal cost per page", "websocket",
                "≤ 1.5×")
    if have("flood_wire_p99_ms", "flood_requests"):
        line = LINE_NS / 1e6
        q = f["flood_wire_p99_ms"]
        row("Flood, 50 clients: request → wire, p99 (floor: the line's own time for 5 bytes; "
            "goal: 17 commands' time, the coalescing bound)", f"{q:.1f} ms", f"{line:.2f} ms",
            times(q, line), "≤ 59 ms", yes(q <= 17 * line))
        row("Flood: request → wire, median", f"{f['flood_wire_median_ms']:.1f} ms",
            f"{line:.2f} ms", times(f["flood_wire_median_ms"], line))
        if "flood_wire_next_p99_ms" in f:
            q = f["flood_wire_next_p99_ms"]
            row("the same p99 counting each reversed request until its relay next carries its "
                "state, whoever asked (the rule of earlier runs)", f"{q:.1f} ms", f"{line:.2f} ms",
                times(q, line))
        if "flood_wire_reversed" in f:
            row("Flood: answered requests reversed by a later one before they left, so never on "
                "the wire (counted apart) / not found on the wire at all",
                f"{f['flood_wire_reversed']} / {f['flood_wire_unmatched']}", "—", "—", "—", "—")
        ok = f["flood_answered_ok"] == f["flood_requests"]
        row("Flood: answers (200) / requests", f"{f['flood_answered_ok']} / {f['flood_requests']}",
            "—", "—", "every answer arrives", yes(ok))
        row("Flood: relays whose final state is not the last answered command's / not the "
            "last sent to the board", f"{f['flood_final_state_wrong']} / "
            f"{f['flood_final_wire_wrong']}", "—", "—", "0", yes(f["flood_final_wire_wrong"] == 0))
        q = f["flood_get_p99_ms"]
        row("Flood: GET of a relay meanwhile, p99", f"{q:.1f} ms", "—", "—", "≤ 5 ms",
            yes(q <= 5 and f["flood_get_failed"] == 0))
    else:
        missing("Flood, 50 clients: request → wire p99", "flood", "≤ 59 ms")
    if have("idle_wakeups", "idle_keepalives"):
        allowed = 3 * f["idle_keepalives"]
        row(f"Idle {f['idle_seconds']} s, one board, {f['idle_ws_clients']} WebSocket clients, "
            "broker configured: "
            "wake-ups of all threads (floor: 3 per MQTT keepalive seen by the broker)",
            f"{f['idle_wakeups']}", f"{allowed}", "—", "no wake-ups but the keepalive",
            yes(f["idle_wakeups"] <= allowed))
    else:
        missing("Idle 60 s: wake-ups but the MQTT keepalive", "idle", "none but the keepalive")
    if have("rss_one_board_mb", "rss_floor_mb"):
        q, fl = f["rss_one_board_mb"], f["rss_floor_mb"]
        row("Peak RSS, one board (floor: bench_service_floor's idle libmicrohttpd daemon on a Qt "
            "loop, wslay, libmosquitto and Qt SerialPort linked)", f"{q:.1f} MB", f"{fl:.1f} MB", times(q, fl), "≤ 1.3×",
            yes(q <= 1.3 * fl))
        if "rss_100_clients_extra_mb" in f:
            q = f["rss_100_clients_extra_mb"]
            fl = f.get("rss_floor_100_clients_extra_mb")
            row(f"Peak RSS added by {PAGES} WebSocket clients (floor: the same clients of the "
                "plain server)", f"{q:.2f} MiB", "—" if fl is None else f"{fl:.2f} MiB", "—",
                "≤ 1 MiB", yes(q <= 1))
        else:
            missing("Peak RSS added by 100 WebSocket clients", "memory", "≤ 1 MiB")
    else:
        missing("Peak RSS, one board", "memory", "≤ 1.3×")
    if have("save_change_median_us", "save_floor_median_us"):
        q, fl = f["save_change_median_us"], f["save_floor_median_us"]
        row("State saved per change, synced (PUT minus a do-nothing request, median; floor: one "
            "QSaveFile commit of the same bytes)", f"{q / 1e3:.2f} ms", f"{fl / 1e3:.2f} ms",
            times(q, fl), "≤ 1.2×", yes(q <= 1.2 * fl))
    else:
        missing("State saved per change", "save", "≤ 1.2×")
    if have("growth_rss_mb.1", "growth_rss_mb.100"):
        per = (f["growth_rss_mb.100"] - f["growth_rss_mb.1"]) * 1024 / 99
        row("Growth 1 → 100 boards: peak RSS per board "
            f"({f['growth_rss_mb.1']:.1f}, {f['growth_rss_mb.10']:.1f}, "
            f"{f['growth_rss_mb.100']:.1f} MB)", f"{per:.0f} KiB", "—", "—", "≤ 100 KiB",
            yes(per <= 100))
        w = [f[f"growth_idle_wakeups.{n}"] for n in (1, 10, 100)]
        row("Growth: idle wake-ups with 1, 10, 100 boards", " / ".join(str(x) for x in w), "—",
            "—", "0", yes(max(w) == 0))
        q, fl = f["growth_wire_median_us.100"], f["growth_wire_median_us.1"]
        row(f"Growth: request → wire median at 100 boards (floor: one board; 10 boards: "
            f"{f['growth_wire_median_us.10']:.0f} µs)", f"{q:.0f} µs", f"{fl:.0f} µs",
            times(q, fl), "≤ 1.2×", yes(q <= 1.2 * fl))
    else:
        missing("Growth: 1, 10 and 100 boards", "growth", "≤ 100 KiB a board; 0 wake-ups; ≤ 1.2×")
    if have("broker_all_retained_s", "broker_set_median_us"):
        if "broker_slowest_service_s" in f:
            q = f["broker_slowest_service_s"]
            row(f"Broker, 10 services × 10 boards: every switch config and state retained "
                f"({f['broker_retained']} of {f['broker_retained_expected']}), the slowest "
                f"service from its own start", f"{q:.2f} s", "—", "—", "≤ 2 s", yes(q <= 2))
        q = f["broker_all_retained_s"]
        row("the same from the first service's start, the ten started one after the other",
            f"{q:.2f} s", "—", "—", "—", "—")
        if "broker_set_floor_median_us" in f:
            q, fl = f["broker_set_median_us"], f["broker_set_floor_median_us"]
            row("Broker, 10 × 10: a command's delay, median (floor: one service, one board)",
                f"{q:.0f} µs", f"{fl:.0f} µs", times(q, fl), "≤ 1.5×", yes(q <= 1.5 * fl))
    else:
        missing("Broker, 10 services × 10 boards", "broker", "≤ 2 s; delay ≤ 1.5×")
    for kind in BOARD_TYPES:
        figure = (f"{kind} board (quenvor-board --type {kind} --real-pace): PUT → state "
                  "confirmed at the board, median")
        if have(f"type_median_ms.{kind}", f"type_line_ms.{kind}"):
            q, fl = f[f"type_median_ms.{kind}"], f[f"type_line_ms.{kind}"]
            row(f"{figure} of {f[f'type_count.{kind}']} (floor: the command's bytes at "
                f"{BOARD_BAUD[kind]} baud; with the board's answer "
                f"{f[f'type_line_both_ms.{kind}']:.2f} ms, which the pty carries at once)",
                f"{q:.2f} ms", f"{fl:.2f} ms", times(q, fl), "≤ 1.2×", yes(q <= 1.2 * fl))
            fl = f.get(f"type_raw_median_ms.{kind}")
            if fl is not None:
                row("beside the same frames written raw to the same board, until it has printed "
                    "the relay and answered", f"{q:.2f} ms", f"{fl:.2f} ms", times(q, fl))
        else:
            reason = SKIPPED.get(f"type.{kind}") or SKIPPED.get("types", "not run")
            row(figure, f"not measured: {reason}", "—", "—", "≤ 1.2×", "—")
    return "\n".join(rows) + "\n"


def wait_until(what, predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise RuntimeError(f"timed out waiting for {what}")


def task_switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


class Boards:
    """Pseudo-terminals standing in for boards. A forked reader stamps the last byte of every
    command ("NN+//", "NN-//", "on//", "off//") and sends "board stamp command" lines back."""

    def __init__(self, count):
        self.masters, self.slaves, self.paths = [], [], []
        for _ in range(count):
            master, slave = os.openpty()
            tty.setraw(slave)
            self.masters.append(master)
            self.slaves.append(slave)
            self.paths.append(os.ttyname(slave))
        read_end, write_end = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(read_end)
            self._read(write_end)
            os._exit(0)
        os.close(write_end)
        self.pipe = read_end
        os.set_blocking(self.pipe, False)
        self.pending = b""
        self.frames = []  # (board, stamp, command)
        self.lock = threading.Lock()

    def _read(self, pipe):
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        selector = selectors.DefaultSelector()
        for board, master in enumerate(self.masters):
            selector.register(master, selectors.EVENT_READ, board)
        buffers = [b""] * len(self.masters)
        while True:
            for key, _ in selector.select():
                stamp = now_ns()
                try:
                    data = os.read(key.fileobj, 4096)
                except OSError:
                    selector.unregister(key.fileobj)
                    continue
                board = key.data
                buffers[board] += data
                lines = []
                while b"//" in buffers[board]:
                    command, buffers[board] = buffers[board].split(b"//", 1)
                    lines.append(f"{board} {stamp} {command.decode(errors='replace')}\n")
                if lines:
                    os.write(pipe, "".join(lines).encode())

    def poll(self, timeout=0.0):
        """Collects what the reader sent; waits at most `timeout` seconds for something."""
        if timeout > 0:
            selector = selectors.DefaultSelector()
            selector.register(self.pipe, selectors.EVENT_READ)
            selector.select(timeout)
            selector.close()
        try:
            while True:
                data = os.read(self.pipe, 65536)
                if not data:
                    break
                self.pending += data
        except BlockingIOError:
            pass
        *lines, self.pending = self.pending.split(b"\n")
        got = []
        for line in lines:
            board, stamp, command = line.decode().split(" ", 2)
            got.append((int(board), int(stamp), command))
        with self.lock:
            self.frames.extend(got)
        return got

    def wait_for(self, board, command, timeout=5.0):
        """The stamp of the next `command` ("05+") at `board`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for b, stamp, c in self.poll(0.5):
                if b == board and c == command:
                    return stamp
        raise RuntimeError(f"{command}// never reached board {board}")

    def drain(self, quiet_s=0.05):
        while self.poll(quiet_s):
            pass

    def close(self):
        os.kill(self.pid, signal.SIGTERM)
        os.waitpid(self.pid, 0)
        for fd in self.masters + self.slaves + [self.pipe]:
            os.close(fd)


def relay_command(relay, on):
    return f"{relay:02d}{'+' if on else '-'}"


class Broker:
    nodelay = False  # mosquitto's own default: Nagle's algorithm on its sockets

    def __init__(self, directory):
        self.port = free_port()
        self.log = os.path.join(directory, "mosquitto.log")
        conf = os.path.join(directory, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    f"user {getpass.getuser()}\n"  # as root, stay root: the log is in our directory
                    f"log_dest file {self.log}\nlog_type all\nmax_queued_messages 100000\n"
                    f"set_tcp_nodelay {'true' if Broker.nodelay else 'false'}\n")
        self.process = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_until("the broker", self._answers)

    def _answers(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), 0.2).close()
            return True
        except OSError:
            return False

    def pings(self, client_prefix):
        if not os.path.exists(self.log):
            raise RuntimeError("the broker wrote no log, so its keepalives cannot be counted")
        with open(self.log, errors="replace") as log:
            return sum(1 for line in log if "PINGREQ" in line and client_prefix in line)

    def close(self):
        self.process.terminate()
        self.process.wait()


class LocalServer:
    """A program that listens on a free loopback port; a failed start leaves it not running
    (one left running would hold its ports' locks for the next rows)."""

    def _start(self, what, command, **popen):
        self.process = subprocess.Popen(command, **popen)
        try:
            wait_until(what, self._answers)
        except Exception:
            self.close()
            raise

    @property
    def pid(self):
        return self.process.pid

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Service(LocalServer):
    """One quenvord with its boards ("b0", "b1", ...) on the given pty paths."""

    state_root = None  # where state files go; None: beside the logs

    def __init__(self, quenvord, directory, paths, broker=None, prefix="b", label="", extra=()):
        self.directory = tempfile.mkdtemp(prefix="service-", dir=Service.state_root or directory)
        self.port = free_port()
        self.names = [f"{prefix}{i}" for i in range(len(paths))]
        lines = ["[http]", f"listen = 127.0.0.1:{self.port}", "[state]",
                 f"file = {self.directory}/state.json"]
        for name, path in zip(self.names, paths):
            lines += [f"[board.{name}]", f"port = {path}", "on-connect = off", *extra]
        if broker:
            lines += ["[mqtt]", f"broker = mqtt://127.0.0.1:{broker.port}", "topic = quenvor",
                      "discovery = homeassistant"]
        self.config = os.path.join(self.directory, "quenvord.conf")
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.log = open(os.path.join(directory, f"quenvord{label}.log"), "a")
        self.started_ns = now_ns()
        self._start("quenvord to answer", [quenvord, "--config", self.config],
                    stdout=self.log, stderr=self.log)

    def _answers(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"quenvord exited with {self.process.returncode}; see its log")
        try:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=1)
            connection.request("GET", "/api/v1/boards")
            ok = connection.getresponse().status == 200
            connection.close()
            return ok
        except OSError:
            return False

    def close(self):
        super().close()
        self.log.close()


def mqtt_client(client_id, broker):
    """A paho client with Nagle's algorithm off, so that a publish is never held back waiting for
    the broker's delayed acknowledgement of the previous one."""
    client = mqtt.Client(client_id=client_id)
    client.connect("127.0.0.1", broker.port)
    client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client


def close_all(*things):
    """Closes what was started, in order, so that a row that failed half-way leaves nothing
    running."""
    for thing in things:
        if thing is not None:
            thing.close()


def put_relay(connection, board, relay, on):
    # Bytes, so that http.client sends the head and the body in one send().
    body = json.dumps({"on": on}).encode()
    connection.request("PUT", f"/api/v1/boards/{board}/relays/{relay}", body,
                       {"Content-Type": "application/json"})
    response = connection.getresponse()
    response.read()
    return response.status


def events_socket(service):
    ws = websocket.create_connection(f"ws://127.0.0.1:{service.port}/api/v1/events", timeout=10)
    first = json.loads(ws.recv())
    if first.get("type") != "state":
        raise RuntimeError(f"the events socket began with {first}")
    return ws


class FloorServer(LocalServer):
    """bench_service_floor serve: the service's HTTP and WebSocket libraries doing nothing but a
    raw write of a PUT's five bytes to a board and a fan-out of its body to every page."""

    def __init__(self, floor, board_path=None):
        self.port = free_port()
        command = [floor, "serve", str(self.port)] + ([board_path] if board_path else [])
        self._start("bench_service_floor to answer", command)

    def _answers(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"bench_service_floor exited with {self.process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", self.port), 0.2).close()
            return True
        except OSError:
            return False


class RawPage:
    """One events socket read with plain system calls: a handshake, then frames parsed here, so
    that a hundred of them cost one selector loop and no library per page."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), 10)
        key = "dGhlIHNhbXBsZSBub25jZQ=="
        self.sock.sendall((f"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           f"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        head = b""
        while b"\r\n\r\n" not in head:
            data = self.sock.recv(4096)
            if not data:
                raise RuntimeError("the events socket closed during its handshake")
            head += data
        head, self.buffer = head.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"the events socket answered {head.splitlines()[0]!r}")
        while True:
            messages = self.messages()
            if messages:
                break
            self.buffer += self.sock.recv(65536)
        if b'"type":"state"' not in messages[0]:
            raise RuntimeError(f"the events socket began with {messages[0][:60]!r}")
        self.sock.setblocking(False)

    def messages(self):
        """The whole unmasked frames in the buffer, taken out of it."""
        got = []
        buffer = self.buffer
        while len(buffer) >= 2:
            length, at = buffer[1] & 0x7F, 2
            if length == 126:
                if len(buffer) < 4:
                    break
                length, at = int.from_bytes(buffer[2:4], "big"), 4
            elif length == 127:
                if len(buffer) < 10:
                    break
                length, at = int.from_bytes(buffer[2:10], "big"), 10
            if len(buffer) < at + length:
                break
            got.append(buffer[at:at + length])
            buffer = buffer[at + length:]
        self.buffer = buffer
        return got

    def read(self):
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                self.buffer += data
        except BlockingIOError:
            pass
        return self.messages()

    def close(self):
        self.sock.close()


# Each serial type as quenvor-board plays it: its options, the service's lines for it, what the
# board's --script output puts before a relay, the relays used, and the bytes of one relay's
# command and of the board's answer to it.
BOARD_TYPES = {
    "lcus": ([], [], "", 4, lambda relay, on: 4, lambda relay, on: 0),
    "kmtronic": ([], ["poll = off"], "", 4, lambda relay, on: 3, lambda relay, on: 0),
    "numato": ([], ["poll = off"], "", 4,
               lambda relay, on: len(f"relay {'on' if on else 'off'} {relay - 1}\r"),
               lambda relay, on: len(f"relay {'on' if on else 'off'} {relay - 1}\n\r>")),
    "modbus-rtu": (["--address", "1"], ["address = 1", "poll = off"], "address 1: ", 4,
                   lambda relay, on: 8, lambda relay, on: 8),
}
BOARD_BAUD = {"lcus": 9600, "kmtronic": 9600, "numato": 19200, "modbus-rtu": 9600}


def modbus_crc(frame):
    crc = 0xFFFF
    for byte in frame:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def board_frame(kind, relay, on):
    """The bytes the service sends a board of `kind` for one relay, for the raw floor."""
    op = 1 if on else 0
    if kind == "lcus":
        return bytes([0xA0, relay, op, (0xA0 + relay + op) & 0xFF])
    if kind == "kmtronic":
        return bytes([0xFF, relay, op])
    if kind == "numato":
        return f"relay {'on' if on else 'off'} {relay - 1:X}\r".encode()
    frame = bytes([1, 5, 0, relay - 1, 0xFF if on else 0, 0])
    return frame + modbus_crc(frame)


class TypedBoard:
    """quenvor-board --type TYPE --script --real-pace, its output stamped line by line by a
    forked reader (as Boards stamps bytes), so that no thread here delays a stamp."""

    def __init__(self, program, kind):
        options = BOARD_TYPES[kind][0]
        self.process = subprocess.Popen([program, "--type", kind, *options, "--script",
                                         "--real-pace"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        read_end, write_end = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(read_end)
            self._read(self.process.stdout.fileno(), write_end)
            os._exit(0)
        os.close(write_end)
        self.process.stdout.close()
        self.pipe = read_end
        self.pending = b""
        lines = self.lines(5.0)
        if not lines:
            self.close()
            raise RuntimeError(f"quenvor-board --type {kind} printed no port")
        name = lines[0][1]
        self.path = name if name.startswith("/") else "/dev/" + name

    @staticmethod
    def _read(source, pipe):
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        pending = b""
        while True:
            data = os.read(source, 4096)
            if not data:
                return
            stamp = now_ns()
            pending += data
            *whole, pending = pending.split(b"\n")
            if whole:
                os.write(pipe, b"".join(b"%d %s\n" % (stamp, line) for line in whole))

    def lines(self, timeout):
        """(stamp, line) of what the board printed, waiting at most `timeout` for the first."""
        selector = selectors.DefaultSelector()
        selector.register(self.pipe, selectors.EVENT_READ)
        got = []
        while selector.select(timeout):
            data = os.read(self.pipe, 65536)
            if not data:
                break
            self.pending += data
            *whole, self.pending = self.pending.split(b"\n")
            for line in whole:
                stamp, text = line.decode(errors="replace").split(" ", 1)
                got.append((int(stamp), text))
            timeout = 0
        selector.close()
        return got

    def wait_for(self, text, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for stamp, line in self.lines(0.5):
                if line == text:
                    return stamp
        raise RuntimeError(f"the board never printed {text!r}")

    def close(self):
        self.process.terminate()
        self.process.wait()
        os.kill(self.pid, signal.SIGTERM)
        os.waitpid(self.pid, 0)
        os.close(self.pipe)


class Bench:
    def __init__(self, args):
        self.args = args
        self.directory = tempfile.mkdtemp(prefix="quenvor-service-bench-")
        self.quick = args.quick

    def count(self, full, quick):
        return quick if self.quick else full

    # Raw write() of five bytes to a pty, to its reader: the OS floor.
    def raw_write_floor(self, boards, count):
        times = []
        for i in range(count):
            command = relay_command(i % 16 + 1, i % 2 == 0)
            start = now_ns()
            os.write(boards.slaves[0], (command + "//").encode())
            times.append(boards.wait_for(0, command) - start)
        return times

    def row_http(self):
        boards = Boards(2)
        service = floor_server = None
        try:
            service = Service(self.args.quenvord, self.directory, boards.paths[:1])
            floor_server = FloorServer(self.args.floor, boards.paths[1])
            boards.drain(0.3)
            connection = service.connection()
            floor = floor_server.connection()
            count = self.count(10000, 1000)
            states = [False] * 17
            put_times, floor_times = [], []
            for i in range(count):
                # Relay 16 stays off: with all sixteen on, the engine sends "on//" instead.
                relay = i % 15 + 1
                states[relay] = not states[relay]
                start = now_ns()
                status = put_relay(connection, "b0", relay, states[relay])
                if status != 200:
                    raise RuntimeError(f"PUT answered {status}")
                stamp = boards.wait_for(0, relay_command(relay, states[relay]))
                put_times.append(stamp - start)
                # The floor's board is a line of its own, so only the service's waits.
                until_line_idle(stamp)
                start = now_ns()
                if put_relay(floor, "b0", relay, states[relay]) != 200:
                    raise RuntimeError("the floor's PUT failed")
                floor_times.append(boards.wait_for(1, relay_command(relay, states[relay])) - start)
            raw = self.raw_write_floor(boards, count)
            out("http_put_median_us", median(put_times) / 1e3)
            out("http_put_p99_us", percentile(put_times, 99) / 1e3)
            out("http_floor_median_us", median(floor_times) / 1e3)
            out("http_floor_p99_us", percentile(floor_times, 99) / 1e3)
            out("rawwrite_median_us", median(raw) / 1e3)
            out("rawwrite_p99_us", percentile(raw, 99) / 1e3)
            out("http_count", count)
        finally:
            close_all(floor_server, service, boards)

    def row_save(self):
        boards = Boards(1)
        service = Service(self.args.quenvord, self.directory, boards.paths)
        try:
            connection = service.connection()
            count = self.count(300, 60)
            put_times, nothing_times = [], []
            for i in range(count):
                start = now_ns()
                put_relay(connection, "b0", 1, i % 2 == 0)
                put_times.append(now_ns() - start)
                start = now_ns()
                connection.request("GET", "/api/v1/bench-nothing")
                connection.getresponse().read()
                nothing_times.append(now_ns() - start)
            # The floor commits the bytes of the file the service overwrites: a slot, or the
            # single file of earlier versions.
            state = next(path for path in (os.path.join(service.directory, name) for name in
                                           ("state.json.a", "state.json.b", "state.json"))
                         if os.path.exists(path))
            floor = subprocess.run([self.args.floor, "save", state, str(count)], check=True,
                                   capture_output=True, text=True).stdout
            out("save_change_median_us", (median(put_times) - median(nothing_times)) / 1e3)
            out("save_floor_median_us", float(floor))
        finally:
            service.close()
            boards.close()

    def row_mqtt(self):
        broker = Broker(self.directory)
        boards = Boards(1)
        service = Service(self.args.quenvord, self.directory, boards.paths, broker)
        try:
            client = mqtt_client("bench-mqtt", broker)
            received = []
            client.on_message = lambda c, u, m: received.append(now_ns())
            client.subscribe("bench/echo", qos=0)
            wait_until("quenvord online on the broker (retained status)", lambda: client.loop(0.05) == 0 and
                       self._service_online(client, broker), 15)
            boards.drain(0.3)
            count = self.count(2000, 300)
            set_times, echo_times = [], []
            states = [False] * 17
            for i in range(count):
                # Relay 16 stays off: with all sixteen on, the engine sends "on//" instead.
                relay = i % 15 + 1
                states[relay] = not states[relay]
                start = now_ns()
                client.publish(f"quenvor/b0/relay/{relay}/set", "ON" if states[relay] else "OFF")
                set_times.append(boards.wait_for(0, relay_command(relay, states[relay])) - start)
                received.clear()
                start = now_ns()
                client.publish("bench/echo", "x")
                while not received:
                    client.loop(1.0)
                echo_times.append(received[0] - start)
                while now_ns() - start < LINE_NS:
                    client.loop(0.001)
            client.disconnect()
            out("mqtt_set_median_us", median(set_times) / 1e3)
            out("mqtt_set_p99_us", percentile(set_times, 99) / 1e3)
            out("mqtt_echo_median_us", median(echo_times) / 1e3)
            out("mqtt_echo_p99_us", percentile(echo_times, 99) / 1e3)
        finally:
            service.close()
            boards.close()
            broker.close()

    @staticmethod
    def _service_online(client, broker):
        seen = []
        probe = mqtt_client("bench-probe", broker)
        probe.on_message = lambda c, u, m: seen.append(m.payload)
        probe.subscribe("quenvor/b0/status")
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline and not seen:
            probe.loop(0.05)
        probe.disconnect()
        return seen == [b"online"]

    @staticmethod
    def fan_out(selector, pages, connection, path, body):
        """PUT `body` to `path`; the time until each page has read the relay's message (every
        page that select() finds ready is stamped at once) and until the last has."""
        waiting = set(pages)
        start = now_ns()
        connection.request("PUT", path, body if isinstance(body, bytes) else body.encode(),
                           {"Content-Type": "application/json"})
        response = connection.getresponse()
        response.read()
        if response.status != 200:
            raise RuntimeError(f"PUT {path} answered {response.status}")
        delays = []
        deadline = time.monotonic() + 10
        while waiting and time.monotonic() < deadline:
            ready = selector.select(1.0)
            stamp = now_ns()
            for key, _ in ready:
                page = key.data
                if any(b'"type":"relay"' in m for m in page.read()) and page in waiting:
                    waiting.discard(page)
                    delays.append(stamp - start)
        if waiting:
            raise RuntimeError(f"{len(waiting)} pages missed a change")
        return delays, max(delays)

    def websocket_delays(self, service, floor_server, pages, changes):
        """Pages of the service and of the floor, read by one selector loop, a change to each in
        turn. Returns per-page delays and per-change delays to the last page, for both."""
        ours = [RawPage(service.port) for _ in range(pages)]
        theirs = [RawPage(floor_server.port) for _ in range(pages)]
        selector = selectors.DefaultSelector()
        for page in ours + theirs:
            selector.register(page.sock, selectors.EVENT_READ, page)
        connection, floor = service.connection(), floor_server.connection()
        figures = {"service": ([], []), "floor": ([], [])}
        try:
            for i in range(changes):
                relay, on = i % 16 + 1, i % 32 < 16
                each, last = self.fan_out(selector, ours, connection,
                                          f"/api/v1/boards/b0/relays/{relay}",
                                          json.dumps({"on": on}))
                figures["service"][0].extend(each)
                figures["service"][1].append(last)
                # The floor sends the service's own message for such a change, byte for byte.
                message = self.relay_message.replace(b'"on":true', b'"on":%s' % (
                    b"true" if on else b"false"))
                each, last = self.fan_out(selector, theirs, floor,
                                          f"/api/v1/boards/b0/relays/{relay}", message)
                figures["floor"][0].extend(each)
                figures["floor"][1].append(last)
        finally:
            selector.close()
            for page in ours + theirs:
                page.close()
        return figures

    def capture_relay_message(self, service):
        page = RawPage(service.port)
        try:
            put_relay(service.connection(), "b0", 16, True)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                for message in page.read():
                    if b'"type":"relay"' in message:
                        # Off again, so that the changes that follow are all changes.
                        put_relay(service.connection(), "b0", 16, False)
                        return message
                time.sleep(0.001)
            raise RuntimeError("the service sent no relay message")
        finally:
            page.close()

    def row_websocket(self):
        boards = Boards(2)
        service = floor_server = None
        try:
            service = Service(self.args.quenvord, self.directory, boards.paths[:1])
            floor_server = FloorServer(self.args.floor, boards.paths[1])
            self.relay_message = self.capture_relay_message(service)
            out("ws_message_bytes", len(self.relay_message))
            changes = self.count(200, 40)
            one = self.websocket_delays(service, floor_server, 1, changes)
            many = self.websocket_delays(service, floor_server, self.args.pages, changes)
            for who in ("service", "floor"):
                out(f"ws_{who}_pages_median_us", median(many[who][0]) / 1e3)
                out(f"ws_{who}_pages_p99_us", percentile(many[who][0], 99) / 1e3)
                out(f"ws_{who}_one_median_us", median(one[who][0]) / 1e3)
                out(f"ws_{who}_one_p99_us", percentile(one[who][0], 99) / 1e3)
                out(f"ws_{who}_last_median_us", median(many[who][1]) / 1e3)
                out(f"ws_{who}_per_page_us",
                    (median(many[who][1]) - median(one[who][1])) / (self.args.pages - 1) / 1e3)
        finally:
            close_all(floor_server, service, boards)

    def row_flood(self):
        boards = Boards(1)
        service = Service(self.args.quenvord, self.directory, boards.paths)
        duration = self.count(10.0, 3.0)
        stop = multiprocessing.Event()  # the GET reader is a process of its own
        requests, errors, gets = [], [], []
        lock = threading.Lock()

        def client(seed):
            rng = random.Random(seed)
            connection = service.connection()
            mine = []
            while not stop.is_set():
                relay, on = rng.randint(1, 16), rng.random() < 0.5
                body = json.dumps({"on": on}).encode()
                try:
                    # Stamped just before the one send() of the whole request, so that the
                    # stamp does not count this thread's wait for Python's interpreter lock.
                    connection.putrequest("PUT", f"/api/v1/boards/b0/relays/{relay}")
                    connection.putheader("Content-Type", "application/json")
                    connection.putheader("Content-Length", str(len(body)))
                    start = now_ns()
                    connection.endheaders(body)
                    response = connection.getresponse()
                    response.read()
                    status = response.status
                except OSError as error:
                    start = now_ns()
                    status = str(error)
                    connection = service.connection()
                mine.append((start, now_ns(), relay, on, status))
            with lock:
                requests.extend(mine)

        def reader(pipe):
            # A process of its own: among the clients' threads it would wait for Python's
            # interpreter lock, and that wait would be counted as the service's.
            connection = service.connection()
            gets = []
            while not stop.is_set():
                start = now_ns()
                connection.request("GET", "/api/v1/boards/b0/relays/1")
                response = connection.getresponse()
                response.read()
                gets.append((now_ns() - start, response.status))
                time.sleep(0.02)
            pipe.send(gets)

        try:
            boards.drain(0.3)
            receive_gets, send_gets = multiprocessing.Pipe(duplex=False)
            get_process = multiprocessing.Process(target=reader, args=(send_gets,))
            get_process.start()
            threads = [threading.Thread(target=client, args=(i,)) for i in range(50)]
            for thread in threads:
                thread.start()
            collector_end = time.monotonic() + duration
            while time.monotonic() < collector_end:
                boards.poll(0.1)
            stop.set()
            for thread in threads:
                thread.join()
            gets = receive_gets.recv()
            get_process.join()
            boards.drain(0.5)
            answered = [r for r in requests if r[4] == 200]
            delays, reversed_count = self.request_to_wire(answered, boards.frames)
            final = json.loads(self._get(service, "/api/v1/boards/b0"))
            last = {}
            for start, end, relay, on, status in sorted(answered, key=lambda r: r[1]):
                last[relay] = on
            wrong = sum(1 for relay in final["relays"] if relay["relay"] in last and
                        relay["on"] != last[relay["relay"]])
            wire_state = {}
            for _, _, command in (f for f in boards.frames if f[0] == 0):  # arrival order
                if command in ("on", "off"):
                    wire_state = {relay: command == "on" for relay in range(1, 17)}
                else:
                    wire_state[int(command[:2])] = command[2] == "+"
            wire_wrong = sum(1 for relay in final["relays"] if relay["relay"] in wire_state and
                             relay["on"] != wire_state[relay["relay"]])
            out("flood_requests", len(requests))
            out("flood_answered_ok", len(answered))
            out("flood_wire_median_ms", median(delays) / 1e6)
            out("flood_wire_p99_ms", percentile(delays, 99) / 1e6)
            out("flood_wire_reversed", reversed_count)
            out("flood_wire_next_p99_ms",
                percentile(self.request_to_next(answered, boards.frames), 99) / 1e6)
            out("flood_wire_unmatched", len(answered) - len(delays) - reversed_count)
            out("flood_final_state_wrong", wrong)
            out("flood_final_wire_wrong", wire_wrong)
            out("flood_get_p99_ms", percentile([g[0] for g in gets], 99) / 1e6)
            out("flood_get_failed", sum(1 for g in gets if g[1] != 200))
        finally:
            stop.set()
            service.close()
            boards.close()

    @staticmethod
    def request_to_wire(requests, frames, board=0):
        """For each request, the time until the wire carries its relay in its state: the first
        such command written after the request was sent (its own, or one it was coalesced with).
        A request is counted apart, as reversed, when the opposite state was written for its
        relay after its answer and before any such command: a later request replaced it in the
        queue before it left, so nothing of it ever reaches the wire."""
        import bisect

        def written(stamp, command):  # the stamp is the last byte's; "//" ends every command
            return stamp - (len(command) + 2) * 10 * 1_000_000_000 // 14400

        by_relay = {relay: [] for relay in range(1, 17)}
        for b, stamp, command in frames:
            if b != board:
                continue
            if command in ("on", "off"):
                for relay in by_relay:
                    by_relay[relay].append((written(stamp, command), stamp, command == "on"))
            else:
                by_relay[int(command[:2])].append((written(stamp, command), stamp,
                                                   command[2] == "+"))
        for commands in by_relay.values():
            commands.sort()
        starts = {relay: [c[0] for c in commands] for relay, commands in by_relay.items()}
        delays, reversed_count = [], 0
        for start, end, relay, on, _ in requests:
            commands = by_relay[relay]
            for index in range(bisect.bisect_left(starts[relay], start), len(commands)):
                write, stamp, state = commands[index]
                if state == on:
                    delays.append(stamp - start)
                    break
                if write >= end:
                    reversed_count += 1
                    break
        return delays, reversed_count

    @staticmethod
    def request_to_next(requests, frames, board=0):
        """The earlier rule, for comparison: the time until the wire next carries the request's
        relay in its state, whoever asked for it, so a reversed request waits for a stranger."""
        import bisect
        wire = [(stamp, command) for b, stamp, command in frames if b == board]
        stamps = [stamp for stamp, _ in wire]
        delays = []
        for start, _, relay, on, _ in requests:
            want = {relay_command(relay, on), "on" if on else "off"}
            for index in range(bisect.bisect_left(stamps, start), len(wire)):
                if wire[index][1] in want:
                    delays.append(wire[index][0] - start)
                    break
        return delays

    @staticmethod
    def _get(service, path):
        connection = service.connection()
        connection.request("GET", path)
        return connection.getresponse().read()

    def row_idle(self):
        broker = Broker(self.directory)
        boards = Boards(1)
        service = Service(self.args.quenvord, self.directory, boards.paths, broker, label="-idle")
        seconds = self.count(60, 10)
        sockets = []
        try:
            try:
                sockets = [events_socket(service) for _ in range(10)]
            except Exception as error:  # the figure without them still says something
                SKIPPED["idle_clients"] = str(error)
            out("idle_ws_clients", len(sockets))
            time.sleep(1.0)  # connections settle; the figure is what follows
            pings_before = broker.pings("")
            before = task_switches(service.pid)
            time.sleep(seconds)
            wakeups = task_switches(service.pid) - before
            pings = broker.pings("") - pings_before
            out("idle_seconds", seconds)
            out("idle_wakeups", wakeups)
            out("idle_keepalives", pings)
        finally:
            for ws in sockets:
                ws.close()
            service.close()
            boards.close()
            broker.close()

    def row_memory(self):
        boards = Boards(1)
        floor = service = None
        pages = []
        try:
            floor = FloorServer(self.args.floor)
            service = Service(self.args.quenvord, self.directory, boards.paths)
            time.sleep(1.0)
            floor_kib = status_kib(floor.pid, "VmHWM")
            one_kib = status_kib(service.pid, "VmHWM")
            out("rss_one_board_mb", one_kib / 1024)
            out("rss_floor_mb", floor_kib / 1024)
            for server, path, body, key, before in (
                    (service, "/api/v1/boards/b0/relays/1", json.dumps({"on": True}),
                     "rss_100_clients_extra_mb", one_kib),
                    (floor, "/api/v1/boards/b0/relays/1", '{"type":"relay","on":true}',
                     "rss_floor_100_clients_extra_mb", floor_kib)):
                pages = [RawPage(server.port) for _ in range(self.args.pages)]
                selector = selectors.DefaultSelector()
                for page in pages:
                    selector.register(page.sock, selectors.EVENT_READ, page)
                self.fan_out(selector, pages, server.connection(), path, body)
                selector.close()
                out(key, (status_kib(server.pid, "VmHWM") - before) / 1024)
                for page in pages:
                    page.close()
                pages = []
        finally:
            for page in pages:
                page.close()
            close_all(floor, service, boards)

    def row_growth(self):
        figures = {}
        for count in (1, 10, 100):
            boards = Boards(count)
            service = None
            try:
                service = Service(self.args.quenvord, self.directory, boards.paths,
                                  label=f"-{count}")
                time.sleep(1.0)
                boards.drain(0.3)
                rss = status_kib(service.pid, "VmHWM")
                before = task_switches(service.pid)
                time.sleep(self.count(10, 3))
                wakeups = task_switches(service.pid) - before
                connection = service.connection()
                delays = []
                for i in range(self.count(1000, 200)):
                    board, relay, on = i % count, i % 15 + 1, (i // 15) % 2 == 0
                    start = now_ns()
                    put_relay(connection, f"b{board}", relay, on)
                    stamp = boards.wait_for(board, relay_command(relay, on))
                    delays.append(stamp - start)
                    until_line_idle(stamp)
                figures[count] = (rss, wakeups, median(delays))
            finally:
                close_all(service, boards)
        for count, (rss, wakeups, delay) in figures.items():
            out(f"growth_rss_mb.{count}", rss / 1024)
            out(f"growth_idle_wakeups.{count}", wakeups)
            out(f"growth_wire_median_us.{count}", delay / 1e3)

    def row_broker(self):
        broker = Broker(self.directory)
        services, all_boards = [], []
        retained = {}
        # The watcher reads on a thread of its own from before the first start, so that each
        # message is stamped when the broker delivers it, not when this script gets round to it.
        watcher = mqtt_client("bench-watch", broker)
        watcher.on_message = lambda c, u, m: retained.setdefault(m.topic, now_ns())
        watcher.subscribe([("homeassistant/switch/#", 0), ("quenvor/+/relay/+/state", 0)])
        watcher.loop_start()
        try:
            # The floor: the same command loop against one service with one board.
            floor_boards = Boards(1)
            floor_service = Service(self.args.quenvord, self.directory, floor_boards.paths,
                                    broker, prefix="floor", label="-broker-floor")
            try:
                wait_until("the floor service's states retained",
                           lambda: sum(1 for t in list(retained) if "floor0" in t) >= 32, 15)
                floor_boards.drain(0.2)
                floor = self.command_delays(watcher, [floor_boards], "floor", 1, 1)
            finally:
                floor_service.close()
                floor_boards.close()

            def ours(topic):
                return re.search(r"s(\d+)b\d+", topic)

            start = now_ns()
            for s in range(10):
                boards = Boards(10)
                all_boards.append(boards)
                services.append(Service(self.args.quenvord, self.directory, boards.paths, broker,
                                        prefix=f"s{s}b", label=f"-broker{s}"))
            expected = 10 * 10 * 16 * 2
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                stamps = {t: stamp for t, stamp in list(retained.items()) if ours(t)}
                if len(stamps) >= expected:
                    break
                time.sleep(0.05)
            if not stamps:
                raise RuntimeError("no service published anything on the broker")
            last = max(stamps.values())
            out("broker_retained", len(stamps))
            out("broker_retained_expected", expected)
            out("broker_all_retained_s", (last - start) / 1e9 if len(stamps) >= expected
                else float("inf"))
            # The services start one after the other (each answers before the next starts), so
            # "of start" is each service's own: its last message less its own start.
            per_service = {}
            for topic, stamp in stamps.items():
                index = int(ours(topic).group(1))
                per_service[index] = max(per_service.get(index, 0), stamp)
            out("broker_slowest_service_s",
                max((stamp - services[i].started_ns) / 1e9 for i, stamp in per_service.items())
                if len(stamps) >= expected else float("inf"))
            for boards in all_boards:
                boards.drain(0.2)
            delays = self.command_delays(watcher, all_boards, "s{s}b{b}", 10, 10)
            out("broker_set_median_us", median(delays) / 1e3)
            out("broker_set_floor_median_us", median(floor) / 1e3)
        finally:
            watcher.loop_stop()
            watcher.disconnect()
            for service in services:
                service.close()
            for boards in all_boards:
                boards.close()
            broker.close()

    def command_delays(self, client, all_boards, board_name, services, boards_each):
        """MQTT set published → its command's last byte at the board, spread over every board."""
        delays = []
        for i in range(self.count(500, 100)):
            s, b = i % services, (i // services) % boards_each
            relay, on = i % 15 + 1, (i // 15) % 2 == 0
            name = board_name.format(s=s, b=b) if "{" in board_name else f"{board_name}{b}"
            begin = now_ns()
            client.publish(f"quenvor/{name}/relay/{relay}/set", "ON" if on else "OFF")
            stamp = all_boards[s].wait_for(b, relay_command(relay, on))
            delays.append(stamp - begin)
            until_line_idle(stamp, sleep=True)
        return delays


    def row_types(self):
        if not self.args.board:
            raise RuntimeError("no quenvor-board given (--board)")
        for kind in BOARD_TYPES:
            try:
                self.type_row(kind)
            except Exception as error:  # one type's failure leaves the others to run
                skip(f"type.{kind}", f"failed: {error}".replace("\n", " "))

    def raw_frames(self, board, kind, prefix, relays, answer_bytes):
        """The same commands written by hand to the same board at its type's line settings:
        each write's time until the board has printed the relay and given its whole answer."""
        import termios
        fd = os.open(board.path, os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(fd)
            speed = getattr(termios, f"B{BOARD_BAUD[kind]}")
            attributes = termios.tcgetattr(fd)
            attributes[4] = attributes[5] = speed
            termios.tcsetattr(fd, termios.TCSANOW, attributes)
            time.sleep(0.2)
            board.lines(0.1)
            termios.tcflush(fd, termios.TCIFLUSH)
            states = [False] * (relays + 1)
            delays = []
            for i in range(self.count(200, 30)):
                relay = i % relays + 1
                states[relay] = not states[relay]
                on = states[relay]
                start = now_ns()
                os.write(fd, board_frame(kind, relay, on))
                done = board.wait_for(f"{prefix}relay {relay} {'on' if on else 'off'}")
                wanted, got = answer_bytes(relay, on), b""
                while len(got) < wanted:
                    ready, _, _ = select.select([fd], [], [], 5.0)
                    if not ready:
                        raise RuntimeError(f"no answer from the board to {kind}'s frame")
                    got += os.read(fd, 4096)
                    done = max(done, now_ns())
                delays.append(done - start)
                time.sleep(0.002)
            return delays
        finally:
            os.close(fd)

    def type_row(self, kind):
        _, lines, prefix, relays, request_bytes, answer_bytes = BOARD_TYPES[kind]
        board = TypedBoard(self.args.board, kind)
        service = None
        try:
            service = Service(self.args.quenvord, self.directory, [board.path],
                              label=f"-{kind}", extra=[f"type = {kind}", *lines])
            time.sleep(1.0)
            board.lines(0.2)  # what the connect sent
            connection = service.connection()
            states = [False] * (relays + 1)
            delays, request_ns, answer_ns = [], [], []
            for i in range(self.count(200, 30)):
                relay = i % relays + 1
                states[relay] = not states[relay]
                on = states[relay]
                start = now_ns()
                status = put_relay(connection, "b0", relay, on)
                answered = now_ns()
                if status != 200:
                    raise RuntimeError(f"PUT answered {status}")
                at_board = board.wait_for(f"{prefix}relay {relay} {'on' if on else 'off'}")
                # A confirming type answers once the board has; the others once it is sent.
                delays.append(max(answered, at_board) - start)
                byte_ns = 10 * 1_000_000_000 / BOARD_BAUD[kind]
                request_ns.append(request_bytes(relay, on) * byte_ns)
                answer_ns.append(answer_bytes(relay, on) * byte_ns)
                time.sleep(0.002)
            service.close()
            service = None
            raw = self.raw_frames(board, kind, prefix, relays, answer_bytes)
            out(f"type_raw_median_ms.{kind}", median(raw) / 1e6)
            out(f"type_median_ms.{kind}", median(delays) / 1e6)
            out(f"type_p99_ms.{kind}", percentile(delays, 99) / 1e6)
            out(f"type_line_ms.{kind}", median(request_ns) / 1e6)
            out(f"type_line_both_ms.{kind}", median([a + b for a, b in zip(request_ns, answer_ns)])
                / 1e6)
            out(f"type_count.{kind}", len(delays))
        finally:
            if service:
                service.close()
            board.close()


ROWS = ["http", "mqtt", "websocket", "flood", "idle", "memory", "save", "growth", "broker", "types"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quenvord", required=True)
    parser.add_argument("--floor", required=True, help="bench_service_floor")
    parser.add_argument("--board", help="quenvor-board, for the rows of the serial board types")
    parser.add_argument("--quick", action="store_true", help="fewer samples, for a quick look")
    parser.add_argument("--only", default=",".join(ROWS))
    parser.add_argument("--table", help="write the rows as a Markdown table to this file")
    parser.add_argument("--pages", type=int, default=100,
                        help="event sockets for the WebSocket and memory rows (default 100)")
    parser.add_argument("--broker-nodelay", action="store_true",
                        help="run the broker with set_tcp_nodelay (off by default, as shipped)")
    parser.add_argument("--state-dir", help="keep the services' state files here (default: a "
                        "directory under $TMPDIR)")
    args = parser.parse_args()
    sys.setswitchinterval(0.0005)
    Service.state_root = args.state_dir
    Broker.nodelay = args.broker_nodelay
    global PAGES
    PAGES = args.pages
    bench = Bench(args)
    try:
        for row in args.only.split(","):
            print(f"service.py: {row}...", file=sys.stderr, flush=True)
            try:
                getattr(bench, f"row_{row}")()
            except Exception as error:  # one row's failure leaves the others to run
                skip(row, f"failed: {error}".replace("\n", " "))
    finally:
        shutil.rmtree(bench.directory, ignore_errors=True)
    if args.table:
        with open(args.table, "w") as f:
            f.write(table())


if __name__ == "__main__":
    main()
