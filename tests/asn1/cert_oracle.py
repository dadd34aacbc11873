#!/usr/bin/python3
"""Reference reading and making of X.509 certificates for the certificate tests.

read PATH   one line per PEM certificate of PATH, fields separated by tabs, as
            asn1crypto reads them (the raw slices of the input are kept as
            they stood)
build DIR   writes leaf certificates made by python3-cryptography into DIR
cases DIR   writes the small certificates of the certificate object's rules
"""
import binascii
import warnings
import calendar
import datetime
import sys

from asn1crypto import pem, x509 as ax509


warnings.simplefilter("ignore")


def hexs(b):
    return binascii.hexlify(b).decode()


def uhex(text):
    return hexs(text.encode("utf-8"))


# The attribute types the system reads as text; others it keeps undecoded.
KNOWN = {"2.5.4.%d" % n for n in (41, 4, 42, 43, 44, 3, 7, 8, 10, 11, 12, 46, 6, 5, 65)} | {
    "0.9.2342.19200300.100.1.25", "1.2.840.113549.1.9.1"}


def attributes(name):
    parts = []
    for rdn in name.chosen:
        for atv in rdn:
            oid = atv["type"].dotted
            value = atv["value"]
            if oid not in KNOWN:
                parts.append(oid + "=?")
                continue
            try:
                native = value.native
                if not isinstance(native, str):
                    native = None
            except Exception:
                native = None
            parts.append(oid + "=" + (uhex(native) if native is not None else "?"))
    return ",".join(parts) or "-"


def epoch(t):
    return str(calendar.timegm(t.native.utctimetuple()))


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    for _, _, der in pem.unarmor(data, multiple=True):
        cert = ax509.Certificate.load(der)
        tbs = cert["tbs_certificate"]
        spki = tbs["subject_public_key_info"]
        modulus = exponent = "-"
        if spki["algorithm"]["algorithm"].dotted == "1.2.840.113549.1.1.1":
            key = spki["public_key"].parsed
            modulus = "%x" % key["modulus"].native
            exponent = "%x" % key["public_exponent"].native
        extensions = []
        for ext in tbs["extensions"] if tbs["extensions"].native is not None else []:
            extensions.append("%s:%d" % (ext["extn_id"].dotted, 1 if ext["critical"].native else 0))
        fields = [
            str(tbs["version"].native[1:]),
            hexs(tbs["serial_number"].contents),
            cert["signature_algorithm"]["algorithm"].dotted,
            hexs(cert["signature_value"].contents[1:]),
            hexs(tbs.dump()),
            hexs(tbs["issuer"].dump()),
            hexs(tbs["subject"].dump()),
            epoch(tbs["validity"]["not_before"]),
            epoch(tbs["validity"]["not_after"]),
            spki["algorithm"]["algorithm"].dotted,
            modulus,
            exponent,
            ",".join(extensions) or "-",
            attributes(tbs["subject"]),
            attributes(tbs["issuer"]),
        ]
        print("\t".join(fields))


