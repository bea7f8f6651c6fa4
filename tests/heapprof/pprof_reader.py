#!/usr/bin/python3
"""Reads a gzip-compressed pprof profile with its own protocol buffer decoder (an independent
reader of what the heap profile writer encodes) and prints one line per sample: the value of the
sample type named on the command line, then the addresses of its stack in hex, innermost first."""
import gzip
import sys


def varint(buf, at):
    shift = value = 0
    while True:
        b = buf[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, at


def fields(buf):
    at = 0
    while at < len(buf):
        key, at = varint(buf, at)
        field, wire = key >> 3, key & 7
        if wire == 0:
            value, at = varint(buf, at)
        elif wire == 2:
            n, at = varint(buf, at)
            value = buf[at:at + n]
            at += n
        elif wire == 1:
            value = int.from_bytes(buf[at:at + 8], "little")
            at += 8
        elif wire == 5:
            value = int.from_bytes(buf[at:at + 4], "little")
            at += 4
        else:
            raise ValueError("wire type %d" % wire)
        yield field, wire, value


def packed(value, wire):
    if wire == 0:
        return [value]
    out, at = [], 0
    while at < len(value):
        v, at = varint(value, at)
        out.append(v)
    return out


def main():
    path, wanted = sys.argv[1], sys.argv[2]
    data = gzip.decompress(open(path, "rb").read())
    strings, types, samples, locations = [], [], [], {}
    for field, wire, value in fields(data):
        if field == 6:
            strings.append(value.decode())
        elif field == 1:
            types.append(dict((f, v) for f, _, v in fields(value)))
        elif field == 2:
            ids, values = [], []
            for f, w, v in fields(value):
                if f == 1:
                    ids += packed(v, w)
                elif f == 2:
                    values += packed(v, w)
            samples.append((ids, values))
        elif field == 4:
            loc = dict((f, v) for f, _, v in fields(value))
            locations[loc.get(1, 0)] = loc.get(3, 0)
    names = [strings[t.get(1, 0)] for t in types]
    col = names.index(wanted)
    for ids, values in samples:
        print(values[col], " ".join("%x" % locations[i] for i in ids))


main()
