#!/usr/bin/python3
"""Generates the constants of the MKV128 block cipher (crypto/internal/mkv128_constants.h)
and its three known-answer vectors (tests/data/mkv128_kat.txt).

The constants are fixed for good once data exists: containers enciphered under
other values cannot be read. They are derived by the following method, which
this script carries out and checks; nothing in it is random.

1. Field. GF(2^8) modulo the smallest primitive polynomial of degree 8, that
   is the smallest integer p in 0x100..0x1FF that is irreducible and of which
   x has multiplicative order 255. The search finds x^8+x^4+x^3+x^2+1 (0x11D).

2. Substitution box. S(x) = L(x^-1) xor c, where x^-1 is the inverse in that
   field (0 for 0) and L(y) = y xor (y <<< 1) xor (y <<< 2) xor (y <<< 3) xor
   (y <<< 4), rotations within the byte. L is invertible (a circulant of odd
   weight), so S is a bijection with the inverse map's differential
   uniformity 4 and nonlinearity 112. c is the smallest byte for which S has
   no fixed point (S(x) != x) and no opposite fixed point (S(x) != x xor 0xFF)
   and c != 0x63.

3. Matrix. M is the circulant matrix whose row r is (m0, m1, m2, m3) rotated
   right by r places, M[r][k] = m[(k - r) mod 4], for the first quadruple in
   lexicographic order with entries 1..255, all different, for which every
   square submatrix (69 of them) is invertible in the field (M is MDS). M^-1
   is computed by Gauss-Jordan elimination and is MDS as well.

4. Known answers. The key is the bytes 00 01 02 ... of each key length (16, 24,
   32); the plaintext is 00 11 22 ... ff. The ciphertexts are computed by the
   cipher as written out below, straight from its definition.

Usage: gen_mkv128.py            > crypto/internal/mkv128_constants.h
       gen_mkv128.py --kat      > tests/data/mkv128_kat.txt
       gen_mkv128.py --encrypt KEYHEX BLOCKHEX [KEYHEX BLOCKHEX ...]
                                 (prints each ciphertext on a line of its own)
"""
import itertools
import sys


# ---- the field ----

def gf_mul(a, b, p):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        if a & 0x100:
            a ^= p
        b >>= 1
    return r


def poly_mod(a, b):
    """Remainder of a by b as polynomials over GF(2)."""
    db = b.bit_length()
    while a.bit_length() >= db:
        a ^= b << (a.bit_length() - db)
    return a


