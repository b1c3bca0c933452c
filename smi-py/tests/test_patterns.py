"""The hand-written matchers against the regular expressions that define
them, run by Python's own engine on generated texts.

Each pattern must match the whole text (a trailing line feed, which
Python's $ would let through, never matches); Python's \\d takes every
Unicode decimal digit, as the matchers do, and only ASCII digits then
convert to numbers.
"""

from __future__ import annotations

import os
import re

from hypothesis import given
from hypothesis import strategies as st

import tarvina_smi
from tarvina_sim import Npu, PciFunction, make_char_device
from tarvina_smi import Bdf, DeviceCoreRange
from texts import near, outcome, padded, read_attribute

BDF_RE = re.compile(r"^(?:([0-9a-fA-F]{4}):)?([0-9a-fA-F]{2}):([0-1][0-9a-fA-F])\.([0-7])$")
DEVICE_FILE_RE = re.compile(r"^npu(?P<dev_node_index>\d+)((?:pe)(?P<start_core>\d+)(-(?P<end_core>\d+))?)?$")
MGMT_RE = re.compile(r"^zelk!npu(\d+)mgmt$")
DEV_RE = re.compile(r"^(\d+):(\d+)$")


def number(digits: str | None, limit: int) -> int | None:
    """The value of a matched digit run, None unless it is ASCII and at most `limit`."""
    if digits is None or not digits.isascii() or int(digits) > limit:
        return None
    return int(digits)


def expected_bdf(text):
    match = BDF_RE.fullmatch(text)
    if not match:
        return "ParseError", f"parse error: invalid BDF: '{text}'"
    return tuple(int(group or "0", 16) for group in match.groups())


@given(near(BDF_RE.pattern, "0123456789abcdefABCDEFgG:."))
def test_bdf(text):
    def fields():
        bdf = Bdf(text)
        return bdf.domain(), bdf.bus(), bdf.device(), bdf.function()
    assert outcome(fields) == expected_bdf(text)


def expected_core_range(text):
    error = "ParseError", f"parse error: invalid device file name: '{text}'"
    match = DEVICE_FILE_RE.fullmatch(text)
    if not match:
        return error
    node = number(match["dev_node_index"], 0xff)
    start = number(match["start_core"] or "0", 0xffffffff)
    end = start if match["end_core"] is None else number(match["end_core"], 0xffffffff)
    if None in (node, start, end):
        return error
    return node, start, end


@given(near(DEVICE_FILE_RE.pattern, "npue-"))
def test_device_file_name(text):
    def fields():
        core_range = DeviceCoreRange(text)
        return core_range.dev_node_index(), core_range.start_core(), core_range.end_core()
    assert outcome(fields) == expected_core_range(text)


def file_names(texts: st.SearchStrategy[str]) -> st.SearchStrategy[bytes]:
    """Names a directory entry can have: the texts (lone surrogates becoming
    bytes that are not UTF-8) and arbitrary bytes."""
    names = st.one_of(texts.map(lambda text: text.encode("utf-8", "surrogatepass")), st.binary(max_size=16))
    return names.filter(lambda name: name not in (b"", b".", b"..") and b"/" not in name and b"\0" not in name
                        and len(name) <= 255)


def test_management_node_name(sim):
    """A management node is taken by its name alone: the index must match
    the pattern and convert, and device files exist for every index."""
    sim(PciFunction("0000:51:00.0", npu=Npu(0, cores=1)))
    for index in range(1, 256):
        make_char_device(f"/dev/zelk/npu{index}", 511, index)
    nodes = b"/sys/class/zelk_mgmt/"
    core = b"zelk!npu0pe0"

    @given(file_names(near(MGMT_RE.pattern, "zelk!npumgt")).filter(lambda name: name != core))
    def check(name):
        old, = (entry for entry in os.listdir(nodes) if entry != core)
        os.rename(nodes + old, nodes + name)
        match = MGMT_RE.fullmatch(name.decode("utf-8", "replace"))
        index = number(match and match[1], 0xff)
        listed = [device.dev_node_index() for device in tarvina_smi.list_devices()]
        assert listed == ([] if index is None else [index]), name
    check()


def expected_dev(path, data):
    text = read_attribute(path, data)
    if isinstance(text, tuple):
        return text
    match = DEV_RE.fullmatch(text)
    if not match:
        return "ParseError", f"parse error: unexpected dev format: '{text}'"
    numbers = number(match[1], 0xffff), number(match[2], 0xffff)
    if None in numbers:
        return "ParseError", f"parse error: invalid major/minor in dev: '{text}'"
    return numbers


def test_device_numbers(one_device):
    device = one_device()
    path = "/sys/class/zelk_mgmt/zelk!npu0mgmt/dev"

    @given(padded(near(DEV_RE.pattern, ":")))
    def check(text):
        data = text.encode("utf-8", "surrogatepass")
        with open(path, "wb") as f:
            f.write(data)
        assert outcome(lambda: (device.major(), device.minor())) == expected_dev(path, data)
    check()
