"""The shipped files: the alerting rules and their tests, the scrape
configuration and the systemd unit, each checked by its own tool."""

from __future__ import annotations

import shutil
import subprocess

import pytest
from conftest import EXPORTER_DIR, installed

DEPLOY = EXPORTER_DIR / "deploy"


@pytest.mark.parametrize("command", [
    ["promtool", "check", "rules", "alerts.yml"],
    ["promtool", "test", "rules", "alerts_test.yml"],
    ["promtool", "check", "config", "prometheus.yml"],
])
def test_prometheus_files(command):
    result = subprocess.run(command, cwd=DEPLOY, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "SUCCESS" in result.stdout


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_systemd_unit(tmp_path):
    unit = (DEPLOY / "tarvina-exporter.service").read_text()
    # The example installs into /opt/tarvina; verify against this install.
    assert "ExecStart=/opt/tarvina/bin/tarvina-exporter " in unit
    path = tmp_path / "tarvina-exporter.service"
    path.write_text(unit.replace("/opt/tarvina/bin/tarvina-exporter", installed("tarvina-exporter")))
    result = subprocess.run(["systemd-analyze", "verify", str(path)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
