"""The shipped DaemonSet: host paths only where the plugin must reach the
host, no privileges, and a command line the plugin runs with."""

from __future__ import annotations

from pathlib import Path

import yaml
from tarvina_sim import Npu, PciFunction

MANIFEST = Path(__file__).resolve().parents[1] / "deploy/tarvina-device-plugin.yaml"
KUBELET_DIR = "/var/lib/kubelet/device-plugins"


def pod_template() -> dict:
    daemonset = yaml.safe_load(MANIFEST.read_text())
    assert daemonset["kind"] == "DaemonSet"
    return daemonset["spec"]["template"]["spec"]


def test_the_host_is_reached_through_the_kubelets_directory_sys_and_dev_only():
    pod = pod_template()
    host_paths = {volume["name"]: volume["hostPath"]["path"] for volume in pod["volumes"]}
    assert sorted(host_paths.values()) == ["/dev", "/sys", KUBELET_DIR]
    assert not any(pod.get(key) for key in ("hostNetwork", "hostPID", "hostIPC"))
    container, = pod["containers"]
    security = container["securityContext"]
    assert security["privileged"] is False and security["allowPrivilegeEscalation"] is False
    assert security["capabilities"] == {"drop": ["ALL"]}
    # Each host path is seen at its own path; only the kubelet's is writable.
    mounts = {m["name"]: m for m in container["volumeMounts"]}
    assert {name: m["mountPath"] for name, m in mounts.items()} == host_paths
    assert [m["mountPath"] for m in mounts.values() if not m.get("readOnly")] == [KUBELET_DIR]


def test_the_plugin_runs_with_the_manifests_arguments(sim, plugin):
    sim(PciFunction("0000:51:00.0", npu=Npu(0)))
    args = pod_template()["containers"][0]["args"]
    at = args.index("--kubelet-dir")
    assert args[at + 1] == KUBELET_DIR
    del args[at:at + 2]  # the fixture gives the stand-in's
    registered = plugin(*args).registered
    assert registered.resource_name == "tarvina.dev/npu"
