"""Clients that hold connections, trickle their headers or ask too much at
once must not keep scrapes from being answered."""

from __future__ import annotations

import http.client
import selectors
import socket
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import pytest
from conftest import basic, bcrypt, installed
from exposition import parse, value
from tarvina_sim import Machine, Npu, PciFunction

HEADER_TIMEOUT = 5.0  # seconds the exporter gives a client to send its whole request header
PER_ADDRESS_LIMIT = 32


def sanitized() -> bool:
    """Whether the exporter under test is a sanitized build, whose time and
    memory say nothing of the release build's."""
    needed = subprocess.run(["readelf", "-d", installed("tarvina-exporter")], capture_output=True, text=True,
                            timeout=30).stdout
    return "libasan" in needed or "libtsan" in needed or "libubsan" in needed


def peak_rss_bytes(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


@dataclass
class Client:
    trickles: bool
    opened: float
    sent: int = 0


class Crowd:
    """Keeps `idle` connections that say nothing and `trickling` ones that
    send a request header a byte a second, from loopback addresses other
    than 127.0.0.1 (16 to an address, under the per-address limit), on one
    thread; a connection the server closes is opened again, and how long the
    server let it live is recorded."""

    HEADER = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"z" * 100

    def __init__(self, port: int, idle: int, trickling: int):
        self.port = port
        self.kinds = [False] * idle + [True] * trickling
        self.lifetimes: dict[bool, list[float]] = {False: [], True: []}
        self.selector = selectors.DefaultSelector()
        self.ready = threading.Event()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def open(self, number: int, trickles: bool) -> None:
        sock = socket.socket()
        sock.bind((f"127.0.0.{2 + number // 16}", 0))
        sock.connect(("127.0.0.1", self.port))
        sock.setblocking(False)
        self.selector.register(sock, selectors.EVENT_READ, (number, Client(trickles, time.monotonic())))

    def run(self) -> None:
        for number, trickles in enumerate(self.kinds):
            self.open(number, trickles)
        self.ready.set()
        next_byte = time.monotonic() + 1
        while not self.stopped.is_set():
            for key, _ in self.selector.select(timeout=max(0.0, next_byte - time.monotonic())):
                number, client = key.data
                try:
                    if key.fileobj.recv(4096):
                        continue  # nothing is ever answered to these
                except ConnectionError:
                    pass
                self.lifetimes[client.trickles].append(time.monotonic() - client.opened)
                self.selector.unregister(key.fileobj)
                key.fileobj.close()
                self.open(number, client.trickles)
            if time.monotonic() >= next_byte:
                next_byte += 1
                for key in list(self.selector.get_map().values()):
                    client = key.data[1]
                    if client.trickles and client.sent < len(self.HEADER):
                        key.fileobj.send(self.HEADER[client.sent:client.sent + 1])
                        client.sent += 1
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()

    def __enter__(self):
        self.thread.start()
        assert self.ready.wait(30), "the crowd did not connect"
        return self

    def __exit__(self, *exc) -> None:
        self.stopped.set()
        self.thread.join(timeout=30)


def timed_scrape(port: int) -> tuple[float, str]:
    start = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("GET", "/metrics")
    response = connection.getresponse()
    body = response.read().decode()
    connection.close()
    assert response.status == 200, body
    return time.monotonic() - start, body


def test_scrapes_are_answered_while_idle_and_trickling_clients_hold_connections(sim, exporter):
    devices = 8
    sim(Machine([PciFunction(f"0000:{0x51 + i:02x}:00.0", npu=Npu(i, occupied=(0,))) for i in range(devices)]))
    running = exporter()
    durations = []
    with Crowd(running.port, idle=256, trickling=32) as crowd:
        start = time.monotonic()
        for slot in range(100):  # every 100 ms for 10 s
            time.sleep(max(0.0, start + slot * 0.1 - time.monotonic()))
            duration, body = timed_scrape(running.port)
            durations.append(duration)
            assert value(parse(body), "tarvina_device_up", bdf=f"0000:{0x50 + devices:02x}:00.0") == 1
    peak = peak_rss_bytes(running.process.pid)
    print(f"slowest scrape {max(durations) * 1000:.1f} ms, median {sorted(durations)[50] * 1000:.1f} ms, "
          f"peak RSS {peak / 2**20:.1f} MiB")

    # Every idle and trickling connection of the first round was closed at
    # the header timeout, however many bytes it had sent.
    for trickles in (False, True):
        lifetimes = crowd.lifetimes[trickles]
        assert len(lifetimes) >= (32 if trickles else 256)
        assert all(HEADER_TIMEOUT - 0.1 < t < HEADER_TIMEOUT + 1.0 for t in lifetimes), sorted(lifetimes)[::16]
    assert running.process.poll() is None
    if not sanitized():
        assert max(durations) < 0.1
        assert peak < 64 * 2**20


def test_connections_beyond_the_per_address_limit_are_closed_at_once(sim, exporter):
    sim(Machine([PciFunction("0000:51:00.0", npu=Npu(0))]))
    running = exporter()
    held = []
    for _ in range(PER_ADDRESS_LIMIT + 8):
        sock = socket.socket()
        sock.bind(("127.0.0.77", 0))
        sock.connect(("127.0.0.1", running.port))
        held.append(sock)
    time.sleep(0.5)  # well within the header timeout

    def closed(sock: socket.socket) -> bool:
        try:
            return sock.recv(1, socket.MSG_DONTWAIT) == b""
        except BlockingIOError:
            return False
        except ConnectionError:
            return True
    assert [closed(sock) for sock in held] == [False] * PER_ADDRESS_LIMIT + [True] * 8
    timed_scrape(running.port)  # another address is served all the while
    for sock in held:
        sock.close()


def test_requests_beyond_the_cap_are_answered_503(sim, exporter, tmp_path):
    """bcrypt keeps a request in flight for a while: of eight at once, those
    beyond the cap of two are turned away, and the cap frees again."""
    sim(Machine([PciFunction("0000:51:00.0", npu=Npu(0))]))
    config = tmp_path / "web.yml"
    config.write_text(f"basic_auth_users:\n  alice: '{bcrypt('right', cost=12)}'\n")
    running = exporter("--web.config.file", str(config), "--web.max-requests", "2")

    def status(_: int) -> int:
        connection = http.client.HTTPConnection("127.0.0.1", running.port, timeout=30)
        connection.request("GET", "/metrics", headers={"Authorization": basic("alice", "wrong")})
        answer = connection.getresponse().status
        connection.close()
        return answer

    with ThreadPoolExecutor(max_workers=8) as pool:
        statuses = list(pool.map(status, range(8), timeout=60))
    assert set(statuses) == {401, 503} and statuses.count(401) >= 2, statuses
    assert status(0) == 401
