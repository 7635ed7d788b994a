"""Writes values with PyYAML's safe_dump, the oracle of the front-matter emitter.

Usage: pyyaml-dump.py INPUT. Each line of INPUT is one mapping in prefix tokens: "M n" (n pairs of a "K:<hex>" key and a
value), "L n" (n values), "S:<hex>" (UTF-8 text), "B 0|1", "F <16 hex digits>" (the bits
of a 64-bit float), "I <digits>", "D y m d" (a date), "T y m d h mi s us off|N"
(a date-time with an offset in seconds or none), "N" (null). Each output line is the hex
of the UTF-8 text that safe_dump gives for it.
"""
import datetime
import struct
import sys

import yaml


def text(token):
    return bytes.fromhex(token.split(":", 1)[1]).decode("utf-8")


def value(tokens, i):
    kind = tokens[i]
    if kind.startswith("S:"):
        return text(kind), i + 1
    if kind == "M":
        result = {}
        count, i = int(tokens[i + 1]), i + 2
        for _ in range(count):
            key = text(tokens[i])
            result[key], i = value(tokens, i + 1)
        return result, i
    if kind == "L":
        items = []
        count, i = int(tokens[i + 1]), i + 2
        for _ in range(count):
            item, i = value(tokens, i)
            items.append(item)
        return items, i
    if kind == "B":
        return tokens[i + 1] == "1", i + 2
    if kind == "F":
        return struct.unpack(">d", bytes.fromhex(tokens[i + 1]))[0], i + 2
    if kind == "I":
        return int(tokens[i + 1]), i + 2
    if kind == "D":
        y, m, d = map(int, tokens[i + 1:i + 4])
        return datetime.date(y, m, d), i + 4
    if kind == "T":
        fields = list(map(int, tokens[i + 1:i + 8]))
        offset = tokens[i + 8]
        zone = None if offset == "N" else datetime.timezone(datetime.timedelta(seconds=int(offset)))
        return datetime.datetime(*fields, tzinfo=zone), i + 9
    if kind == "N":
        return None, i + 1
    raise ValueError("unknown token " + kind)


with open(sys.argv[1], encoding="ascii") as documents:
    for line in documents:
        document, _ = value(line.split(), 0)
        dumped = yaml.safe_dump(document, allow_unicode=True, sort_keys=False, default_flow_style=False,
                                width=float("inf"))
        print(dumped.encode("utf-8").hex())
