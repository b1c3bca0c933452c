"""Fixtures that run the installed tarvina-exporter inside simulated machines,
and a real Prometheus server beside it.

The machine is mounted in this process's private mount namespace, which
every program started from here inherits. The `sim` fixtures are the
module's own (smi-py/tests/conftest.py), loaded under a name of their own.
Every process is started on a loopback port chosen free at run time and is
stopped by its own process ID.
"""

from __future__ import annotations

import base64
import importlib.util
import json
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request
import warnings
from dataclasses import dataclass
from pathlib import Path

import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # Debian's Python 3.11 still has it, as the tests need
    import crypt

_spec = importlib.util.spec_from_file_location(
    "smi_fixtures", Path(__file__).resolve().parents[2] / "smi-py/tests/conftest.py")
_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fixtures)
sim_namespace = _fixtures.sim_namespace
sim = _fixtures.sim
faults = _fixtures.faults
installed = _fixtures.installed

EXPORTER_DIR = Path(__file__).resolve().parents[1]
TIMEOUT = 30  # seconds: the bound of every wait


def wait_for(what: str, check, timeout: float = TIMEOUT, interval: float = 0.05):
    """Calls check() until it returns something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def stop(process: subprocess.Popen, sig: int = signal.SIGTERM) -> int:
    """Stops the process by its ID and returns its exit status."""
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


def get(url: str) -> tuple[int, str]:
    """Status and body of a GET."""
    try:
        with urllib.request.urlopen(url, timeout=TIMEOUT) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


@dataclass
class Exporter:
    process: subprocess.Popen
    log_path: Path
    port: int

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def log(self) -> str:
        return self.log_path.read_text()

    def scrape(self) -> str:
        status, body = get(self.url + "/metrics")
        assert status == 200, body
        return body


@pytest.fixture
def exporter(tmp_path):
    """exporter(*args): start the installed exporter on a free loopback port,
    wait until it listens and return it; stopped at teardown."""
    binary = installed("tarvina-exporter")
    started: list[subprocess.Popen] = []

    def start(*args: str) -> Exporter:
        log_path = tmp_path / f"exporter{len(started)}.log"
        with open(log_path, "w") as log:
            process = subprocess.Popen([binary, "--listen", "127.0.0.1:0", *args],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        started.append(process)

        def listening() -> int | None:
            assert process.poll() is None, f"the exporter exited: {log_path.read_text()}"
            first = log_path.read_text().partition("\n")[0]
            return int(first.rsplit(":", 1)[1].split("/")[0]) if "listening on" in first else None
        return Exporter(process, log_path, wait_for("the exporter to listen", listening))

    yield start
    for process in started:
        stop(process)


def bcrypt(password: str, cost: int = 4, prefix: str = "2b") -> str:
    """A bcrypt hash of `password` at `cost`, with the given prefix letter."""
    hashed = crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=2**cost))
    assert hashed.startswith("$2b$")
    return f"${prefix}$" + hashed[4:]


def basic(user: str, password: str) -> str:
    """An Authorization header's value for basic authentication."""
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def free_port() -> int:
    """A loopback port that was free a moment ago (Prometheus cannot be told
    to take any free port and say which)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Prometheus:
    process: subprocess.Popen
    port: int

    def query(self, expr: str, at: float | None = None) -> list[dict]:
        """The result of an instant query through the HTTP API."""
        params = {"query": expr} | ({"time": repr(at)} if at is not None else {})
        status, body = get(f"http://127.0.0.1:{self.port}/api/v1/query?{urllib.parse.urlencode(params)}")
        assert status == 200, body
        answer = json.loads(body)
        assert answer["status"] == "success", answer
        return answer["data"]["result"]


@pytest.fixture
def prometheus(tmp_path):
    """prometheus(targets, **scrape): start Debian's Prometheus server on a
    free loopback port, with its own configuration and storage in tmp_path,
    scraping `targets` every second as job "tarvina", with any further
    settings of that scrape (scheme="https", tls_config={...},
    basic_auth={...}); stopped at teardown."""
    started: list[subprocess.Popen] = []

    def start(targets: list[str], **scrape) -> Prometheus:
        config = tmp_path / "prometheus.yml"
        config.write_text(json.dumps({  # JSON is YAML
            "global": {"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"},
            "scrape_configs": [{"job_name": "tarvina", "static_configs": [{"targets": targets}], **scrape}],
        }))
        port = free_port()
        with open(tmp_path / "prometheus.log", "w") as log:
            process = subprocess.Popen(
                ["/usr/bin/prometheus", f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
                 f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        started.append(process)
        server = Prometheus(process, port)

        def ready() -> bool:
            assert process.poll() is None, f"prometheus exited: {(tmp_path / 'prometheus.log').read_text()}"
            try:
                return get(f"http://127.0.0.1:{port}/-/ready")[0] == 200
            except OSError:
                return False
        wait_for("prometheus to be ready", ready)
        return server

    yield start
    for process in started:
        stop(process)
