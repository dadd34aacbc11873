#!/usr/bin/env python3
"""A helpdesk's side of the one-time access, written independently of the
program: it answers a ticket read out by the user with the rescue password
enciphered under a key both sides derive from the ticket.

Arguments: rescue password (Base64 text), ticket (12 hex digits), access
file id (32 hex digits, the 16 bytes as stored), the derivation algorithm of
the rescue access (its catalogue id: 10..13 the PKCS #12 derivation with MD5,
SHA-1, SHA-256, SHA-512; 41..43 PBKDF2 with SHA-1, SHA-256, SHA-512), its salt
length, its iteration
count, the access file key's algorithm id and its size in bytes. Prints the
response as Base64 text.

Derivation: the ticket's Base64 text is the password of a key named
"** OTA Ticket **"; the salt repeats the access file id; mode 3 is PBKDF2
over the password's UTF-8 bytes with a terminating zero byte (key bytes, then
IV bytes), mode 2 the PKCS #12 derivation (RFC 7292 B.2) over the password's
big-endian UTF-16 with its zero terminator (ID 1 key, ID 2 IV). The response
is the Base64 of the rescue password's bytes enciphered with AES in CBC whose
last partial block is XORed with the encryption of the previous ciphertext
block (or of the IV).
"""
import base64
import hashlib
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

MD5, SHA1, SHA256, SHA512 = (("md5", hashes.MD5), ("sha1", hashes.SHA1),
                              ("sha256", hashes.SHA256), ("sha512", hashes.SHA512))
# Catalogue id of a derivation -> (mode, hash): mode 2 PKCS #12, mode 3 PBKDF2.
DERIVATIONS = {10: (2, MD5), 11: (2, SHA1), 12: (2, SHA256), 13: (2, SHA512),
               41: (3, SHA1), 42: (3, SHA256), 43: (3, SHA512)}
AES_IDS = {102, 103, 104, 107, 114}
BLOCK = 16


def pkcs12_kdf(name, password, salt, ident, iterations, length):
    u = hashlib.new(name).digest_size
    v = 128 if u > 32 else 64

    def fill(data):
        if not data:
            return b""
        total = v * ((len(data) + v - 1) // v)
        return (data * (total // len(data) + 1))[:total]

    block = bytes([ident]) * v
    i_bytes = fill(salt) + fill(password)
    out = b""
    while len(out) < length:
        a = hashlib.new(name, block + i_bytes).digest()
        for _ in range(iterations - 1):
            a = hashlib.new(name, a).digest()
        out += a
        b = int.from_bytes((a * (v // u + 1))[:v], "big")
        parts = []
        for j in range(0, len(i_bytes), v):
            value = (int.from_bytes(i_bytes[j:j + v], "big") + b + 1) % (1 << (8 * v))
            parts.append(value.to_bytes(v, "big"))
        i_bytes = b"".join(parts)
    return out[:length]


def derive(derivation, ticket_text, salt, iterations, key_length):
    if derivation not in DERIVATIONS:
        raise SystemExit("derivation %d is not known here" % derivation)
    mode, (name, algorithm) = DERIVATIONS[derivation]
    if mode == 3:
        password = ticket_text.encode("utf-8") + b"\0"
        out = PBKDF2HMAC(algorithm=algorithm(), length=key_length + BLOCK, salt=salt,
                         iterations=iterations).derive(password)
        return out[:key_length], out[key_length:]
    if mode == 2:
        password = ticket_text.encode("utf-16-be") + b"\0\0"
        return (pkcs12_kdf(name, password, salt, 1, iterations, key_length),
                pkcs12_kdf(name, password, salt, 2, iterations, BLOCK))


def cbc_stream_encrypt(key, iv, plain):
    ecb = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    out = b""
    previous = iv
    full = len(plain) - len(plain) % BLOCK
    for i in range(0, full, BLOCK):
        block = bytes(x ^ y for x, y in zip(plain[i:i + BLOCK], previous))
        previous = ecb.update(block)
        out += previous
    tail = plain[full:]
    if tail:
        stream = ecb.update(previous)
        out += bytes(x ^ y for x, y in zip(tail, stream))
    return out


def main():
    (password, ticket_hex, file_id_hex, derivation, salt_length, iterations, algorithm,
     key_length) = sys.argv[1:9]
    if int(algorithm) not in AES_IDS:
        raise SystemExit("the access file key is not an AES key")
    ticket = bytes.fromhex(ticket_hex)
    file_id = bytes.fromhex(file_id_hex)
    salt = bytes(file_id[i % 16] for i in range(int(salt_length)))
    ticket_text = base64.b64encode(ticket).decode("ascii")
    key, iv = derive(int(derivation), ticket_text, salt, int(iterations), int(key_length))
    answer = cbc_stream_encrypt(key, iv, base64.b64decode(password, validate=True))
    print(base64.b64encode(answer).decode("ascii"))


if __name__ == "__main__":
    main()
