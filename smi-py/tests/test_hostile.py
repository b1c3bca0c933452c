"""Every function and method of the module on hostile machines: each call
returns or raises one of the module's exceptions, and all of them end in
bounded time, without a crash (under the sanitizers too)."""

from __future__ import annotations

import os

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tarvina_smi
from hostile import MEMORY_KIB, exercise, hostile_machines, run_in_child
from tarvina_sim import NamespaceUnavailable, mounted

# Far above what every call on a machine takes even under the sanitizers.
TIMEOUT = 10.0


@settings(max_examples=max(settings.default.max_examples // 4, 10))
@given(hostile_machines(), st.integers(-(2**64), 2**64))
def test_every_call_on_a_hostile_machine(sim_namespace, hostile, power_limit):
    try:
        with mounted(hostile.machine) as root:
            # Devices of the sound machine, so that every method meets the
            # damage even where the damaged machine lists none.
            devices, pci_devices = tarvina_smi.list_devices(), tarvina_smi.list_pci_devices()
            writers = hostile.damage(root)
            try:
                run = run_in_child(lambda report: exercise(tarvina_smi, devices, pci_devices, power_limit, report),
                                   TIMEOUT)
            finally:
                for writer in writers:
                    os.close(writer)
    except NamespaceUnavailable as e:
        pytest.skip(str(e))
    assert run.status != "timeout", f"still in {run.last_call} after {TIMEOUT} s"
    assert run.peak_kib < MEMORY_KIB, f"{run.peak_kib} KiB taken by the time of {run.last_call}"
    faults = [line for line in run.lines if line.startswith("fault ")]
    assert not faults and run.status == "exit 0" and run.lines[-1:] == ["done"], \
        (run.status, run.last_call, faults)
