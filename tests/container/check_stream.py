#!/usr/bin/python3
# Deciphers the stored bytes of a container file with openssl and recomputes
# its stream seals with hashlib, as an outside check of the file streams.
#
#   check_stream.py KEY_HEX IV_BASE_HEX MODE STORED_PATH ID_HEX PLAIN_PATH COMPRESSED
#
# Each 512-byte sector n has its own vector: the IV base with n (8 bytes,
# little-endian) XORed into its first 8 bytes, enciphered as one AES block.
# Whole 16-byte blocks are CBC under that vector; a last partial block (mode
# 0x28) is XORed with the encryption of the previous ciphertext block (or of
# the vector when the sector is shorter than a block); mode 0x88 is ciphertext
# stealing with the last two blocks always swapped. The plain data is
# inflated with zlib when COMPRESSED is 1.
#
# Prints "plain 1" when the result equals PLAIN_PATH's bytes, then the plain
# seal (over the data) and the stored-data seal (over the stored bytes): the
# XOR of SHA-256(block number as 8 bytes LE || id || block) over 512-byte blocks.
import hashlib
import subprocess
import sys
import zlib

SECTOR = 512
BLOCK = 16


def openssl(args, data):
    return subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def ecb(key, data):
    bits = len(key) * 8
    return openssl(["enc", "-aes-%d-ecb" % bits, "-nopad", "-K", key.hex()], data)


def cbc_decrypt(key, iv, data):
    if not data:
        return b""
    bits = len(key) * 8
    return openssl(["enc", "-d", "-aes-%d-cbc" % bits, "-nopad", "-K", key.hex(),
                    "-iv", iv.hex()], data)


def ecb_decrypt(key, data):
    bits = len(key) * 8
    return openssl(["enc", "-d", "-aes-%d-ecb" % bits, "-nopad", "-K", key.hex()], data)


def cts_decrypt(key, iv, chunk):
    # CS3 ciphertext stealing: the last two blocks always swapped; the last
    # one cut to t bytes.
    if len(chunk) < BLOCK:
        return xor(chunk, ecb(key, iv))
    if len(chunk) == BLOCK:
        return cbc_decrypt(key, iv, chunk)
    n = (len(chunk) + BLOCK - 1) // BLOCK
    t = len(chunk) - BLOCK * (n - 1)
    head = chunk[:BLOCK * (n - 2)]
    cn = chunk[BLOCK * (n - 2):BLOCK * (n - 1)]
    stolen = chunk[BLOCK * (n - 1):]
    z = ecb_decrypt(key, cn)
    last = xor(stolen, z[:t])
    c_before = stolen + z[t:]
    chain = head[-BLOCK:] if head else iv
    return cbc_decrypt(key, iv, head) + cbc_decrypt(key, chain, c_before) + last


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def seal(data, stream_id):
    value = bytearray(32)
    for i in range(0, len(data), SECTOR):
        digest = hashlib.sha256(
            (i // SECTOR).to_bytes(8, "little") + stream_id + data[i:i + SECTOR]).digest()
        value = bytearray(xor(value, digest))
    return bytes(value)


def main():
    key = bytes.fromhex(sys.argv[1])
    iv_base = bytes.fromhex(sys.argv[2])
    mode = int(sys.argv[3], 0)
    stored = open(sys.argv[4], "rb").read()
    stream_id = bytes.fromhex(sys.argv[5])
    expected = open(sys.argv[6], "rb").read()
    compressed = sys.argv[7] == "1"

    sectors = [stored[i:i + SECTOR] for i in range(0, len(stored), SECTOR)]
    vector_inputs = b"".join(
        xor(iv_base[:8], n.to_bytes(8, "little")) + iv_base[8:] for n in range(len(sectors)))
    vectors = ecb(key, vector_inputs) if sectors else b""
    plain = bytearray()
    for n, chunk in enumerate(sectors):
        iv = vectors[BLOCK * n:BLOCK * (n + 1)]
        if mode == 0x88:
            plain += cts_decrypt(key, iv, chunk)
            continue
        whole = len(chunk) // BLOCK * BLOCK
        plain += cbc_decrypt(key, iv, chunk[:whole])
        tail = chunk[whole:]
        if tail:
            if mode != 0x28:
                print("plain 0")
                return
            previous = chunk[whole - BLOCK:whole] if whole else iv
            plain += xor(tail, ecb(key, previous))
    data = zlib.decompress(bytes(plain)) if compressed else bytes(plain)
    print("plain", int(data == expected))
    print("plainseal", seal(expected, stream_id).hex())
    print("storedseal", seal(stored, stream_id).hex())


main()