def build(directory):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.name import _ASN1Type
    from cryptography.x509.oid import NameOID

    every = [
        (NameOID.COUNTRY_NAME, "DE", None),
        (NameOID.STATE_OR_PROVINCE_NAME, "Baden-W\u00fcrttemberg", None),
        (NameOID.LOCALITY_NAME, "Stuttgart", None),
        (NameOID.ORGANIZATION_NAME, "Vyn Test Org", None),
        (NameOID.ORGANIZATIONAL_UNIT_NAME, "Unit \u00e9", None),
        (NameOID.TITLE, "Tester", None),
        (NameOID.SURNAME, "Doe", None),
        (NameOID.GIVEN_NAME, "Jane", None),
        (x509.ObjectIdentifier("2.5.4.43"), "JD", None),
        (NameOID.GENERATION_QUALIFIER, "III", None),
        (x509.ObjectIdentifier("2.5.4.41"), "Jane the Name", None),
        (NameOID.DN_QUALIFIER, "qualifier-longer-than-two", _ASN1Type.PrintableString),
        (NameOID.SERIAL_NUMBER, "SN-1234567890", None),
        (NameOID.PSEUDONYM, "jd", None),
        (NameOID.DOMAIN_COMPONENT, "example", None),
        (NameOID.EMAIL_ADDRESS, "jane." + "x" * 150 + "@example.org", None),
        (NameOID.COMMON_NAME, "J\u00f6rg \u4e2d\u6587 BMP", _ASN1Type.BMPString),
        (x509.ObjectIdentifier("1.3.6.1.4.1.99999.1"), "private attribute", _ASN1Type.UTF8String),
    ]
    attrs = [x509.NameAttribute(oid, value, _type=t) if t else x509.NameAttribute(oid, value)
             for oid, value, t in every]
    subject = x509.Name(attrs)
    issuer = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Vyn Test CA \u00fc")])
    plans = [(1024, hashes.SHA1()), (2048, hashes.SHA256()), (3072, hashes.SHA384()),
             (4096, hashes.SHA512())]
    for index, (bits, digest) in enumerate(plans):
        key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
        serial = (0x7F << 152) | (index + 1)  # 20 octets
        builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
                   .public_key(key.public_key()).serial_number(serial)
                   .not_valid_before(datetime.datetime(2020, 1, 2, 3, 4, 5))
                   .not_valid_after(datetime.datetime(2049, 12, 31, 23, 59, 59))
                   .add_extension(x509.KeyUsage(True, False, True, False, False, False, False,
                                                False, False), critical=True)
                   .add_extension(x509.UnrecognizedExtension(
                       x509.ObjectIdentifier("1.3.6.1.4.1.99999.2"), b"\x04\x01\x00"),
                       critical=False))
        cert = builder.sign(key, digest)
        with open("%s/leaf%d.pem" % (directory, bits), "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))


def build_cases(directory):
    """Small certificates, each showing one rule of the certificate object."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID

    key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    ca = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Case CA")])

    def make(file, names, extensions=(), not_after=datetime.datetime(2049, 1, 1),
             digest=hashes.SHA256()):
        builder = (x509.CertificateBuilder()
                   .subject_name(x509.Name([x509.NameAttribute(o, v) for o, v in names]))
                   .issuer_name(ca).public_key(key.public_key()).serial_number(0x80)
                   .not_valid_before(datetime.datetime(2000, 1, 1)).not_valid_after(not_after))
        for extension, critical in extensions:
            builder = builder.add_extension(extension, critical=critical)
        cert = builder.sign(key, digest)
        with open("%s/%s.der" % (directory, file), "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.DER))

    usage = lambda **bits: x509.KeyUsage(**{**dict(
        digital_signature=False, content_commitment=False, key_encipherment=False,
        data_encipherment=False, key_agreement=False, key_cert_sign=False, crl_sign=False,
        encipher_only=False, decipher_only=False), **bits})
    unknown = x509.UnrecognizedExtension(x509.ObjectIdentifier("1.3.6.1.4.1.99999.3"), b"\x05\x00")
    O, OU = NameOID.ORGANIZATION_NAME, NameOID.ORGANIZATIONAL_UNIT_NAME
    make("unit_first", [(OU, "Unit"), (O, "Org")], [(usage(digital_signature=True), True)])
    make("org_first", [(O, "Org"), (OU, "Unit")])
    make("surname_given", [(NameOID.SURNAME, "Doe"), (NameOID.GIVEN_NAME, "Jane")])
    make("cn_last", [(NameOID.SURNAME, "Doe"), (NameOID.GIVEN_NAME, "Jane"),
                     (NameOID.COMMON_NAME, "Common")])
    make("authority", [(NameOID.COMMON_NAME, "Sub CA")],
         [(x509.BasicConstraints(ca=True, path_length=2), True),
          (usage(key_cert_sign=True, crl_sign=True, key_encipherment=True), True)])
    make("unknown_critical", [(NameOID.COMMON_NAME, "Odd")], [(unknown, True)])
    make("expired", [(NameOID.COMMON_NAME, "Old")], not_after=datetime.datetime(2001, 1, 1))
    for name, digest in (("sha1", hashes.SHA1()), ("sha384", hashes.SHA384()),
                         ("sha512", hashes.SHA512()), ("sha224", hashes.SHA224())):
        make("sig_" + name, [(NameOID.COMMON_NAME, name)], digest=digest)


def main():
    if sys.argv[1] == "read":
        read(sys.argv[2])
    elif sys.argv[1] == "build":
        build(sys.argv[2])
    elif sys.argv[1] == "cases":
        build_cases(sys.argv[2])
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
