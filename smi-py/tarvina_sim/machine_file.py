"""Reading a Machine from a TOML file.

Every key is a field of the same name of `Machine`, `PciFunction` or `Npu`;
the functions are an array of tables, `[[functions]]`, each with an optional
`[functions.npu]`. TOML has no null, so `false` stands for None where a field
takes None (`driver = false`: no driver bound). Table keys that are core
numbers are written as strings, as TOML requires: `counters = { 0 = [...] }`.
"""

from __future__ import annotations

import dataclasses
import tomllib
import types
import typing
from pathlib import Path

from .machine import Machine

EXAMPLES = Path(__file__).resolve().parent / "examples"


class MachineFileError(ValueError):
    """A machine file that cannot be read or does not describe a machine."""


def load_machine(path: str | Path) -> Machine:
    """The machine a TOML file describes; any fault is a MachineFileError
    whose text names the file and, where it can, the field. Clashes between
    functions (an address listed twice) show only when the machine is written."""
    try:
        with open(path, "rb") as file:
            table = tomllib.load(file)
    except OSError as e:
        raise MachineFileError(f"cannot read {path}: {e.strerror}") from e
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
        raise MachineFileError(f"{path}: not valid TOML: {e}") from e
    try:
        return typing.cast(Machine, _build(Machine, table, ""))
    except MachineFileError as e:
        raise MachineFileError(f"{path}: {e}") from e


def _build(cls: type, value: object, where: str) -> object:
    """An instance of the dataclass `cls` from a TOML table."""
    if not isinstance(value, dict):
        raise MachineFileError(f"{where or 'the file'}: expected a table, got {_kind(value)}")
    fields = {f.name: f for f in dataclasses.fields(cls)}
    hints = typing.get_type_hints(cls)
    unknown = sorted(set(value) - set(fields))
    if unknown:
        raise MachineFileError(f"{_at(where, unknown[0])}: no such field of {cls.__name__}")
    missing = [name for name, f in fields.items() if name not in value
               and f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING]
    if missing:
        raise MachineFileError(f"{_at(where, missing[0])}: missing")
    arguments = {name: _convert(item, hints[name], _at(where, name)) for name, item in value.items()}
    try:
        return cls(**arguments)
    except (ValueError, TypeError) as e:
        raise MachineFileError(f"{where}: {e}" if where else str(e)) from e


def _convert(value: object, hint: object, where: str) -> object:
    """`value` as read from TOML, checked against and converted to the type `hint`."""
    origin, args = typing.get_origin(hint), typing.get_args(hint)
    if origin in (typing.Union, types.UnionType):
        if type(None) in args and value is False:
            return None
        options = [a for a in args if a not in (type(None), bytes)]  # TOML holds no bytes
        if len(options) == 1:
            return _convert(value, options[0], where)
        for option in options:
            try:
                return _convert(value, option, where)
            except MachineFileError:
                continue
        raise _mismatch(where, " or ".join(map(_name, options)), value)
    if origin in (tuple, list):
        if not isinstance(value, list):
            raise _mismatch(where, "an array", value)
        fixed = origin is tuple and (len(args) != 2 or args[1] is not Ellipsis)
        if fixed and len(value) != len(args):
            raise MachineFileError(f"{where}: expected {len(args)} items, got {len(value)}")
        items = [_convert(item, args[i] if fixed else args[0], f"{where}[{i}]")
                 for i, item in enumerate(value)]
        return tuple(items) if origin is tuple else items
    if origin is dict:
        if not isinstance(value, dict):
            raise _mismatch(where, "a table", value)
        key_type, value_type = args
        return {_key(key, key_type, where): _convert(item, value_type, _at(where, key))
                for key, item in value.items()}
    if isinstance(hint, type) and dataclasses.is_dataclass(hint):
        return _build(hint, value, where)
    # bool is an int to Python, not to a machine file.
    if type(value) is not hint:
        raise _mismatch(where, _name(hint), value)
    return value


def _key(key: str, key_type: type, where: str) -> object:
    if key_type is str:
        return key
    # Core numbers: plain decimal digits, nothing int() would also take.
    if not (key.isascii() and key.isdigit()):
        raise MachineFileError(f"{_at(where, key)}: the key must be a core number")
    return int(key)


def _at(where: str, name: object) -> str:
    return f"{where}.{name}" if where else str(name)


def _mismatch(where: str, expected: str, value: object) -> MachineFileError:
    return MachineFileError(f"{where}: expected {expected}, got {_kind(value)}")


def _name(hint: object) -> str:
    origin = typing.get_origin(hint)
    if origin in (tuple, list):
        return "an array"
    if origin is dict:
        return "a table"
    if dataclasses.is_dataclass(hint):
        return "a table"
    names: dict[object, str] = {int: "an integer", str: "a string", bool: "true or false"}
    return names.get(hint, str(hint))


def _kind(value: object) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return f"the number {value}"
    if isinstance(value, str):
        return f"the string {value!r}"
    if isinstance(value, list):
        return "an array"
    if isinstance(value, dict):
        return "a table"
    return type(value).__name__
