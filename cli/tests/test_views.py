"""The read-only views: the table, info and topo, as text and as JSON."""

from __future__ import annotations

import json

import pytest

from tarvina_sim import Machine, Npu, PciFunction

GIB = 1 << 30

# Three kinds of row: a healthy device, one whose temperature sensor holds
# garbage and whose management node says it is not alive, and one whose
# driver was unbound after its nodes were published; then a function that
# never had a driver.
MIXED = Machine([
    PciFunction("0000:51:00.0", npu=Npu(0, uuid="5D1B0E2C-UUID-OF-NPU0", occupied=(0, 1), governor="powersave",
                                        throttle_mask=0x2, soc_peak_mc=61_250, power_uw=123_400_000,
                                        power_limit_mw=250_000, memory={0: (2 * GIB, GIB)})),
    PciFunction("0000:3b:00.0", device_id=2, npu=Npu(1, alive=False)),
    PciFunction("0000:5e:00.0", driver=None, npu=Npu(2)),
    PciFunction("0000:b1:00.0", driver=None),
], drivers=("zelk",))


def break_temperature(root, address="0000:3b:00.0", index=1):
    """The PEAK sensor of a device reads garbage."""
    (root / f"sys/bus/pci/devices/{address}/hwmon/hwmon{index}/temp1_input").write_text("hot\n")


def table_json(smi, *args):
    done = smi("--json", *args)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_table_shows_devices_disabled_rows_and_na_cells(sim, smi):
    break_temperature(sim(MIXED))
    done = smi()
    assert done.returncode == 0 and done.stderr == ""
    heading, *rows = done.stdout.splitlines()
    assert [row.split()[:5] for row in rows] == [
        ["0", "npu0", "ZELK", "0000:51:00.0", "alive"],
        ["1", "npu2", "ZELK", "0000:5e:00.0", "disabled"],
        ["2", "npu1", "ZELK+", "0000:3b:00.0", "unresponsive"],
        ["-", "-", "ZELK", "0000:b1:00.0", "disabled"],
    ]
    assert "61.2°C" in rows[0] and "123.4 W / 250 W" in rows[0] and "powersave" in rows[0]
    assert "Thermal Slowdown" in rows[0]
    assert rows[1].count("N/A") == 7  # every reading of the unbound device
    # The broken sensor only: both temperatures come from one reading.
    assert rows[2].split()[5:7] == ["N/A", "N/A"] and rows[2].count("N/A") == 2
    # Columns line up by character, not by byte: "°" takes two bytes.
    assert rows[0].index("powersave") == rows[2].index("performance") == heading.index("Governor")


def test_json_holds_what_the_machine_holds(sim, smi):
    break_temperature(sim(MIXED))
    doc = table_json(smi)
    assert doc["schema_version"] == 1
    first, unbound, broken = doc["devices"]  # sorted by device ID, then node
    assert list(first)[:6] == ["index", "name", "product", "bdf", "state", "uuid"]
    assert first == first | {
        "index": 0, "name": "npu0", "product": "ZELK", "bdf": "0000:51:00.0", "state": "alive",
        "uuid": "5D1B0E2C-UUID-OF-NPU0",
        "temperature_soc_peak_celsius": 61.25, "temperature_ambient_celsius": 30.0,
        "power_watts": 123.4, "power_limit_milliwatts": 250_000, "governor": "powersave",
        "memory_used_bytes": GIB, "throttle_reasons": ["Thermal Slowdown"],
    }
    assert first["utilization_percent"] == 0.0
    assert broken["temperature_soc_peak_celsius"] is None
    assert broken["temperature_soc_peak_celsius_error"].startswith("parse error")
    assert broken["power_watts"] == 75.0
    assert unbound["state"] == "disabled"
    assert unbound["governor"] is None
    assert unbound["governor_error"] == "device not available: 0000:5e:00.0"
    assert doc["disabled"] == [{"index": None, "name": None, "product": "ZELK", "bdf": "0000:b1:00.0",
                                "state": "disabled", "uuid": None}]
    # Every device, the one that lost its driver too, by the UUID that info shows.
    info = table_json(smi, "info")["devices"]
    assert [(d["bdf"], d["uuid"]) for d in doc["devices"]] == \
        [(d["identity"]["bdf"], d["identity"]["uuid"]) for d in info]


def test_a_machine_without_accelerators(sim, smi):
    sim(Machine([PciFunction("0000:17:00.0", vendor_id=0x1AF5, driver=None)]))
    done = smi()
    assert (done.returncode, done.stdout, done.stderr) == (0, "No accelerators found.\n", "")
    assert table_json(smi)["devices"] == []
    for view in ("info", "topo"):
        assert smi(view).stdout == "No accelerators found.\n"


@pytest.mark.parametrize("name", ["1", "npu7", "0000:3b:00.0", "3b:00.0", "UUID"])
def test_info_names_a_device_by_index_name_address_or_uuid(sim, smi, name):
    machine = Machine([PciFunction("0000:51:00.0", npu=Npu(0)),
                       PciFunction("0000:3b:00.0", device_id=2, npu=Npu(7, uuid="0C2E5B8A-UUID-OF-NPU7"))])
    sim(machine)
    name = "0c2e5b8a-uuid-of-npu7" if name == "UUID" else name
    done = smi("info", name)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Device 1: npu7 at 0000:3b:00.0\n")
    device, = table_json(smi, "info", name)["devices"]
    assert device["identity"] | {"name": "npu7", "bdf": "0000:3b:00.0", "uuid": "0C2E5B8A-UUID-OF-NPU7"} == \
        device["identity"]


