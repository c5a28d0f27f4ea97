"""The counts a Draco-compressed mesh gives in its first bytes, read without decoding it: the
decoder builds whatever a buffer asks for, and a buffer of a megabyte can ask for tens of
millions of triangles. Only the layout glTF files hold (bitstream 2.2) is read."""

from __future__ import annotations

from dataclasses import dataclass

from ..errors import ModelError

MAGIC = b"DRACO"
VERSION = (2, 2)
TRIANGULAR_MESH = 1
SEQUENTIAL, EDGEBREAKER = 0, 1
METADATA_FLAG = 0x8000
# A variable-length 32-bit number takes at most this many bytes.
VARINT_BYTES = 5
# Real files carry a few metadata entries; reading this many costs about a second.
MAX_METADATA_ITEMS = 1 << 20
CORNERS = 3


@dataclass(frozen=True)
class DracoCounts:
    """What a Draco mesh will decode to: its triangles exactly, and bounds on its points
    (edgebreaker gives the vertices of its connectivity, which attribute seams may split)."""

    faces: int
    fewest_points: int
    most_points: int


def draco_counts(data: bytes) -> DracoCounts:
    """The counts of a Draco mesh's header; a ModelError says what makes it unreadable."""
    reader = _Reader(data)
    if reader.take(len(MAGIC)) != MAGIC:
        raise ModelError("its Draco data does not start with 'DRACO'")
    version = (reader.byte(), reader.byte())
    encoder, method = reader.byte(), reader.byte()
    if encoder != TRIANGULAR_MESH:
        raise ModelError("its Draco data is a point cloud, not a triangle mesh")
    if version != VERSION:
        raise ModelError(f"its Draco data is of version {version[0]}.{version[1]}; glTF "
                         f"files hold version {VERSION[0]}.{VERSION[1]}")
    flags = int.from_bytes(reader.take(2), "little")
    if flags & METADATA_FLAG:
        _skip_metadata(reader)
    if method == SEQUENTIAL:
        faces, points = reader.varint(), reader.varint()
        return DracoCounts(faces, points, points)
    if method == EDGEBREAKER:
        reader.byte()  # the traversal's kind
        vertices, faces = reader.varint(), reader.varint()
        return DracoCounts(faces, vertices, CORNERS * faces)
    raise ModelError(f"its Draco data has an unknown encoding method {method}")


class _Reader:
    """Bytes read from the front, every read checked against the end."""

    def __init__(self, data: bytes) -> None:
        self.data, self.position, self.items = data, 0, 0

    def take(self, count: int) -> bytes:
        if self.position + count > len(self.data):
            raise ModelError("its Draco data ends inside its header")
        part = self.data[self.position:self.position + count]
        self.position += count
        return part

    def byte(self) -> int:
        return self.take(1)[0]

    def varint(self) -> int:
        value = 0
        for shift in range(0, 7 * VARINT_BYTES, 7):
            part = self.byte()
            value |= (part & 0x7F) << shift
            if not part & 0x80:
                if value >= 1 << 32:
                    break
                return value
        raise ModelError("its Draco data holds a number of more than 32 bits in its header")

    def count(self, items: int) -> int:
        """`items` more metadata items, each at least a byte, refused past the data's end or
        beyond MAX_METADATA_ITEMS in all."""
        self.items += items
        if items > len(self.data) - self.position or self.items > MAX_METADATA_ITEMS:
            raise ModelError(f"its Draco metadata is not valid or holds more than "
                             f"{MAX_METADATA_ITEMS} entries")
        return items


def _skip_metadata(reader: _Reader) -> None:
    """Past the attributes' metadata records (each after its attribute's id) and the file's."""
    for _ in range(reader.count(reader.varint())):
        reader.varint()
        _skip_record(reader)
    _skip_record(reader)


def _skip_record(reader: _Reader) -> None:
    """Past one metadata record and the records nested in it. They come depth first, each
    nested one after its name, so a count of those still to come replaces recursion."""
    pending, named = 1, False
    while pending:
        if named:
            reader.take(reader.byte())
        named = True
        for _ in range(reader.count(reader.varint())):
            reader.take(reader.byte())  # name
            reader.take(reader.varint())  # value
        pending += reader.count(reader.varint()) - 1
