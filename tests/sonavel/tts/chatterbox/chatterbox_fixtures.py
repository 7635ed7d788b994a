"""Writes the Chatterbox tests' fixture files, independently of the code under test.

Reads one JSON request, or an array of them, on standard input:
  {"kind": "safetensors", "path": ..., "tensors": {name: tensor, ...},
   "extra_header": {...}, "header_text": "...", "header_length": n}
    tensor: {"dtype": "F32"|"F16"|"I32"|other, "shape": [...], "values": [...]} or
            {"dtype": ..., "shape": [...], "bytes": n}  (n raw bytes of data)
    Tensors are laid out one after another in the given order; the header is padded with
    spaces to a multiple of 8 bytes, as writers do. extra_header members go into the header
    as they are; header_text replaces the header, header_length the length field.
  {"kind": "raw", "path": ..., "hex": "..."}: the bytes as they are.
  {"kind": "json", "path": ..., "value": ...}: the value as UTF-8 JSON text.
"""
import json
import struct
import sys

import numpy as np

DTYPES = {"F32": "<f4", "F16": "<f2", "I32": "<i4"}


def safetensors(request):
    header = {}
    data = b""
    for name, tensor in request.get("tensors", {}).items():
        if "values" in request["tensors"][name]:
            blob = np.asarray(tensor["values"], dtype=DTYPES[tensor["dtype"]]).tobytes()
        else:
            blob = bytes((k * 7 + 3) % 256 for k in range(tensor["bytes"]))
        header[name] = {"dtype": tensor["dtype"], "shape": tensor["shape"], "data_offsets": [len(data), len(data) + len(blob)]}
        data += blob
    header.update(request.get("extra_header", {}))
    text = request.get("header_text", json.dumps(header)).encode("utf-8")
    text += b" " * (-len(text) % 8)
    length = request.get("header_length", len(text))
    return struct.pack("<Q", length) + text + data


def main():
    requests = json.load(sys.stdin)
    for request in requests if isinstance(requests, list) else [requests]:
        if request["kind"] == "safetensors":
            content = safetensors(request)
        elif request["kind"] == "json":
            content = json.dumps(request["value"], ensure_ascii=False).encode("utf-8")
        else:
            content = bytes.fromhex(request["hex"])
        with open(request["path"], "wb") as out:
            out.write(content)


main()
