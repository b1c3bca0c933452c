"""Fixtures that run the installed tarvina-device-plugin inside simulated
machines, against a stand-in for the kubelet that speaks the same protocol
over real Unix sockets.

The machine is mounted in this process's private mount namespace, which
every program started from here inherits. The `sim` fixtures are the
module's own (smi-py/tests/conftest.py), loaded under a name of their own.
The protocol's Python code is generated at the start of the session from
the plugin's own api.proto, so both sides speak the same messages. Every
process is stopped by its own process ID.
"""

from __future__ import annotations

import importlib
import importlib.util
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent import futures
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace

import grpc
import pytest

_spec = importlib.util.spec_from_file_location(
    "smi_fixtures", Path(__file__).resolve().parents[2] / "smi-py/tests/conftest.py")
_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fixtures)
sim_namespace = _fixtures.sim_namespace
sim = _fixtures.sim
faults = _fixtures.faults

PLUGIN_DIR = Path(__file__).resolve().parents[1]
TIMEOUT = 30  # seconds: the bound of every wait


def installed() -> str:
    """The tarvina-device-plugin that `pip install` put beside this
    interpreter, or the one $TARVINA_DEVICE_PLUGIN names (a build tree's)."""
    return _fixtures.installed("tarvina-device-plugin")


def answer_bound() -> float:
    """How long a preferred allocation may take: 10 ms for a release build;
    a sanitized build's time says nothing of it, so only that it answers."""
    needed = subprocess.run(["readelf", "-d", installed()], capture_output=True, text=True, timeout=TIMEOUT).stdout
    sanitized = any(runtime in needed for runtime in ("libasan", "libtsan", "libubsan"))
    return 1.0 if sanitized else 0.010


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


@pytest.fixture(scope="session")
def api(tmp_path_factory):
    """The protocol's messages (api.pb) and services (api.grpc), generated
    from device-plugin/api.proto."""
    out = tmp_path_factory.mktemp("api")
    subprocess.run(["protoc", f"--proto_path={PLUGIN_DIR}", f"--python_out={out}", f"--grpc_python_out={out}",
                    f"--plugin=protoc-gen-grpc_python={shutil.which('grpc_python_plugin')}", "api.proto"],
                   check=True)
    sys.path.insert(0, str(out))
    try:
        return SimpleNamespace(pb=importlib.import_module("api_pb2"), grpc=importlib.import_module("api_pb2_grpc"))
    finally:
        sys.path.remove(str(out))


class Kubelet:
    """The kubelet's side: Registration on kubelet.sock in `directory`,
    recording every request, and clients of the plugin's socket."""

    def __init__(self, directory: Path, api):
        self.directory = directory
        self.api = api
        self.registrations: queue.Queue = queue.Queue()
        self.options: queue.Queue = queue.Queue()  # what the plugin answered at each registration
        self.server: grpc.Server | None = None
        self.start()

    def start(self) -> None:
        kubelet = self

        class Registration(self.api.grpc.RegistrationServicer):
            def Register(self, request, context):
                # As the kubelet does, the plugin is asked for its options
                # before the registration is answered.
                kubelet.options.put(kubelet.client(request.endpoint).GetDevicePluginOptions(
                    kubelet.api.pb.Empty(), timeout=TIMEOUT))
                kubelet.registrations.put(request)
                return kubelet.api.pb.Empty()

        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        self.api.grpc.add_RegistrationServicer_to_server(Registration(), self.server)
        self.server.add_insecure_port(f"unix:{self.directory / 'kubelet.sock'}")
        self.server.start()

    def stop(self) -> None:
        self.server.stop(grace=None).wait()
        (self.directory / "kubelet.sock").unlink(missing_ok=True)

    def restart(self) -> None:
        """As the kubelet restarts: its own socket anew, every plugin's deleted."""
        self.stop()
        for socket in self.directory.glob("*.sock"):
            socket.unlink()
        self.start()

    def registration(self, timeout: float = TIMEOUT):
        try:
            return self.registrations.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no registration within {timeout} s") from None

    def client(self, endpoint: str):
        """A DevicePlugin client on the socket `endpoint` names."""
        channel = grpc.insecure_channel(f"unix:{self.directory / endpoint}")
        return self.api.grpc.DevicePluginStub(channel)


