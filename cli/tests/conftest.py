"""Fixtures that run the installed tarvina-smi inside simulated machines.

The machine is mounted in this process's private mount namespace, which
every command started from here inherits. The `sim` fixtures are the
module's own (smi-py/tests/conftest.py), loaded under a name of their own.
"""

from __future__ import annotations

import importlib.util
import subprocess
from pathlib import Path

import pytest

_spec = importlib.util.spec_from_file_location(
    "smi_fixtures", Path(__file__).resolve().parents[2] / "smi-py/tests/conftest.py")
_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fixtures)
sim_namespace = _fixtures.sim_namespace
sim = _fixtures.sim
faults = _fixtures.faults


def installed_command() -> str:
    """The tarvina-smi that `pip install` put beside this interpreter, or the
    one $TARVINA_SMI names (a sanitized build)."""
    return _fixtures.installed("tarvina-smi")


@pytest.fixture(scope="session")
def command() -> str:
    return installed_command()


@pytest.fixture
def smi(command):
    """smi(*args): run the command, return its CompletedProcess (text)."""
    def run(*args: str, **kwargs) -> subprocess.CompletedProcess:
        return subprocess.run([command, *args], capture_output=True, text=True, timeout=30, **kwargs)
    return run
