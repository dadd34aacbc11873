#!/usr/bin/python3
"""Joins PKCS #12 files that openssl wrote (`pkcs12 -export`, one key each,
all with the same password) into one file holding every key and
certificate: the safe contents of all inputs in one authenticated safe, with
a new integrity MAC made with the first input's MAC algorithm, salt and
iteration count (RFC 7292, appendix B key derivation).

Usage: p12_merge.py OUT PASSWORD IN1 [IN2 ...]
"""
import hashlib
import hmac
import sys

OID_SHA1 = bytes.fromhex("2b0e03021a")
OID_SHA256 = bytes.fromhex("608648016503040201")


def read_tlv(data, pos):
    tag = data[pos]
    length = data[pos + 1]
    pos += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    return tag, data[pos:pos + length], pos + length


def children(data):
    pos, out = 0, []
    while pos < len(data):
        tag, value, end = read_tlv(data, pos)
        out.append((tag, value, data[pos:end]))
        pos = end
    return out


def tlv(tag, value):
    n = len(value)
    if n < 0x80:
        head = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + head + value


def kdf(hash_name, password, salt, iterations, ident, size):
    h = hashlib.new(hash_name)
    u, v = h.digest_size, h.block_size
    d = bytes([ident]) * v

    def fill(b):
        if not b:
            return b
        n = v * ((len(b) + v - 1) // v)
        return (b * (n // len(b) + 1))[:n]

    i = bytearray(fill(salt) + fill(password))
    out = b""
    while len(out) < size:
        a = d + bytes(i)
        for _ in range(iterations):
            a = hashlib.new(hash_name, a).digest()
        out += a
        b = int.from_bytes((a * (v // u + 1))[:v], "big")
        for j in range(0, len(i), v):
            block = (int.from_bytes(i[j:j + v], "big") + b + 1) % (1 << (8 * v))
            i[j:j + v] = block.to_bytes(v, "big")
    return out[:size]


def parts(path):
    pfx = children(read_tlv(open(path, "rb").read(), 0)[1])
    version, auth_safe, mac_data = pfx[0][2], pfx[1][1], pfx[2][1]
    content = children(auth_safe)[1][1]  # [0] EXPLICIT
    safe = read_tlv(content, 0)[1]  # OCTET STRING
    return version, children(read_tlv(safe, 0)[1]), mac_data


def main():
    out, password = sys.argv[1], sys.argv[2]
    version, infos, mac_data = None, [], None
    for path in sys.argv[3:]:
        v, items, mac = parts(path)
        version = version or v
        mac_data = mac_data or mac
        infos += [whole for _, _, whole in items]
    safe = tlv(0x30, b"".join(infos))
    data_oid = tlv(0x06, bytes.fromhex("2a864886f70d010701"))
    auth_safe = tlv(0x30, data_oid + tlv(0xA0, tlv(0x04, safe)))
    mac_fields = children(mac_data)
    digest_info = children(mac_fields[0][1])
    algorithm = children(digest_info[0][1])[0][1]
    hash_name = {OID_SHA1: "sha1", OID_SHA256: "sha256"}[algorithm]
    salt = mac_fields[1][1]
    iterations = int.from_bytes(mac_fields[2][1], "big") if len(mac_fields) > 2 else 1
    secret = password.encode("utf-16-be") + b"\0\0"
    key = kdf(hash_name, secret, salt, iterations, 3, hashlib.new(hash_name).digest_size)
    mac = hmac.new(key, safe, hash_name).digest()
    new_mac = tlv(0x30, tlv(0x30, digest_info[0][2] + tlv(0x04, mac)) +
                  b"".join(whole for _, _, whole in mac_fields[1:]))
    with open(out, "wb") as f:
        f.write(tlv(0x30, version + auth_safe + new_mac))


main()