def irreducible(p):
    degree = p.bit_length() - 1
    return all(poly_mod(p, q) for q in range(2, 1 << (degree // 2 + 1)) if q.bit_length() - 1 <= degree // 2)


def order_of_x(p):
    v, n = 2, 1
    while v != 1:
        v = gf_mul(v, 2, p)
        n += 1
        if n > 255:
            return 0
    return n


def find_polynomial():
    for p in range(0x100, 0x200):
        if irreducible(p) and order_of_x(p) == 255:
            return p
    raise SystemExit("no primitive polynomial")


def gf_inv(a, p):
    if a == 0:
        return 0
    r, e = 1, 254
    while e:
        if e & 1:
            r = gf_mul(r, a, p)
        a = gf_mul(a, a, p)
        e >>= 1
    return r


# ---- the substitution box ----

def rotl8(y, n):
    return ((y << n) | (y >> (8 - n))) & 0xFF


def affine(y):
    return y ^ rotl8(y, 1) ^ rotl8(y, 2) ^ rotl8(y, 3) ^ rotl8(y, 4)


def find_sbox(p):
    for c in range(256):
        if c == 0x63:
            continue
        s = [affine(gf_inv(x, p)) ^ c for x in range(256)]
        if all(s[x] != x and s[x] != x ^ 0xFF for x in range(256)):
            return s, c
    raise SystemExit("no substitution box")


def differential_uniformity(s):
    worst = 0
    for dx in range(1, 256):
        counts = [0] * 256
        for x in range(256):
            counts[s[x] ^ s[x ^ dx]] += 1
        worst = max(worst, max(counts))
    return worst


def nonlinearity(s):
    worst = 0
    for mask_out in range(1, 256):
        f = [bin(s[x] & mask_out).count("1") & 1 for x in range(256)]
        # Walsh-Hadamard transform of (-1)^f.
        w = [1 - 2 * v for v in f]
        h = 1
        while h < 256:
            for i in range(0, 256, 2 * h):
                for j in range(i, i + h):
                    w[j], w[j + h] = w[j] + w[j + h], w[j] - w[j + h]
            h *= 2
        worst = max(worst, max(abs(v) for v in w))
    return 128 - worst // 2


# ---- the matrix ----

def determinant(m, p):
    """Determinant over the field by elimination; m is a list of rows."""
    m = [row[:] for row in m]
    n = len(m)
    det = 1
    for col in range(n):
        pivot = next((r for r in range(col, n) if m[r][col]), None)
        if pivot is None:
            return 0
        m[col], m[pivot] = m[pivot], m[col]
        det = gf_mul(det, m[col][col], p)
        inv = gf_inv(m[col][col], p)
        for r in range(col + 1, n):
            f = gf_mul(m[r][col], inv, p)
            for k in range(col, n):
                m[r][k] ^= gf_mul(f, m[col][k], p)
    return det


def is_mds(m, p):
    for size in range(1, 5):
        for rows in itertools.combinations(range(4), size):
            for cols in itertools.combinations(range(4), size):
                if determinant([[m[r][c] for c in cols] for r in rows], p) == 0:
                    return False
    return True


def circulant(q):
    return [[q[(k - r) % 4] for k in range(4)] for r in range(4)]


def find_matrix(p):
    for q in itertools.product(range(1, 256), repeat=4):
        if len(set(q)) == 4 and is_mds(circulant(q), p):
            return circulant(q)
    raise SystemExit("no MDS matrix")


def invert(m, p):
    n = 4
    a = [m[r][:] + [1 if r == c else 0 for c in range(n)] for r in range(n)]
    for col in range(n):
        pivot = next(r for r in range(col, n) if a[r][col])
        a[col], a[pivot] = a[pivot], a[col]
        inv = gf_inv(a[col][col], p)
        a[col] = [gf_mul(v, inv, p) for v in a[col]]
        for r in range(n):
            if r != col and a[r][col]:
                f = a[r][col]
                a[r] = [v ^ gf_mul(f, w, p) for v, w in zip(a[r], a[col])]
    return [row[n:] for row in a]


# ---- the cipher, written from its definition ----

class Mkv128:
    def __init__(self, p, s, m, minv):
        self.p, self.s, self.m, self.minv = p, s, m, minv
        self.inv_s = [0] * 256
        for x, y in enumerate(s):
            self.inv_s[y] = x

    @staticmethod
    def bytes_of(w):
        return [(w >> 24) & 0xFF, (w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF]

    @staticmethod
    def word_of(b):
        return (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]

    def times(self, matrix, b):
        return [self.xor_all(gf_mul(matrix[r][k], b[k], self.p) for k in range(4)) for r in range(4)]

    @staticmethod
    def xor_all(values):
        r = 0
        for v in values:
            r ^= v
        return r

    def col(self, w):
        return self.word_of(self.times(self.m, [self.s[b] for b in self.bytes_of(w)]))

    def sub(self, w):
        return self.word_of([self.s[b] for b in self.bytes_of(w)])

    def inv_col(self, w):
        return self.word_of(self.times(self.minv, [self.inv_s[b] for b in self.bytes_of(w)]))

    def inv_sub(self, w):
        return self.word_of([self.inv_s[b] for b in self.bytes_of(w)])

    def minv_word(self, w):
        return self.word_of(self.times(self.minv, self.bytes_of(w)))

    @staticmethod
    def mix(x):
        return [x[1] ^ x[2] ^ x[3], x[0] ^ x[2] ^ x[3], x[0] ^ x[1] ^ x[3], x[0] ^ x[1] ^ x[2]]

    def iterate(self, w):
        return self.mix([self.sub(self.col(v)) for v in w])

    def f(self, w):
        return self.iterate(self.iterate(w))

    def schedule(self, key):
        n = len(key) // 4
        k = [self.word_of(key[4 * i:4 * i + 4]) for i in range(n)]
        pairs = {4: 6, 6: 7, 8: 8}[n]
        a = k[0:4]
        full = 0xFFFFFFFF
        if n == 4:
            b = [v ^ full for v in k[0:4]]
        elif n == 6:
            b = [k[4], k[5], k[2] ^ full, k[3] ^ full]
        else:
            b = k[4:8]
        rk = a[:]
        for i in range(pairs):
            a = a[:3] + [a[3] ^ (2 * i + 1)]
            a = self.f(a)
            b = b[:3] + [b[3] ^ (2 * i + 2)]
            b = self.f(b)
            ba = [x ^ y for x, y in zip(b, a)]
            rk += b + ba
            a, b = b, ba
        return rk, pairs

    def encrypt(self, key, block):
        rk, pairs = self.schedule(key)
        w = [self.word_of(block[4 * i:4 * i + 4]) ^ rk[i] for i in range(4)]
        for i in range(pairs):
            w = [self.col(w[j]) ^ rk[8 * i + 4 + j] for j in range(4)]
            w = [v ^ rk[8 * i + 8 + j] for j, v in enumerate(self.mix([self.sub(v) for v in w]))]
        return b"".join(bytes(self.bytes_of(v)) for v in w)

    def decrypt(self, key, block):
        rk, pairs = self.schedule(key)
        dk = rk[:]
        for i in range(pairs):
            for j in range(4):
                dk[8 * i + 4 + j] = self.minv_word(rk[8 * i + 4 + j])
        w = [self.word_of(block[4 * i:4 * i + 4]) for i in range(4)]
        for i in reversed(range(pairs)):
            y = self.mix([w[j] ^ dk[8 * i + 8 + j] for j in range(4)])
            w = [self.inv_sub(self.inv_col(y[j]) ^ dk[8 * i + 4 + j]) for j in range(4)]
        return b"".join(bytes(self.bytes_of(v ^ dk[j])) for j, v in enumerate(w))


def constants():
    p = find_polynomial()
    s, c = find_sbox(p)
    m = find_matrix(p)
    minv = invert(m, p)
    product = [[Mkv128.xor_all(gf_mul(m[r][k], minv[k][c2], p) for k in range(4))
                for c2 in range(4)] for r in range(4)]
    assert product == [[int(r == c2) for c2 in range(4)] for r in range(4)]
    assert is_mds(minv, p)
    return p, s, c, m, minv


PLAINTEXT = bytes.fromhex("00112233445566778899aabbccddeeff")


def emit_header(p, s, c, m, minv):
    out = []
    out.append("// Constants of the MKV128 block cipher, generated by tools/gen_mkv128.py,")
    out.append("// which records how they were chosen; do not edit. Changing any of them")
    out.append("// makes every container enciphered with MKV128 unreadable.")
    out.append("#pragma once")
    out.append("#ifndef VYN_INTERNAL_CRYPTO")
    out.append('#error "this header is internal to vyn_crypto"')
    out.append("#endif")
    out.append("")
    out.append("#include <cstdint>")
    out.append("")
    terms = ["x^%d" % i if i > 1 else ("x" if i == 1 else "1") for i in range(8, -1, -1) if p >> i & 1]
    out.append("// GF(2^8) modulo %s (bit i holds the coefficient of x^i)." % " + ".join(terms))
    out.append("constexpr unsigned kMkv128Polynomial = 0x%03X;" % p)
    out.append("")
    out.append("// S(x) = L(x^-1) xor 0x%02X; differential uniformity %d, nonlinearity %d."
               % (c, differential_uniformity(s), nonlinearity(s)))
    out.append("constexpr uint8_t kMkv128SBox[256] = {")
    for i in range(0, 256, 16):
        out.append("    " + ", ".join("0x%02x" % v for v in s[i:i + 16]) + ",")
    out.append("};")
    out.append("")
    out.append("// The MDS matrix M and its inverse, rows first.")
    for name, mat in (("kMkv128Matrix", m), ("kMkv128InverseMatrix", minv)):
        out.append("constexpr uint8_t %s[4][4] = {" % name)
        for row in mat:
            out.append("    {" + ", ".join("0x%02x" % v for v in row) + "},")
        out.append("};")
    return "\n".join(out) + "\n"


def emit_kat(cipher):
    out = ["# MKV128 known answers, generated by tools/gen_mkv128.py; frozen.", "", "[ENCRYPT]", ""]
    for count, length in enumerate((16, 24, 32)):
        key = bytes(range(length))
        ct = cipher.encrypt(key, PLAINTEXT)
        assert cipher.decrypt(key, ct) == PLAINTEXT
        out += ["COUNT = %d" % count, "KEY = " + key.hex(), "PLAINTEXT = " + PLAINTEXT.hex(),
                "CIPHERTEXT = " + ct.hex(), ""]
    return "\n".join(out)


def main():
    p, s, c, m, minv = constants()
    cipher = Mkv128(p, s, m, minv)
    if len(sys.argv) == 1:
        sys.stdout.write(emit_header(p, s, c, m, minv))
    elif sys.argv[1:] == ["--kat"]:
        sys.stdout.write(emit_kat(cipher))
    elif len(sys.argv) >= 4 and len(sys.argv) % 2 == 0 and sys.argv[1] == "--encrypt":
        for key, block in zip(sys.argv[2::2], sys.argv[3::2]):
            print(cipher.encrypt(bytes.fromhex(key), bytes.fromhex(block)).hex())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
