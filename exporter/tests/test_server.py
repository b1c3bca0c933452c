"""The server: concurrent scrapes, prompt exit on SIGTERM and SIGINT, and
its command line."""

from __future__ import annotations

import gzip
import http.client
import signal
import socket
import subprocess
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from conftest import installed, stop
from exposition import parse, value
from tarvina_sim import Machine, Npu, PciFunction


def test_parallel_scrapes_each_read_the_whole_machine(sim, exporter):
    """Concurrent scrapes run the library on several threads at once; every
    one must see every device whole, and none may fail a reading."""
    devices = 8
    sim(Machine([PciFunction(f"0000:{0x51 + i:02x}:00.0", npu=Npu(
        i, occupied=(0, 3), counters={0: (10**9 + i, i), 3: (2 * 10**9, 7)}, memory={0: (1 << 33, i << 20)},
        soc_peak_mc=40_000 + 1000 * i)) for i in range(devices)]))
    running = exporter()

    def scrape(_: int) -> None:
        families = parse(running.scrape())
        for i in range(devices):
            bdf = f"0000:{0x51 + i:02x}:00.0"
            assert value(families, "tarvina_read_errors", bdf=bdf) == 0
            assert value(families, "tarvina_device_up", bdf=bdf) == 1
            assert value(families, "tarvina_temperature_celsius", bdf=bdf, sensor="soc_peak") == 40 + i
            assert value(families, "tarvina_core_cycles_total", bdf=bdf, core="0") == 10**9 + i
            assert value(families, "tarvina_memory_used_bytes", bdf=bdf, cores="npu%dpe0" % i) == i << 20

    with ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(scrape, range(200), timeout=120))
    assert running.process.poll() is None
    assert running.log().count("\n") == 1  # only the listening line


def silent_client(port: int):
    """A client that connects and sends nothing."""
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def scraped_client(port: int):
    """A client that scraped and keeps its connection open."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("GET", "/metrics")
    assert connection.getresponse().read()
    return connection


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
@pytest.mark.parametrize("client", [None, silent_client, scraped_client])
def test_stop_signals_end_it_promptly(sim, exporter, sig, client):
    """Open connections must not hold the exit up beyond a second."""
    sim(Machine())
    running = exporter()
    connection = client(running.port) if client else None
    start = time.monotonic()
    running.process.send_signal(sig)
    assert running.process.wait(timeout=10) == 0
    assert time.monotonic() - start < 1.5
    if connection:
        connection.close()


def test_signal_right_at_start_is_not_lost(sim):
    """A signal that arrives while the server is still setting up stops it too."""
    sim(Machine())
    for _ in range(5):
        process = subprocess.Popen([installed("tarvina-exporter"), "--listen", "127.0.0.1:0"],
                                   stderr=subprocess.PIPE, text=True)
        process.stderr.readline()  # bound: the server is about to run
        process.send_signal(signal.SIGTERM)
        try:
            assert process.wait(timeout=10) == 0
        finally:
            stop(process, signal.SIGKILL)
            process.stderr.close()


@pytest.fixture
def busy_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


@pytest.mark.parametrize(("args", "status", "output"), [
    (["--version"], 0, "tarvina-exporter 2026.4.0\n"),
    (["--listen", "127.0.0.1"], 2, "--listen takes HOST:PORT, not 127.0.0.1"),
    (["--listen", "127.0.0.1:65536"], 2, "--listen takes HOST:PORT"),
    (["--listen", "127.0.0.1:+80"], 2, "--listen takes HOST:PORT"),
    (["--listen", "::1:80"], 2, "--listen takes HOST:PORT"),  # IPv6 hosts go in brackets
    (["--listen", ":80"], 2, "--listen takes HOST:PORT"),
    (["--bogus"], 2, "Usage: tarvina-exporter"),
    (["--listen", "127.0.0.1:{busy}"], 1, "cannot listen on 127.0.0.1:{busy}"),
])
def test_command_line(busy_port, args, status, output):
    args = [arg.format(busy=busy_port) for arg in args]
    result = subprocess.run([installed("tarvina-exporter"), *args], capture_output=True, text=True, timeout=30)
    assert result.returncode == status
    assert output.format(busy=busy_port) in result.stdout + result.stderr


def test_command_runs_the_exporter_in_its_place(sim):
    """`tarvina-smi exporter ARGS` becomes the exporter itself (same process),
    while the command itself never loads the HTTP server's libraries."""
    sim(Machine([PciFunction("0000:51:00.0", npu=Npu(0))]))
    command = installed("tarvina-smi")
    needed = subprocess.run(["readelf", "-d", command], capture_output=True, text=True, timeout=30).stdout
    assert "NEEDED" in needed and "microhttpd" not in needed and "gnutls" not in needed and "yaml" not in needed
    version = subprocess.run([command, "exporter", "--version"], capture_output=True, text=True, timeout=30)
    assert (version.returncode, version.stdout) == (0, "tarvina-exporter 2026.4.0\n")

    process = subprocess.Popen([command, "exporter", "--listen", "127.0.0.1:0"], stderr=subprocess.PIPE, text=True)
    try:
        port = int(process.stderr.readline().rsplit(":", 1)[1].split("/")[0])
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=30) as response:
            families = parse(response.read().decode())
        assert value(families, "tarvina_device_up", bdf="0000:51:00.0") == 1
        assert Path(f"/proc/{process.pid}/exe").resolve().name == "tarvina-exporter"
    finally:
        assert stop(process) == 0
        process.stderr.close()


@pytest.mark.parametrize(("method", "path", "headers", "body", "status", "encoding"), [
    ("GET", "/metrics", {}, None, 200, None),
    ("GET", "/metrics", {"Accept-Encoding": "deflate, gzip;q=0.5"}, None, 200, "gzip"),
    ("GET", "/metrics", {"Accept-Encoding": "gzip;q=0"}, None, 200, None),
    ("GET", "/metrics", {"Accept-Encoding": "br"}, None, 200, None),
    ("HEAD", "/metrics", {}, None, 200, None),
    ("GET", "/", {}, None, 200, None),
    ("GET", "/metrics/", {}, None, 404, None),
    ("POST", "/metrics", {}, b"x=1", 405, None),
    ("GET", "/metrics", {}, b"a body", 400, None),
])
def test_requests(sim, exporter, method, path, headers, body, status, encoding):
    sim(Machine([PciFunction("0000:51:00.0", npu=Npu(0))]))
    running = exporter()
    connection = http.client.HTTPConnection("127.0.0.1", running.port, timeout=30)
    connection.request(method, path, body=body, headers=headers)
    response = connection.getresponse()
    content = response.read()
    connection.close()
    assert (response.status, response.getheader("Content-Encoding")) == (status, encoding)
    assert response.getheader("Connection") == "close"
    if method == "HEAD":
        assert content == b"" and int(response.getheader("Content-Length")) > 1000
    elif path == "/metrics" and status == 200:
        text = (gzip.decompress(content) if encoding else content).decode()
        assert value(parse(text), "tarvina_device_up", bdf="0000:51:00.0") == 1
    if status == 405:
        assert response.getheader("Allow") == "GET, HEAD"
