"""The plugin's life with the kubelet: how it registers, how it answers a
kubelet that restarts, a malformed call and a stop."""

from __future__ import annotations

import os
import signal
import stat
import subprocess
import time

import grpc
import pytest
from conftest import TIMEOUT, installed, stop, wait_for
from tarvina_sim import Npu, PciFunction


def one_npu(sim):
    sim(PciFunction("0000:51:00.0", npu=Npu(0, uuid="11111111-0000-0000-0000-000000000000")))


@pytest.mark.parametrize("args, resource, endpoint", [
    ((), "tarvina.dev/npu", "tarvina-npu.sock"),
    (("--resource-name", "example.com/accel"), "example.com/accel", "tarvina-accel.sock"),
])
def test_the_registration_names_the_plugins_socket_and_resource(sim, plugin, args, resource, endpoint):
    one_npu(sim)
    started = plugin(*args)
    registered = started.registered
    assert (registered.version, registered.endpoint, registered.resource_name) == ("v1beta1", endpoint, resource)
    assert registered.options.get_preferred_allocation_available
    assert not registered.options.pre_start_required
    # The endpoint is a socket in the kubelet's directory, served by then.
    assert stat.S_ISSOCK(os.stat(started.kubelet.directory / endpoint).st_mode)
    assert started.kubelet.options.get_nowait() == registered.options


def test_a_restarted_kubelet_gets_a_new_registration_and_a_served_socket(sim, plugin):
    one_npu(sim)
    started = plugin("--health-interval", "0.5")
    watch = started.watch()
    assert watch.next()
    restarted = time.monotonic()
    started.kubelet.restart()
    again = started.kubelet.registration(timeout=5)
    assert time.monotonic() - restarted < 5
    assert again == started.registered
    # The stream of the old socket ended; the new socket lists the devices.
    wait_for("the old stream to end", watch.call.done, timeout=5)
    assert list(started.watch().next()) == ["11111111-0000-0000-0000-000000000000"]
    assert "the kubelet restarted" in started.log()


def test_a_kubelet_socket_created_anew_gets_a_new_registration(sim, plugin):
    one_npu(sim)
    started = plugin()
    # Only the kubelet's socket goes: the plugin's stays served.
    started.kubelet.stop()
    started.kubelet.start()
    assert started.kubelet.registration(timeout=5) == started.registered


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_stop_signal_removes_the_socket_and_exits_0(sim, plugin, sig):
    one_npu(sim)
    started = plugin()
    socket = started.kubelet.directory / started.registered.endpoint
    assert socket.exists()
    assert stop(started.process, sig) == 0
    assert not socket.exists()


def test_undecodable_calls_are_errors_and_the_plugin_goes_on(sim, plugin):
    one_npu(sim)
    started = plugin()
    channel = grpc.insecure_channel(f"unix:{started.kubelet.directory / started.registered.endpoint}")
    for method in ("Allocate", "GetPreferredAllocation", "ListAndWatch", "NoSuchMethod"):
        call = channel.unary_unary(f"/v1beta1.DevicePlugin/{method}")
        with pytest.raises(grpc.RpcError) as caught:
            call(b"\xff\xff\xff\xff", timeout=TIMEOUT)
        assert caught.value.code() in (grpc.StatusCode.INTERNAL, grpc.StatusCode.UNIMPLEMENTED), method
    assert started.process.poll() is None
    assert list(started.watch().next()) == ["11111111-0000-0000-0000-000000000000"]


def test_a_kubelet_that_refuses_is_asked_again(sim, plugin):
    """A registration that fails is tried again, not given up."""
    one_npu(sim)
    started = plugin()
    started.kubelet.stop()
    # A file where kubelet.sock should be, that nobody serves.
    (started.kubelet.directory / "kubelet.sock").write_text("")
    time.sleep(1)
    assert started.process.poll() is None
    os.remove(started.kubelet.directory / "kubelet.sock")
    started.kubelet.start()
    assert started.kubelet.registration(timeout=10) == started.registered


@pytest.mark.parametrize("args, status, message", [
    (["--health-interval", "0"], 2, "--health-interval"),
    (["--granularity", "socket"], 2, "--granularity"),
    (["--granularity", "core", "--cdi"], 2, "--cdi needs --granularity device"),
    (["--kubelet-dir", "/nonexistent/device-plugins"], 1, "cannot serve /nonexistent/device-plugins/tarvina-npu.sock"),
])
def test_what_it_cannot_run_with_ends_it_with_its_status(sim, args, status, message):
    one_npu(sim)
    result = subprocess.run([installed(), *args], capture_output=True, text=True, timeout=TIMEOUT)
    assert result.returncode == status
    assert message in result.stderr