def test_info_json_holds_identity_versions_cores_and_pcie(sim, smi):
    sim(PciFunction("0000:51:00.0", numa_node=1, link_width=8, sriov_total_vfs=4, sriov_enabled_vfs=2,
                    bridges=("0000:50:01.0", "0000:50:02.0"),
                    npu=Npu(3, cores=4, occupied=(1,), clock_hz=1_500_000_000, serial="S-42",
                            firmware_version="1.8.0~rc2, abc")))
    device, = table_json(smi, "info")["devices"]
    assert device["identity"] == device["identity"] | {
        "index": 0, "name": "npu3", "serial": "S-42", "numa_node": 1, "major": 511, "minor": 3 * 256}
    assert device["versions"] == {"firmware_version": "1.8.0(rc2), abc", "driver_version": "2.1.0"}
    assert device["cores"]["core_status"] == {"0": "available", "1": "occupied", "2": "available", "3": "available"}
    assert device["cores"]["core_clock_mhz"] == {str(core): 1500 for core in range(4)}
    assert "/dev/zelk/npu3pe3" in device["device_files"]["paths"]
    pcie = device["pcie"]
    assert pcie == pcie | {"link_width_lanes": 8, "max_link_width_lanes": 16, "link_speed_gtps": 16.0,
                           "link_generation": 4, "sriov_total_vfs": 4, "sriov_enabled_vfs": 2,
                           "root_complex": "0000:50", "switch_bdf": "0000:50:01.0"}


def test_text_from_files_cannot_drive_the_terminal(sim, smi):
    hostile = "SN\x1b[2J\x1b]0;owned\x07\u202eevil\nnext"
    sim(PciFunction("0000:51:00.0", npu=Npu(0, serial=hostile, firmware_version="1.0.0, \x1b[31mred")))
    done = smi("info", "npu0")
    assert done.returncode == 0
    for control in ("\x1b", "\x07", "\u202e"):
        assert control not in done.stdout
    assert "SN\\x1b[2J\\x1b]0;owned\\x07\\u{202e}evil" in done.stdout
    assert "1.0.0, \\x1b[31mred" in done.stdout
    # JSON carries the text itself, escaped the JSON way.
    identity = table_json(smi, "info", "0")["devices"][0]["identity"]
    assert identity["serial"] == hostile


def test_topo_shows_link_types_numa_affinity_and_p2p(sim, smi):
    sim(Machine([
        PciFunction("0000:3d:00.0", bridges=("0000:3a:00.0",), npu=Npu(0)),
        PciFunction("0000:3e:00.0", bridges=("0000:3a:00.0",), npu=Npu(1, p2p=False)),
        PciFunction("0000:b1:00.0", numa_node=1, npu=Npu(2)),
    ]))
    doc = table_json(smi, "topo")
    assert [(d["name"], d["numa_node"], d["cpu_socket"], d["cpu_affinity"], d["p2p_interfaces"])
            for d in doc["devices"]] == [("npu0", 0, 0, "0-15", True), ("npu1", 0, 0, "0-15", False),
                                         ("npu2", 1, 1, "16-31", True)]
    assert [(link["a"], link["b"], link["link_type"], link["p2p_accessible"]) for link in doc["links"]] == [
        (0, 1, "Bridge", False), (0, 2, "Interconnect", True), (1, 2, "Interconnect", False)]
    assert json.loads(smi("topo", "--json").stdout) == doc  # the option goes either side of the view
    text = smi("topo").stdout
    assert text.splitlines()[1].split() == ["0", "npu0", "0000:3d:00.0", "Noc", "Bridge", "Interconnect",
                                            "yes", "0", "0", "0-15"]
    assert "Legend:" in text


GARBAGE = b"\xff\xfe\x00\x1b[2J 0x-1 99999999999999999999999\n"


def test_garbage_in_every_file_is_na_not_a_crash(sim, smi):
    mgmt = ("dev", "device_state", "pe_occupancy", "fw_version", "version", "npu_clocks", "npu_governor",
            "throttle_reason")
    pci = ("current_link_speed", "current_link_width", "max_link_speed", "max_link_width", "revision", "class",
           "local_cpus", "sriov_totalvfs", "sriov_numvfs")
    sim(Machine([
        PciFunction("0000:51:00.0", attrs={name: GARBAGE for name in pci},
                    npu=Npu(0, serial=GARBAGE.decode("latin-1"), attrs={name: GARBAGE for name in mgmt},
                            core_attrs={0: {"metrics": GARBAGE, "alloc_status": GARBAGE}})),
        PciFunction("0000:3b:00.0", npu=Npu(1)),
    ]))
    for args in ([], ["info"], ["topo"], ["watch", "-n", "1", "-i", "0.01"]):
        done = smi(*args)
        assert (done.returncode, done.stderr) == (0, ""), args
        assert "\x1b" not in done.stdout and "\x00" not in done.stdout
    # The detailed view says why a reading is missing.
    assert ("N/A (io error: stream did not contain valid UTF-8 (/sys/class/zelk_mgmt/zelk!npu0mgmt/npu_governor))"
            in smi("info", "0").stdout)
    doc = table_json(smi)
    broken, sound = doc["devices"]
    assert sound["governor"] == "performance"
    unread = [key for key, value in broken.items() if value is None]
    assert {"governor", "throttle_reasons", "memory_used_bytes"} <= set(unread)
    assert all(isinstance(broken[f"{key}_error"], str) for key in unread)
