#!/usr/bin/python3
# Reference reading of a PEM certificate bundle with asn1crypto, one block per
# certificate: every TLV (offset, header length, content length, class,
# constructed, tag) and every OID in encoding order, then the fields that the
# certificate-shaped tables of the tests decode.
import sys

from asn1crypto import core, parser, pem, x509


def walk(data, start, end, depth, out):
    off = start
    while off < end:
        cls, method, tag, header, contents, trailer = parser.parse(data[off:end], strict=False)
        total = len(header) + len(contents) + len(trailer)
        out.append("TLV %d %d %d %d %d %d %d" % (off, depth, len(header), len(contents), cls, method, tag))
        if cls == 0 and tag == 6 and method == 0:
            out.append("OID " + core.ObjectIdentifier.load(header + contents).dotted)
        if method == 1:
            walk(data, off + len(header), off + len(header) + len(contents), depth + 1, out)
        off += total


def stamp(t):
    return t.native.strftime("%Y%m%d%H%M%S")


def main():
    with open(sys.argv[1], "rb") as f:
        bundle = f.read()
    index = 0
    for _, _, der in pem.unarmor(bundle, multiple=True):
        out = ["CERT %d %d" % (index, len(der))]
        walk(der, 0, len(der), 0, out)
        cert = x509.Certificate.load(der)
        tbs = cert["tbs_certificate"]
        out.append("SERIAL " + tbs["serial_number"].contents.hex())
        out.append("VERSION %d" % (int(tbs["version"].native[1:]) - 1))
        out.append("SIGALG " + cert["signature_algorithm"]["algorithm"].dotted)
        out.append("SPKIALG " + tbs["subject_public_key_info"]["algorithm"]["algorithm"].dotted)
        out.append("NB " + stamp(tbs["validity"]["not_before"]))
        out.append("NA " + stamp(tbs["validity"]["not_after"]))
        for rdn in tbs["subject"].chosen:
            for atv in rdn:
                out.append("SUBJ " + atv["type"].dotted)
        for ext in tbs["extensions"]:
            out.append("EXT %s %d" % (ext["extn_id"].dotted, 1 if ext["critical"].native else 0))
        print("\n".join(out))
        index += 1


main()
