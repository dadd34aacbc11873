#!/usr/bin/python3
# Reads a container file with olefile and prints what an outside reader sees,
# one "key value..." line each: the header fields, the root's class id, every property set (its
# format id, class id, whether it is simple, and each named property with its
# type and value in hex), the streams, and the seal stream's place in the file
# with the chunk digests of the file with the seal region blanked (0xA5).
import hashlib
import struct
import sys

import olefile

VT_BSTR, VT_BLOB, VT_STREAM = 8, 65, 66
SEAL_STREAM = "~vynCFSTG_PGI_SEAL_STREAM"


def guid_text(raw):
    d1, d2, d3 = struct.unpack_from("<IHH", raw, 0)
    rest = raw[8:16].hex().upper()
    return "{%08X-%04X-%04X-%s-%s}" % (d1, d2, d3, rest[:4], rest[4:])


def parse_property_set(data, ole, storage_path):
    order, version, system = struct.unpack_from("<HHI", data, 0)
    assert order == 0xFFFE, "byte order mark"
    clsid = guid_text(data[8:24])
    (sections,) = struct.unpack_from("<I", data, 24)
    fmtid = guid_text(data[28:44])
    (offset,) = struct.unpack_from("<I", data, 44)
    size, count = struct.unpack_from("<II", data, offset)
    pairs = [struct.unpack_from("<II", data, offset + 8 + 8 * i) for i in range(count)]
    names = {}
    values = {}
    for pid, where in pairs:
        at = offset + where
        if pid == 0:
            (entries,) = struct.unpack_from("<I", data, at)
            at += 4
            for _ in range(entries):
                eid, chars = struct.unpack_from("<II", data, at)
                at += 8
                name = data[at:at + 2 * chars].decode("utf-16-le").rstrip("\0")
                at += 2 * chars
                at += (-(2 * chars)) % 4
                names[eid] = name
            continue
        if pid in (1, 0x80000000):
            continue
        (vt,) = struct.unpack_from("<I", data, at)
        vt &= 0xFFFF
        if vt == VT_BLOB:
            (n,) = struct.unpack_from("<I", data, at + 4)
            value = data[at + 8:at + 8 + n]
        elif vt == VT_BSTR:
            # UTF-16 text up to its terminator.
            (n,) = struct.unpack_from("<I", data, at + 4)
            text = data[at + 8:at + 8 + n].decode("utf-16-le").split("\0")[0]
            value = text.encode("utf-16-le")
        elif vt == VT_STREAM:
            (n,) = struct.unpack_from("<I", data, at + 4)
            stream_name = data[at + 8:at + 8 + n].decode("utf-16-le").rstrip("\0")
            value = ole.openstream(storage_path + [stream_name]).read()
        else:
            value = b""
        values[pid] = (vt, value)
    props = {}
    for pid, (vt, value) in values.items():
        props[names.get(pid, "#%d" % pid)] = {"vt": vt, "hex": value.hex()}
    return {"fmtid": fmtid, "clsid": clsid, "sections": sections, "props": props}


def main():
    path = sys.argv[1]
    raw = open(path, "rb").read()
    ole = olefile.OleFileIO(path)
    out = {
        "sector_size": ole.sectorsize,
        "header_22": struct.unpack_from("<H", raw, 0x22)[0],
        "header_24": struct.unpack_from("<I", raw, 0x24)[0],
        "root_clsid": "{%s}" % ole.root.clsid.upper(),
        "streams": sorted("/".join(p) for p in ole.listdir(streams=True, storages=False)),
        "sets": [],
    }
    for entry in ole.listdir(streams=True, storages=True):
        name = entry[-1]
        if not name.startswith("\x05"):
            continue
        if ole.get_type(entry) == olefile.STGTY_STREAM and len(entry) == 1:
            info = parse_property_set(ole.openstream(entry).read(), ole, [])
            info["simple"] = True
            out["sets"].append(info)
        elif ole.get_type(entry) == olefile.STGTY_STORAGE:
            info = parse_property_set(ole.openstream(entry + ["CONTENTS"]).read(), ole, entry)
            info["simple"] = False
            info["storage_clsid"] = "{%s}" % ole.getclsid(entry).upper()
            out["sets"].append(info)
    seal = {}
    if ole.exists(SEAL_STREAM):
        entry = ole.direntries[ole._find(SEAL_STREAM)]
        chain = []
        s = entry.isectStart
        while s not in (olefile.ENDOFCHAIN, olefile.FREESECT) and len(chain) < 1000000:
            chain.append(s)
            s = ole.fat[s]
        sect = ole.sectorsize
        contiguous = all(chain[i + 1] == chain[i] + 1 for i in range(len(chain) - 1))
        contiguous = contiguous and entry.size >= ole.minisectorcutoff
        offset = (chain[0] + 1) * sect
        first, n = struct.unpack_from("<II", raw, offset)
        region = 8 + n
        blanked = bytearray(raw)
        blanked[offset:offset + region] = b"\xa5" * region
        chunk = 1 << 20
        digests = b"".join(hashlib.sha256(bytes(blanked[i:i + chunk])).digest()
                           for i in range(0, len(blanked), chunk))
        seal = {"contiguous": contiguous, "offset": offset, "region": region,
                "record": raw[offset + 8:offset + region].hex(), "digests": digests.hex()}
    out["seal"] = seal
    ole.close()
    for key in ("sector_size", "header_22", "header_24", "root_clsid"):
        print(key, out[key])
    for name in out["streams"]:
        print("stream", name.replace("\x05", "#5").replace(" ", "_"))
    for info in out["sets"]:
        print("set", info["fmtid"], info["clsid"], int(info["simple"]),
              info.get("storage_clsid", "-"), info["sections"])
        for name, prop in sorted(info["props"].items()):
            print("prop", info["fmtid"], name, prop["vt"], prop["hex"] or "-")
    if seal:
        print("seal", int(seal["contiguous"]), seal["offset"], seal["region"],
              seal["record"], seal["digests"])


main()
