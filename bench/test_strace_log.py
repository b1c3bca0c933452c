"""Reading strace's log: the lines below are as strace 6.1 writes them with -X raw."""

from __future__ import annotations

import pytest

from strace_log import MARK, parse_log, script_line, split_args, split_marked


@pytest.mark.parametrize("text, args", [
    ('3, "a, b", 7', ["3", '"a, b"', "7"]),
    (r'1, "say \"x, y\"\n", 9', ["1", r'"say \"x, y\"\n"', "9"]),
    ("4, 0x7ffc /* 38 entries, more */, 16384", ["4", "0x7ffc /* 38 entries, more */", "16384"]),
    ('-100, "/sys", {st_mode=040755, st_size=0, ...}, 0', ["-100", '"/sys"', "{st_mode=040755, st_size=0, ...}", "0"]),
    ('4, "0123456789"..., 4096', ["4", '"0123456789"...', "4096"]),
    ("", []),
])
def test_split_args(text, args):
    assert split_args(text) == args


@pytest.mark.parametrize("line, script", [
    ('openat(-100, "/sys/class/zelk_mgmt/zelk!npu0mgmt/busname", 0x80800) = 4',
     "openat 4 0 -100 526336 0 " + b"/sys/class/zelk_mgmt/zelk!npu0mgmt/busname".hex() + " -"),
    ('openat(-100, "/sys/kernel/debug/zelk/mgmt0/power_limit_mw", 0x80841, 0644) = 4',
     "openat 4 0 -100 526401 420 " + b"/sys/kernel/debug/zelk/mgmt0/power_limit_mw".hex() + " -"),
    ('openat(-100, "/sys/x/sriov_numvfs", 0x80800) = -1 ENOENT (No such file or directory)',
     "openat -1 0 -100 526336 0 " + b"/sys/x/sriov_numvfs".hex() + " -"),
    ('read(4, "0x1e3a\\n", 4096) = 7', "read 7 4 0 4096 0 - -"),
    ('read(4, "1\\n1\\n1\\n"..., 4096) = 4096', "read 4096 4 0 4096 0 - -"),
    ("getdents64(4, 0x7ffc368ae9b0 /* 8 entries */, 16384) = 240", "getdents64 240 4 0 16384 0 - -"),
    ('newfstatat(-100, "/d/driver", {st_mode=040755, st_size=140, ...}, 0) = 0',
     "newfstatat 0 0 -100 0 0 " + b"/d/driver".hex() + " -"),
    ('write(4, "100000\\n", 7) = 7', "write 7 4 0 0 0 - " + b"100000\n".hex()),
    ('write(4, "ab"..., 5) = 5', "write 5 4 0 0 0 - " + b"ab\0\0\0".hex()),  # cut short by -s
    ("fcntl(4, 0x4, 0) = 0", "fcntl 0 4 0 4 0 - -"),
    ('readlink("/sys/a/b", "../../c", 4096) = 7', "readlink 7 0 -100 4096 0 " + b"/sys/a/b".hex() + " -"),
    ("close(4) = 0", "close 0 4 0 0 0 - -"),
])
def test_script_line(line, script):
    (call,), skipped = parse_log(line)
    assert skipped == 0
    assert script_line(call) == script


def test_parse_log_reads_pids_and_skips_what_is_not_a_call():
    calls, skipped = parse_log("\n".join([
        "1234 close(3)                          = 0",
        "1234 exit_group(0)                     = ?",
        "1235 read(3,  <unfinished ...>",
        "+++ exited with 0 +++",
    ]))
    assert [(c.name, c.pid, c.result) for c in calls] == [("close", 1234, 0), ("exit_group", 1234, -1)]
    assert skipped == 2


def mark(what: str, name: str) -> str:
    text = (MARK + f"{what} {name}".encode()).decode()
    return f'write(3, "{text}", {len(text)}) = {len(text)}'


def test_split_marked_gives_one_call_and_the_counts_per_call():
    log = [
        "close(9) = 0",  # before any marker: warm-up, not counted
        mark("one", "f()"), 'openat(-100, "/a", 0x80000) = 4', "close(4) = 0",
        mark("many", "f()"), *['openat(-100, "/a", 0x80000) = 4', "close(4) = 0", "brk(0) = 0"] * 2,
        "brk(0) = 0",
        mark("end", "f()"),
        "close(9) = 0",  # the next call's warm-up
        mark("one", "g, h()"), mark("many", "g, h()"), mark("end", "g, h()"),
    ]
    found = split_marked(parse_log("\n".join(log))[0], {"f()": 2, "g, h()": 3})
    assert [c.name for c in found["f()"].sequence] == ["openat", "close"]
    assert found["f()"].counts == {"brk": 1.5, "close": 1.0, "openat": 1.0}
    assert found["g, h()"].sequence == [] and found["g, h()"].counts == {}
