"""Inserts a Voice Memos transcript atom into an M4A file.

Usage: insert-tsrp.py FILE, with the atom's JSON payload on standard input. The atom goes
at the end of moov/trak/udta of the first track (udta is made when the track has none).
moov must follow mdat, as ffmpeg writes it without faststart, so that no chunk offset moves.
"""
import struct
import sys


def atoms(data, start, end):
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if size < 8:
            raise SystemExit("unsupported atom size %d at %d" % (size, pos))
        yield kind, pos, size
        pos += size


def first(data, start, end, wanted):
    for kind, pos, size in atoms(data, start, end):
        if kind == wanted:
            return pos, size
    return None


def grow(data, pos, by):
    size = struct.unpack(">I", data[pos:pos + 4])[0]
    data[pos:pos + 4] = struct.pack(">I", size + by)


path = sys.argv[1]
payload = sys.stdin.buffer.read()
data = bytearray(open(path, "rb").read())
moov = first(data, 0, len(data), b"moov")
mdat = first(data, 0, len(data), b"mdat")
if moov is None or mdat is None or moov[0] < mdat[0]:
    raise SystemExit("expected moov after mdat")
trak = first(data, moov[0] + 8, moov[0] + moov[1], b"trak")
udta = first(data, trak[0] + 8, trak[0] + trak[1], b"udta")
inserted = struct.pack(">I4s", 8 + len(payload), b"tsrp") + payload
if udta is None:
    inserted = struct.pack(">I4s", 8 + len(inserted), b"udta") + inserted
    at = trak[0] + trak[1]
else:
    at = udta[0] + udta[1]
    grow(data, udta[0], len(inserted))
grow(data, trak[0], len(inserted))
grow(data, moov[0], len(inserted))
data[at:at] = inserted
open(path, "wb").write(bytes(data))
