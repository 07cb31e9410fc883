"""The compact payload encoding, written for the test stand-ins (peer and model-server records).

Varint integers (LEB128), little-endian f32, length-prefixed strings and bytes, a presence byte for
optional values, a variant index for enumerations, record fields in declared order with no tags. The
one-field protobuf envelope (field 1, bytes) is written and read here too.
"""

from __future__ import annotations

import struct
import uuid


class DecodeError(ValueError):
    pass


def hx(text: str) -> bytes:
    """The bytes of a hex text (spaces allowed)."""
    return bytes.fromhex(text)


class Writer:
    def __init__(self) -> None:
        self.out = bytearray()

    def varint(self, value: int) -> "Writer":
        if value < 0:
            raise ValueError("varint must not be negative")
        while value >= 0x80:
            self.out.append((value & 0x7F) | 0x80)
            value >>= 7
        self.out.append(value)
        return self

    u32 = varint
    u64 = varint

    def boolean(self, value: bool) -> "Writer":
        self.out.append(1 if value else 0)
        return self

    def f32(self, value: float) -> "Writer":
        self.out += struct.pack("<f", value)
        return self

    def bytes(self, raw: bytes) -> "Writer":
        self.varint(len(raw))
        self.out += raw
        return self

    def string(self, text: str) -> "Writer":
        return self.bytes(text.encode())

    def uuid(self, value: uuid.UUID) -> "Writer":
        return self.bytes(value.bytes)

    def optional(self, value, write) -> "Writer":
        if value is None:
            self.out.append(0)
        else:
            self.out.append(1)
            write(value)
        return self

    def done(self) -> bytes:
        return bytes(self.out)


class Reader:
    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def _take(self, n: int) -> bytes:
        if self.pos + n > len(self.data):
            raise DecodeError("unexpected end of input")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def _varint(self, max_bytes: int, last_limit: int) -> int:
        value = 0
        for i in range(max_bytes):
            byte = self._take(1)[0]
            if i == max_bytes - 1 and byte > last_limit:
                raise DecodeError("varint overflow")
            value |= (byte & 0x7F) << (7 * i)
            if not byte & 0x80:
                return value
        raise DecodeError("varint overflow")

    def u32(self) -> int:
        return self._varint(5, 0x0F)

    def u64(self) -> int:
        return self._varint(10, 0x01)

    def boolean(self) -> bool:
        byte = self._take(1)[0]
        if byte > 1:
            raise DecodeError("invalid bool byte")
        return byte == 1

    def presence(self) -> bool:
        byte = self._take(1)[0]
        if byte > 1:
            raise DecodeError("invalid option tag")
        return byte == 1

    def f32(self) -> float:
        return struct.unpack("<f", self._take(4))[0]

    def bytes(self) -> bytes:
        return self._take(self.u64())

    def string(self) -> str:
        try:
            return self.bytes().decode()
        except UnicodeDecodeError as error:
            raise DecodeError("invalid UTF-8") from error

    def uuid(self) -> uuid.UUID:
        length = self.u64()
        if length > len(self.data) - self.pos:
            raise DecodeError("unexpected end of input")
        if length != 16:
            raise DecodeError("invalid value")
        return uuid.UUID(bytes=self._take(16))

    def optional(self, read):
        return read() if self.presence() else None


def envelope(payload: bytes) -> bytes:
    """A CompactRequest/CompactResponse message around `payload` (nothing for an empty payload)."""
    if not payload:
        return b""
    return b"\x0a" + Writer().varint(len(payload)).done() + payload


def open_envelope(message: bytes) -> bytes:
    """The payload of an envelope; other fields are skipped."""
    reader = Reader(message)
    payload = b""
    while reader.pos < len(message):
        key = reader.u64()
        field, wire = key >> 3, key & 7
        if wire == 0:
            reader.u64()
        elif wire == 2:
            value = reader.bytes()
            if field == 1:
                payload = value
        elif wire == 5:
            reader._take(4)
        elif wire == 1:
            reader._take(8)
        else:
            raise DecodeError("bad wire type")
    return payload


# ---- peer records ----

def sub_workflow_request(workflow_name: str, step_ids: list[str], input_json: bytes,
                         timeout_secs: int | None = None, version: int = 1) -> bytes:
    w = Writer().u32(version).string(workflow_name).varint(len(step_ids))
    for step in step_ids:
        w.string(step)
    w.bytes(input_json).optional(timeout_secs, w.u64)
    return w.done()


def ref_request(key: uuid.UUID, version: int = 1) -> bytes:
    return Writer().u32(version).uuid(key).done()


def read_sub_workflow_response(data: bytes) -> dict:
    r = Reader(data)
    out: dict = {"envelope_version": r.u32()}
    out["state_json"] = {r.string(): r.bytes() for _ in range(r.u64())}
    out["result_json"] = r.optional(r.bytes)
    refs = {}
    for _ in range(r.u64()):
        key = r.uuid()
        refs[key] = (r.string(), r.string(), r.u64())
    out["remote_refs"] = refs
    out["error"] = r.optional(r.string)
    return out


def sub_workflow_response(result_json: bytes | None = None, refs: dict | None = None,
                          error: str | None = None, version: int = 1,
                          state: dict | None = None) -> bytes:
    w = Writer().u32(version).varint(len(state or {}))
    for key, value in (state or {}).items():
        w.string(key).bytes(value)
    w.optional(result_json, w.bytes)
    w.varint(len(refs or {}))
    for key, (origin, tag, created) in (refs or {}).items():
        w.uuid(key).string(origin).string(tag).u64(created)
    w.optional(error, w.string)
    return w.done()
