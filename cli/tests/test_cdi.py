"""`cdi generate`: the Container Device Interface file of the accelerators,
on stdout and written atomically to a file, and the devices it leaves out
rather than break the file."""

from __future__ import annotations

import json
import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest
import yaml
from tarvina_sim import Machine, Npu, PciFunction, make_char_device

UUID0 = "ab5c0f3e-8d1a-4c55-9a6e-1f0e2d3c4b5a"
UUID1 = "cd0e4f2a-1b3c-4d5e-8f70-a1b2c3d4e5f6"
TWO = Machine([PciFunction("0000:51:00.0", npu=Npu(0, uuid=UUID0, cores=2)),
               PciFunction("0000:52:00.0", npu=Npu(1, uuid=UUID1, cores=2))])
DEPLOY = Path(__file__).resolve().parents[1] / "deploy"


def nodes_of(*names: str) -> list[dict]:
    """The deviceNodes entries of these /dev/zelk files, as stat sees them now."""
    nodes = []
    for name in names:
        rdev = os.stat(f"/dev/zelk/{name}").st_rdev
        nodes.append({"path": f"/dev/zelk/{name}", "type": "c", "major": os.major(rdev), "minor": os.minor(rdev)})
    return nodes


def by_path(nodes: list[dict]) -> list[dict]:
    return sorted(nodes, key=lambda node: node["path"])


def document_of(smi, *args: str) -> dict:
    done = smi("cdi", "generate", *args)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    return json.loads(done.stdout)


def test_every_device_by_name_by_uuid_and_all(sim, smi):
    sim(TWO)
    # The driver was reloaded and npu1pe0 got another number since its
    # management node was published: the CDI file follows it.
    os.remove("/dev/zelk/npu1pe0")
    make_char_device(Path("/dev/zelk/npu1pe0"), 240, 7)
    document = document_of(smi)
    assert list(document) == ["cdiVersion", "kind", "devices"]
    assert document["kind"] == "tarvina.dev/npu"
    devices = {d["name"]: d["containerEdits"] for d in document["devices"]}
    assert list(devices) == ["npu0", UUID0, "npu1", UUID1, "all"]
    # Each device's own files (not its peer-to-peer files), and nothing else:
    # an environment variable every device set would keep only the last.
    assert devices["npu0"] == devices[UUID0] and list(devices["npu0"]) == ["deviceNodes"]
    assert by_path(devices["npu0"]["deviceNodes"]) == nodes_of("npu0", "npu0pe0", "npu0pe1")
    assert by_path(devices["npu1"]["deviceNodes"]) == nodes_of("npu1", "npu1pe0", "npu1pe1")
    assert {"path": "/dev/zelk/npu1pe0", "type": "c", "major": 240, "minor": 7} in devices[UUID1]["deviceNodes"]
    assert devices["all"]["deviceNodes"] == devices["npu0"]["deviceNodes"] + devices["npu1"]["deviceNodes"]


@pytest.mark.parametrize(("uuids", "version", "names", "complaints", "why"), [
    ((UUID0, UUID1), "0.3.0", ["npu0", UUID0, "npu1", UUID1, "all"], [], ""),
    # Names that begin with a digit came with 0.5.0, whatever their case.
    ((UUID0, "1B2C3D4E-0000-4000-8000-000000000000"), "0.5.0",
     ["npu0", UUID0, "npu1", "1B2C3D4E-0000-4000-8000-000000000000", "all"], [], ""),
    # A name two devices share, or one runtimes would refuse, names no device;
    # a left-out name that begins with a digit asks for no newer version.
    ((UUID0, UUID0), "0.3.0", ["npu0", "npu1", "all"], ["npu0", "npu1"], "another device has that name too"),
    ((UUID0, "9/../x"), "0.3.0", ["npu0", UUID0, "npu1", "all"], ["npu1"], ': not named "9/../x": not a valid CDI device name'),
    ((UUID0, "all"), "0.3.0", ["npu0", UUID0, "npu1", "all"], ["npu1"], "another device has that name too"),
])
def test_version_and_names(sim, smi, uuids, version, names, complaints, why):
    sim(Machine([PciFunction(f"0000:5{i + 1}:00.0", npu=Npu(i, uuid=uuid, cores=1)) for i, uuid in enumerate(uuids)]))
    done = smi("cdi", "generate")
    assert done.returncode == 0, done.stderr
    document = json.loads(done.stdout)
    assert (document["cdiVersion"], [d["name"] for d in document["devices"]]) == (version, names)
    assert [line.split(":")[1].strip() for line in done.stderr.splitlines()] == complaints
    if complaints:
        assert done.stderr.splitlines()[-1].endswith(why)


