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


def ecb(key, blocks, decrypt=False):
    """The AES block function over many blocks in one openssl run (one run per
    call, never one per sector: a file has thousands of sectors)."""
    if not blocks:
        return []
    bits = len(key) * 8
    out = openssl(["enc"] + (["-d"] if decrypt else []) +
                  ["-aes-%d-ecb" % bits, "-nopad", "-K", key.hex()], b"".join(blocks))
    return [out[i:i + BLOCK] for i in range(0, len(out), BLOCK)]


def whole_blocks(chunk):
    return [chunk[i:i + BLOCK] for i in range(0, len(chunk) // BLOCK * BLOCK, BLOCK)]


def cbc_plain(deciphered, cipher_blocks, iv):
    """CBC decryption from the blocks' raw decryptions."""
    out = bytearray()
    previous = iv
    for d, c in zip(deciphered, cipher_blocks):
        out += xor(d, previous)
        previous = c
    return bytes(out)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def seal(data, stream_id):
    value = bytearray(32)
    for i in range(0, len(data), SECTOR):
        digest = hashlib.sha256(
            (i // SECTOR).to_bytes(8, "little") + stream_id + data[i:i + SECTOR]).digest()
        value = bytearray(xor(value, digest))
    return bytes(value)


def decipher(key, mode, sectors, vectors):
    """The plain bytes of the stored sectors, or None for a partial block in a
    mode that has none. Three batched rounds: the raw decryption of every whole
    stored block; then what depends on it (the swapped blocks of ciphertext
    stealing, decrypted; the blocks whose encryption masks a partial tail,
    enciphered)."""
    blocks = [whole_blocks(chunk) for chunk in sectors]
    flat = ecb(key, [b for sector in blocks for b in sector], decrypt=True)
    raw = []
    for sector in blocks:
        raw.append(flat[:len(sector)])
        flat = flat[len(sector):]

    to_encipher, to_decipher = [], []
    plans = []
    for n, chunk in enumerate(sectors):
        iv = vectors[n]
        whole = len(chunk) // BLOCK * BLOCK
        tail = chunk[whole:]
        if mode == 0x88 and len(chunk) > BLOCK and tail:
            # CS3 ciphertext stealing, the last two blocks always swapped, the
            # last one cut to t bytes.
            count = len(blocks[n]) + 1
            t = len(tail)
            z = raw[n][count - 2]
            stolen = tail
            head = blocks[n][:count - 2]
            chain = head[-1] if head else iv
            to_decipher.append(stolen + z[t:])
            plans.append(("cts", n, head, chain, xor(stolen, z[:t])))
        elif mode == 0x88 and len(chunk) > BLOCK:
            # A whole number of blocks: the last two are still swapped.
            count = len(blocks[n])
            head = blocks[n][:count - 2]
            chain = head[-1] if head else iv
            to_decipher.append(blocks[n][count - 1])
            z = raw[n][count - 2]
            plans.append(("cts", n, head, chain, xor(blocks[n][count - 1], z)))
        elif mode == 0x88 and len(chunk) < BLOCK:
            to_encipher.append(iv)
            plans.append(("short", n, chunk))
        else:
            if tail and mode != 0x28:
                return None
            if tail:
                to_encipher.append(chunk[whole - BLOCK:whole] if whole else iv)
            plans.append(("cbc", n, tail))
    enciphered = iter(ecb(key, to_encipher))
    deciphered = iter(ecb(key, to_decipher, decrypt=True))

    plain = bytearray()
    for plan in plans:
        kind, n = plan[0], plan[1]
        iv = vectors[n]
        if kind == "cts":
            head, chain, last = plan[2], plan[3], plan[4]
            plain += cbc_plain(raw[n][:len(head)], head, iv)
            plain += xor(next(deciphered), chain)
            plain += last
        elif kind == "short":
            plain += xor(plan[2], next(enciphered))
        else:
            plain += cbc_plain(raw[n], blocks[n], iv)
            if plan[2]:
                plain += xor(plan[2], next(enciphered))
    return bytes(plain)


def main():
    key = bytes.fromhex(sys.argv[1])
    iv_base = bytes.fromhex(sys.argv[2])
    mode = int(sys.argv[3], 0)
    stored = open(sys.argv[4], "rb").read()
    stream_id = bytes.fromhex(sys.argv[5])
    expected = open(sys.argv[6], "rb").read()
    compressed = sys.argv[7] == "1"

    sectors = [stored[i:i + SECTOR] for i in range(0, len(stored), SECTOR)]
    vectors = ecb(key, [xor(iv_base[:8], n.to_bytes(8, "little")) + iv_base[8:]
                        for n in range(len(sectors))])
    plain = decipher(key, mode, sectors, vectors)
    if plain is None:
        print("plain 0")
        return
    data = zlib.decompress(plain) if compressed else plain
    print("plain", int(data == expected))
    print("plainseal", seal(expected, stream_id).hex())
    print("storedseal", seal(stored, stream_id).hex())


main()
