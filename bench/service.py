#!/usr/bin/python3
"""The service's figures, each beside its floor in the same run.

Starts quenvord with boards on pseudo-terminals whose master side is read here (every byte is
time-stamped by a reader process of its own, so this script's threads never delay a stamp), a
Mosquitto broker of its own on a free port, and drives them with plain HTTP, WebSocket and MQTT
clients. Prints "key value" lines for bench/run; rows that cannot run print "skip.KEY reason".

  bench/service.py --quenvord PATH --floor PATH [--quick] [--only ROW,...]
"""

import argparse
import getpass
import http.client
import json
import multiprocessing
import os
import random
import re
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
    if have("http_put_median_us", "http_nothing_median_us", "rawwrite_median_us"):
        q, fl = f["http_put_median_us"], f["http_nothing_median_us"] + f["rawwrite_median_us"]
        row(f"HTTP PUT relay → last byte at the board, median of {f['http_count']:,} (kept alive; "
            "floor: a do-nothing route plus a raw write() to a pty)",
            f"{q:.0f} µs", f"{fl:.0f} µs", times(q, fl), "≤ 1.5×", yes(q <= 1.5 * fl))
        q, fl = f["http_put_p99_us"], f["http_nothing_p99_us"] + f["rawwrite_p99_us"]
        row("HTTP PUT relay → last byte, 99th percentile", f"{q:.0f} µs", f"{fl:.0f} µs",
            times(q, fl))
    else:
        missing("HTTP PUT relay → last byte at the board", "http", "≤ 1.5×")
    if have("mqtt_set_median_us", "mqtt_echo_median_us"):
        q, fl = f["mqtt_set_median_us"], f["mqtt_echo_median_us"]
        row("MQTT set published → last byte at the board, median (floor: publish → subscriber "
            "on the same broker)", f"{q:.0f} µs", f"{fl:.0f} µs", times(q, fl), "≤ 2×",
            yes(q <= 2 * fl))
        q, fl = f["mqtt_set_p99_us"], f["mqtt_echo_p99_us"]
        row("MQTT set → last byte, 99th percentile", f"{q:.0f} µs", f"{fl:.0f} µs", times(q, fl))
    else:
        missing("MQTT set published → last byte at the board", "mqtt", "≤ 2×")
    if have("ws100_p99_us", "ws1_p99_us"):
        q, fl = f["ws100_p99_us"], f["ws1_p99_us"]
        row(f"WebSocket event delivered to {PAGES} pages after a change, p99 (floor: one page)",
            f"{q:.0f} µs", f"{fl:.0f} µs", times(q, fl), "p99 ≤ 3×", yes(q <= 3 * fl))
        row("the same, median", f"{f['ws100_median_us']:.0f} µs", f"{f['ws1_median_us']:.0f} µs",
            times(f["ws100_median_us"], f["ws1_median_us"]))
    else:
        missing("WebSocket event delivered to 100 pages", "websocket", "p99 ≤ 3×")
    if have("flood_wire_p99_ms", "flood_requests"):
        line = LINE_NS / 1e6
        q = f["flood_wire_p99_ms"]
        row("Flood, 50 clients: request → wire, p99 (floor: the line's own time for 5 bytes)",
            f"{q:.1f} ms", f"{line:.2f} ms", times(q, line), "≤ 20×", yes(q <= 20 * line))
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
        row("Flood: GET of a relay meanwhile, p99", f"{q:.1f} ms", "—", "—", "≤ 10 ms",
            yes(q <= 10 and f["flood_get_failed"] == 0))
    else:
        missing("Flood, 50 clients: request → wire p99", "flood", "≤ 20× 3.47 ms")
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
        row("Peak RSS, one board (floor: a program linking the same Qt modules and libmosquitto, "
            "doing nothing)", f"{q:.1f} MB", f"{fl:.1f} MB", times(q, fl), "≤ 1.3×",
            yes(q <= 1.3 * fl))
        if "rss_100_clients_extra_mb" in f:
            q = f["rss_100_clients_extra_mb"]
            row(f"Peak RSS added by {PAGES} WebSocket clients", f"{q:.2f} MiB", "—", "—", "≤ 2 MiB",
                yes(q <= 2))
        else:
            missing("Peak RSS added by 100 WebSocket clients", "memory", "≤ 2 MiB")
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


class Service:
    """One quenvord with its boards ("b0", "b1", ...) on the given pty paths."""

    state_root = None  # where state files go; None: beside the logs

    def __init__(self, quenvord, directory, paths, broker=None, prefix="b", label=""):
        self.directory = tempfile.mkdtemp(prefix="service-", dir=Service.state_root or directory)
        self.port = free_port()
        self.names = [f"{prefix}{i}" for i in range(len(paths))]
        lines = ["[http]", f"listen = 127.0.0.1:{self.port}", "[state]",
                 f"file = {self.directory}/state.json"]
        for name, path in zip(self.names, paths):
            lines += [f"[board.{name}]", f"port = {path}", "on-connect = off"]
        if broker:
            lines += ["[mqtt]", f"broker = mqtt://127.0.0.1:{broker.port}", "topic = quenvor",
                      "discovery = homeassistant"]
        self.config = os.path.join(self.directory, "quenvord.conf")
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.log = open(os.path.join(directory, f"quenvord{label}.log"), "a")
        self.started_ns = now_ns()
        self.process = subprocess.Popen([quenvord, "--config", self.config],
                                        stdout=self.log, stderr=self.log)
        wait_until("quenvord to answer", self._answers)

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
        self.log.close()