@pytest.mark.parametrize(("name", "load"), [
    ("tarvina.json", json.loads),
    ("tarvina.yaml", yaml.safe_load),
    ("tarvina.yml", yaml.safe_load),
])
def test_output_replaces_the_file_whole(sim, smi, tmp_path, name, load):
    sim(TWO)
    path = tmp_path / name
    path.write_text("stale")
    reader = path.open()  # a runtime that was reading the old file
    done = smi("cdi", "generate", "--output", str(path))
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert load(path.read_text()) == document_of(smi)
    assert reader.read() == "stale"  # replaced by a rename, never rewritten in place
    assert stat.S_IMODE(path.stat().st_mode) == 0o644
    assert os.listdir(tmp_path) == [name]


def test_output_failures(sim, smi, tmp_path):
    sim(TWO)
    # Runtimes load only these names: another is a usage error.
    for name in ("tarvina.txt", "tarvina.json.tmp", ".json"):
        done = smi("cdi", "generate", "--output", str(tmp_path / name))
        assert done.returncode == 2 and "does not end in .json, .yaml or .yml" in done.stderr
    missing = tmp_path / "cdi/tarvina.json"
    done = smi("cdi", "generate", "--output", str(missing))
    assert done.returncode == 1
    assert done.stderr == f"tarvina-smi: io error: No such file or directory (os error 2) ({missing})\n"
    # The rename fails: nothing is left behind, and what stood there stays.
    (tmp_path / "busy.json").mkdir()
    done = smi("cdi", "generate", "--output", str(tmp_path / "busy.json"))
    assert done.returncode == 1 and "Is a directory" in done.stderr
    assert sorted(os.listdir(tmp_path)) == ["busy.json"] and os.listdir(tmp_path / "busy.json") == []


def unbind_npu1(root):
    os.remove("/sys/bus/pci/devices/0000:52:00.0/driver")


FIRMWARE1 = "/sys/bus/pci/devices/0000:52:00.0/zelk_mgmt/zelk!npu1mgmt/fw_version"


@pytest.mark.parametrize(("breaks", "blocked", "line"), [
    (unbind_npu1, None, "tarvina-smi: npu1: left out: device not available: 0000:52:00.0"),
    (None, FIRMWARE1, "tarvina-smi: npu1: left out: io error: timed out after 1 s (reading firmware version)"),
])
def test_an_unreadable_device_is_left_out(request, sim, smi, breaks, blocked, line):
    if blocked:
        request.getfixturevalue("faults")
    root = sim(Machine(TWO.functions, faults={blocked: "block"} if blocked else {}))
    if breaks:
        breaks(root)
    done = smi("cdi", "generate", "--timeout", "1")
    assert (done.returncode, done.stderr) == (0, line + "\n")
    devices = json.loads(done.stdout)["devices"]
    assert [d["name"] for d in devices] == ["npu0", UUID0, "all"]
    assert devices[2]["containerEdits"] == devices[0]["containerEdits"]


TEMP1 = "/sys/bus/pci/devices/0000:52:00.0/hwmon/hwmon1/temp1_input"


def test_a_device_stuck_after_its_files_are_read_is_described(faults, sim, smi):
    sim(Machine(TWO.functions, faults={TEMP1: "block"}))
    done = smi("cdi", "generate", "--timeout", "1")
    assert (done.returncode, done.stderr) == (0, "")
    assert [d["name"] for d in json.loads(done.stdout)["devices"]] == ["npu0", UUID0, "npu1", UUID1, "all"]


@pytest.mark.parametrize("machine", [
    Machine(),
    Machine([PciFunction("0000:51:00.0", driver=None, npu=Npu(0))]),
])
def test_no_device_no_file(sim, smi, tmp_path, machine):
    """A CDI file without devices is not a valid one, and one written before names
    device numbers that may be gone: it is removed."""
    sim(machine)
    done = smi("cdi", "generate")
    assert (done.returncode, done.stdout) == (0, "")
    assert "no accelerator to describe" in done.stderr
    path = tmp_path / "tarvina.json"
    path.write_text("{}")
    assert smi("cdi", "generate", "--output", str(path)).returncode == 0
    assert not path.exists()


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_systemd_unit(command, tmp_path):
    unit = (DEPLOY / "tarvina-cdi.service").read_text()
    # The example installs into /opt/tarvina; verify against this install.
    assert "ExecStart=/opt/tarvina/bin/tarvina-smi cdi generate --output /var/run/cdi/tarvina.json" in unit
    path = tmp_path / "tarvina-cdi.service"
    path.write_text(unit.replace("/opt/tarvina/bin/tarvina-smi", command))
    result = subprocess.run(["systemd-analyze", "verify", str(path)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
