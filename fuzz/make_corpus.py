#!/usr/bin/env python3
"""Writes the seed corpora of answer_decoder_fuzz and report_table_fuzz: a few small valid answer bodies.

Body: 8-byte head, then blocks of (int64 length, varint-text name, int16 descriptor length,
descriptors of (varint-text name, wire-type byte), values row after row), little-endian.
Run from anywhere: python3 fuzz/make_corpus.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "answer_decoder")


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    out.append(n)
    return bytes(out)


def text(s):
    b = s.encode("utf-8") if isinstance(s, str) else s
    return varint(len(b)) + b


def decimal(low, high, scale, negative):
    return struct.pack("<QI", low, high) + b"\0\0" + bytes([scale, 0x80 if negative else 0])


def block(name, columns, values):
    desc = b"".join(text(c) + bytes([t]) for c, t in columns)
    inner = text(name) + struct.pack("<h", len(desc)) + desc + values
    return struct.pack("<q", len(inner)) + inner


def body(*blocks):
    return b"HEAD0123" + b"".join(blocks)


EVERY_TYPE = [("c%d" % t, t) for t in range(17)]
EVERY_VALUE = (
    b"\x01" + b"\xfe" + struct.pack("<i", 3) + b"\x01\x02\x03" + b"\xff" + text("abc def")
    + text("2024-01-02 15:00:00") + decimal(123, 0, 4, True) + struct.pack("<d", 3.25)
    + struct.pack("<f", -1.5) + struct.pack("<i", 2147483646) + struct.pack("<q", -5)
    + struct.pack("<h", -32767) + text("\u4e2d\u6587") + struct.pack("<I", 7)
    + struct.pack("<Q", 9) + struct.pack("<H", 65534) + b"\x00"
)
LIMITS = (
    b"\x00" * 2 + struct.pack("<i", 0) + b"\x00" + text("") + text("") + decimal(2**64 - 1, 2**32 - 1, 0, False)
    + struct.pack("<d", 1.7976931348623157e308) + struct.pack("<f", 3.4028234e38)
    + struct.pack("<i", 2**31 - 1) + struct.pack("<q", 2**63 - 1) + struct.pack("<h", 32767) + text("")
    + struct.pack("<I", 2**32 - 1) + struct.pack("<Q", 2**64 - 1) + struct.pack("<H", 65535) + b"\x00"
)

SEEDS = {
    "every_type": body(block("every type", EVERY_TYPE, EVERY_VALUE + LIMITS)),
    "two_blocks": body(
        block("prices", [("CODE", 12), ("DATE", 5), ("CLOSE", 6)],
              text("600000.SH") + text("2024-01-02") + decimal(1234, 0, 2, False)
              + text("000001.SZ") + text("2024-01-03 00:00") + decimal(5, 1, 3, True)),
        block("counts", [("n", 9)], struct.pack("<i", 1) + struct.pack("<i", 2)),
    ),
    "empty_blocks": body(block("", [], b""), block("header only", [("a", 7)], b"")),
    "dates": body(block("dates", [("d", 5)], b"".join(text("2024-01-%02d" % d) for d in range(1, 9)))),
    "head_only": b"HEAD0123",
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)

# The report table decoder's corpus: the same bodies after a byte that picks its column rules
# (bit 0 indicators, bit 1 special columns, bit 2 an encoded id column, bit 3 which one).
REPORT_OUT = os.path.join(HERE, "corpus", "report_table")
REPORT_SEEDS = dict(SEEDS)
REPORT_SEEDS["report_columns"] = body(
    block("report", [("B", 12), ("b", 12), ("A", 7), ("OLDID", 10), ("TDATE", 5)],
          b"".join(text("x%d" % r) + text("y%d" % r) + struct.pack("<d", r * 1.5) + struct.pack("<q", 123456 + r)
                   + text("2024-01-02 09:30") for r in range(3))))
os.makedirs(REPORT_OUT, exist_ok=True)
for index, (name, data) in enumerate(sorted(REPORT_SEEDS.items())):
    with open(os.path.join(REPORT_OUT, name), "wb") as f:
        f.write(bytes([index * 5 % 16]) + data)