class Watch:
    """A ListAndWatch stream, read on a thread of its own."""

    def __init__(self, stub, api):
        self.call = stub.ListAndWatch(api.pb.Empty())
        self.lists: queue.Queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        try:
            for response in self.call:
                self.lists.put({d.ID: d for d in response.devices})
        except grpc.RpcError:
            pass  # cancelled at the end of the test, or the plugin stopped

    def next(self, timeout: float = TIMEOUT) -> dict:
        """The next list the plugin sent: devices by ID."""
        try:
            return self.lists.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no list within {timeout} s") from None

    def until(self, what: str, check, timeout: float = TIMEOUT) -> dict:
        """The first list sent from now on for which check(list) is true."""
        deadline = time.monotonic() + timeout
        while True:
            devices = self.next(max(deadline - time.monotonic(), 0.001))
            if check(devices):
                return devices
            if time.monotonic() > deadline:
                raise AssertionError(f"no list with {what}")


@dataclass
class Plugin:
    process: subprocess.Popen
    kubelet: Kubelet
    log_path: Path
    api: object
    registered: object = None  # the RegisterRequest
    watches: list[Watch] = field(default_factory=list)

    @property
    def stub(self):
        return self.kubelet.client(self.registered.endpoint)

    def watch(self) -> Watch:
        watch = Watch(self.stub, self.api)
        self.watches.append(watch)
        return watch

    def log(self) -> str:
        return self.log_path.read_text()

    def allocate(self, *containers: list[str]):
        request = self.api.pb.AllocateRequest(
            container_requests=[self.api.pb.ContainerAllocateRequest(devices_ids=ids) for ids in containers])
        return self.stub.Allocate(request, timeout=TIMEOUT)

    def prefer(self, available: list[str], must_include: list[str], size: int) -> list[str]:
        request = self.api.pb.PreferredAllocationRequest(container_requests=[
            self.api.pb.ContainerPreferredAllocationRequest(
                available_deviceIDs=available, must_include_deviceIDs=must_include, allocation_size=size)])
        response, = self.stub.GetPreferredAllocation(request, timeout=TIMEOUT).container_responses
        return list(response.deviceIDs)

    def timed_prefer(self, available: list[str], must_include: list[str], size: int) -> tuple[list[float], list[str]]:
        """The times of three answers on one connection, made before, and the last answer."""
        stub, pb = self.stub, self.api.pb
        request = pb.PreferredAllocationRequest(container_requests=[pb.ContainerPreferredAllocationRequest(
            available_deviceIDs=available, must_include_deviceIDs=must_include, allocation_size=size)])
        stub.GetPreferredAllocation(request, timeout=TIMEOUT)  # the connection is made
        timings = []
        for _ in range(3):
            start = time.monotonic()
            response, = stub.GetPreferredAllocation(request, timeout=TIMEOUT).container_responses
            timings.append(time.monotonic() - start)
        return timings, list(response.deviceIDs)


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


@pytest.fixture
def kubelet_dir():
    """A fresh directory for the kubelet's sockets; short, as a socket's
    path must fit in 108 bytes."""
    directory = Path(tempfile.mkdtemp(prefix="kubelet-"))
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def plugin(kubelet_dir, api):
    """plugin(*args): start the kubelet stand-in and the installed plugin
    on it, wait for its registration and return both; stopped at teardown.
    One per test: both take their sockets' fixed names in kubelet_dir."""
    binary = installed()
    started: list[Plugin] = []

    def start(*args: str) -> Plugin:
        kubelet = Kubelet(kubelet_dir, api)
        log_path = kubelet_dir / "plugin.log"
        with open(log_path, "w") as log:
            process = subprocess.Popen([binary, "--kubelet-dir", str(kubelet_dir), *args],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        plugin = Plugin(process, kubelet, log_path, api)
        started.append(plugin)

        def registered():
            assert process.poll() is None, f"the plugin exited: {log_path.read_text()}"
            try:
                return kubelet.registrations.get(timeout=0.05)
            except queue.Empty:
                return None
        plugin.registered = wait_for("the plugin to register", registered)
        return plugin

    yield start
    for plugin in started:
        for watch in plugin.watches:
            watch.call.cancel()
        stop(plugin.process)
        plugin.kubelet.stop()
