"""Forged messages for tapline-collect: each one wrong in one way that a network could make it.
Written from the message format's description, apart from the code that reads it.
Usage: forge.py FOLDER (writes NAME.bin, and NAME.topic for those sent to a topic of their own)."""
import os
import struct
import subprocess
import sys


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFF


def text(value):
    return bytes([len(value)]) + value


def frame(machine=b"0123456789abcdef0123456789abcdef", host=b"gw1", instance=b"a",
          stem=b"20261201T000000Z", data=b"forged\n", stored=None, compressed=False,
          declared=None, version=1):
    body = bytes([version, 1, 1 if compressed else 0]) + text(machine) + text(host) + text(instance)
    body += text(b"") + struct.pack("<Q", 0) + text(stem) + struct.pack("<Q", 0)
    size = len(data) if declared is None else declared
    body += struct.pack("<I", 1) + struct.pack("<qI", 1764547200000, size)
    stored = data if stored is None else stored
    body += struct.pack("<I", size) + struct.pack("<I", len(stored)) + stored
    return body + struct.pack("<I", crc32c(body))


def varint(value):
    out = b""
    while value >= 0x80:
        out += bytes([(value & 0x7F) | 0x80])
        value >>= 7
    return out + bytes([value])


def runs2(runs):
    """Version 2's times: each run's step from the one before (zigzag), then its count."""
    out, previous = b"", 0
    for ms, count in runs:
        step = ms - previous
        out += varint(((step << 1) ^ (step >> 63)) & 0xFFFFFFFFFFFFFFFF) + varint(count)
        previous = ms
    return out


def frame2(runs=((1764547200000, 7),), data=b"forged\n", run_count=None, runs_size=None,
           compress_level=None, declared_data=None, times=None):
    """A version 2 data message: the times inside the contents, ahead of the bytes."""
    times = runs2(runs) if times is None else times
    contents = times + data
    stored = contents
    if compress_level is not None:
        stored = subprocess.run(["zstd", "-c", "-%d" % compress_level,
                                 "--stream-size=%d" % len(contents)], input=contents,
                                capture_output=True, check=True).stdout
    body = bytes([2, 1, 0 if compress_level is None else 1])
    body += text(b"0123456789abcdef0123456789abcdef") + text(b"gw1") + text(b"a")
    body += text(b"") + struct.pack("<Q", 0) + text(b"20261201T000000Z") + struct.pack("<Q", 0)
    body += struct.pack("<III", len(runs) if run_count is None else run_count,
                        len(times) if runs_size is None else runs_size,
                        len(data) if declared_data is None else declared_data)
    body += struct.pack("<I", len(stored)) + stored
    return body + struct.pack("<I", crc32c(body))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    good = frame()
    zeros = subprocess.run(["zstd", "-c", "-19"], input=bytes(10 << 20), capture_output=True,
                           check=True).stdout
    payloads = {
        "garbage": os.urandom(300),
        "empty": b"",
        "truncated": good[: len(good) // 2],
        "checksum": good[:20] + bytes([good[20] ^ 1]) + good[21:],
        "version": frame(version=9),
        "other-stream": frame(instance=b"b"),
        "other-machine": frame(machine=b"ffffffffffffffffffffffffffffffff"),
        "stem-escape": frame(stem=b"../../escaped"),
        "host-escape": frame(host=b".."),
        # 10 MiB of zeros in 1 KiB: declared as such (over the cap), and declared small.
        "bomb-declared": frame(stored=zeros, compressed=True, declared=10 << 20),
        "bomb-hidden": frame(stored=zeros, compressed=True, declared=1000, data=b""),
        # Version 2: times that do not match what they are said to be, or do not cover the bytes,
        # and the same bomb inside the contents.
        "v2-times-count": frame2(run_count=2),
        "v2-times-size": frame2(runs_size=1),
        "v2-times-uncovered": frame2(runs=((1764547200000, 3),)),
        # A count of 7 in two bytes where one does: not the one form each value has.
        "v2-times-overlong": frame2(times=runs2(((1764547200000, 7),))[:-1] + b"\x87\x00"),
        "v2-bomb-declared": frame2(runs=((1764547200000, 10 << 20),), data=bytes(10 << 20),
                                   compress_level=19),
        "v2-bomb-hidden": frame2(runs=((1764547200000, 10 << 20),), data=bytes(10 << 20),
                                 compress_level=19, declared_data=1000),
    }
    # Sent to topics of their own; those outside the collector's subscription never reach it.
    topics = {
        "topic-dotdot": "tapline/../escaped/data",
        "unseen-levels": "tapline/gw1/a/escaped/data",
        "topic-chars": "tapline/gw1/esc aped/data",
        "topic-long": "tapline/gw1/" + "escaped" * 20 + "/data",
        "topic-dots": "tapline/escaped..x/a/data",
        "unseen-last": "tapline/gw1/a/escaped",
    }
    for name, payload in payloads.items():
        with open(os.path.join(folder, name + ".bin"), "wb") as out:
            out.write(payload)
    for name, topic in topics.items():
        with open(os.path.join(folder, name + ".bin"), "wb") as out:
            out.write(good)
        with open(os.path.join(folder, name + ".topic"), "w") as out:
            out.write(topic)


main()