def mqtt_client(client_id, broker):
    """A paho client with Nagle's algorithm off, so that a publish is never held back waiting for
    the broker's delayed acknowledgement of the previous one."""
    client = mqtt.Client(client_id=client_id)
    client.connect("127.0.0.1", broker.port)
    client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client


def put_relay(connection, board, relay, on):
    body = json.dumps({"on": on})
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
        boards = Boards(1)
        service = Service(self.args.quenvord, self.directory, boards.paths)
        try:
            boards.drain(0.3)
            connection = service.connection()
            floor = service.connection()
            count = self.count(10000, 1000)
            states = [False] * 17
            put_times, nothing_times = [], []
            for i in range(count):
                # Relay 16 stays off: with all sixteen on, the engine sends "on//" instead.
                relay = i % 15 + 1
                states[relay] = not states[relay]
                # Wait out the line's own time, so that each command finds the line idle.
                start = now_ns()
                status = put_relay(connection, "b0", relay, states[relay])
                if status != 200:
                    raise RuntimeError(f"PUT answered {status}")
                put_times.append(boards.wait_for(0, relay_command(relay, states[relay])) - start)
                start = now_ns()
                floor.request("GET", "/api/v1/bench-nothing")
                floor.getresponse().read()
                nothing_times.append(now_ns() - start)
                while now_ns() - start < LINE_NS:
                    pass
            raw = self.raw_write_floor(boards, count)
            out("http_put_median_us", median(put_times) / 1e3)
            out("http_put_p99_us", percentile(put_times, 99) / 1e3)
            out("http_nothing_median_us", median(nothing_times) / 1e3)
            out("http_nothing_p99_us", percentile(nothing_times, 99) / 1e3)
            out("rawwrite_median_us", median(raw) / 1e3)
            out("rawwrite_p99_us", percentile(raw, 99) / 1e3)
            out("http_count", count)
        finally:
            service.close()
            boards.close()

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

    def websocket_delays(self, service, pages, changes):
        sockets = [events_socket(service) for _ in range(pages)]
        selector = selectors.DefaultSelector()
        for ws in sockets:
            ws.sock.setblocking(True)
            selector.register(ws.sock, selectors.EVENT_READ, ws)
        connection = service.connection()
        delays = []
        try:
            for i in range(changes):
                relay = i % 16 + 1
                waiting = set(sockets)
                start = now_ns()
                put_relay(connection, "b0", relay, i % 32 < 16)
                deadline = time.monotonic() + 10
                while waiting and time.monotonic() < deadline:
                    ready = selector.select(1.0)
                    stamp = now_ns()
                    for key, _ in ready:
                        ws = key.data
                        message = json.loads(ws.recv())
                        if ws in waiting and message.get("type") == "relay":
                            waiting.discard(ws)
                            delays.append(stamp - start)
                if waiting:
                    raise RuntimeError(f"{len(waiting)} pages missed a change")
        finally:
            for ws in sockets:
                ws.close()
        return delays

    def row_websocket(self):
        boards = Boards(1)
        service = Service(self.args.quenvord, self.directory, boards.paths)
        try:
            changes = self.count(200, 40)
            one = self.websocket_delays(service, 1, changes)
            hundred = self.websocket_delays(service, self.args.pages, changes)
            out("ws100_median_us", median(hundred) / 1e3)
            out("ws100_p99_us", percentile(hundred, 99) / 1e3)
            out("ws1_median_us", median(one) / 1e3)
            out("ws1_p99_us", percentile(one, 99) / 1e3)
        finally:
            service.close()
            boards.close()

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
        floor = subprocess.Popen([self.args.floor, "idle"])
        boards = Boards(1)
        service = Service(self.args.quenvord, self.directory, boards.paths)
        sockets = []
        try:
            time.sleep(1.0)
            floor_kib = status_kib(floor.pid, "VmHWM")
            one_kib = status_kib(service.pid, "VmHWM")
            out("rss_one_board_mb", one_kib / 1024)
            out("rss_floor_mb", floor_kib / 1024)
            sockets = [events_socket(service) for _ in range(self.args.pages)]
            put_relay(service.connection(), "b0", 1, True)
            for ws in sockets:
                ws.recv()
            clients_kib = status_kib(service.pid, "VmHWM")
            out("rss_100_clients_extra_mb", (clients_kib - one_kib) / 1024)
        finally:
            for ws in sockets:
                ws.close()
            floor.terminate()
            floor.wait()
            service.close()
            boards.close()

    def row_growth(self):
        figures = {}
        for count in (1, 10, 100):
            boards = Boards(count)
            service = Service(self.args.quenvord, self.directory, boards.paths, label=f"-{count}")
            try:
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
                service.close()
                boards.close()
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


ROWS = ["http", "mqtt", "websocket", "flood", "idle", "memory", "save", "growth", "broker"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quenvord", required=True)
    parser.add_argument("--floor", required=True, help="bench_service_floor")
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
