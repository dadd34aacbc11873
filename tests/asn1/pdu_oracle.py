#!/usr/bin/python3
# Outside references for the PDU classes' tests.
#   pdu_oracle.py build DIR   python3-cryptography's builders write DIR/pycert.der (every
#                             certificate extension, critical and not) and DIR/pycrl.der
#                             (issuing distribution point, entry reasons and certificate issuers)
#   pdu_oracle.py read FILE   asn1crypto's reading of every extension of a DER certificate or
#                             CRL, one line each: EXT <oid> <critical> <members as the classes
#                             hold them>
#   pdu_oracle.py key FILE    asn1crypto's reading of a DER RSAPrivateKey, RSAPublicKey,
#                             PrivateKeyInfo or EncryptedPrivateKeyInfo, INTEGERs as their
#                             content octets
#   pdu_oracle.py strings     reads "<hex DER>" lines of directory strings from stdin and
#                             prints asn1crypto's text of each as hex code points
import datetime
import sys

from asn1crypto import core
from asn1crypto import crl as acrl
from asn1crypto import x509 as ax

REASONS = {
    "unspecified": 0, "key_compromise": 1, "ca_compromise": 2, "affiliation_changed": 3,
    "superseded": 4, "cessation_of_operation": 5, "certificate_hold": 6, "remove_from_crl": 8,
    "privilege_withdrawn": 9, "aa_compromise": 10,
}
KU = ["digital_signature", "non_repudiation", "key_encipherment", "data_encipherment",
      "key_agreement", "key_cert_sign", "crl_sign", "encipher_only", "decipher_only"]


def members(oid, value):
    if oid == "2.5.29.19":
        v = ax.BasicConstraints.load(value)
        return "BC %d %d" % (1 if v["ca"].native else 0, v["path_len_constraint"].native or 0)
    if oid == "2.5.29.15":
        flags = ax.KeyUsage.load(value).native
        return "KU " + "".join("1" if name in flags else "0" for name in KU)
    if oid == "2.5.29.35":
        kid = ax.AuthorityKeyIdentifier.load(value)["key_identifier"].native
        return "AKI %d %s" % (0 if kid is None else 1, "-" if kid is None else kid.hex())
    if oid == "2.5.29.14":
        return "SKI " + core.OctetString.load(value).native.hex()
    if oid == "2.5.29.37":
        return "EKU " + ",".join(p.dotted for p in ax.ExtKeyUsageSyntax.load(value))
    if oid == "2.5.29.28":
        return "IDP %d" % (1 if acrl.IssuingDistributionPoint.load(value)["indirect_crl"].native else 0)
    if oid == "2.5.29.21":
        return "REASON %d" % (650 + REASONS[acrl.CRLReason.load(value).native])
    if oid == "2.5.29.29":
        # The first name's Name, without the [4] that wraps it.
        first = ax.GeneralNames.load(value)[0]
        return "CI " + ax.Name.load(first.chosen.contents if first.chosen.explicit is None
                                    else first.chosen.untag().dump()).dump().hex()
    # Checked to decode, nothing more.
    known = {"2.5.29.30": ax.NameConstraints, "2.5.29.32": ax.CertificatePolicies,
             "2.5.29.36": ax.PolicyConstraints, "2.5.29.33": ax.PolicyMappings,
             "2.5.29.54": core.Integer}
    if oid in known:
        known[oid].load(value).native
    return "PRESENT"


def read(path):
    data = open(path, "rb").read()
    lists = []
    try:
        cert = ax.Certificate.load(data)
        cert.native
        lists.append(cert["tbs_certificate"]["extensions"])
    except Exception:
        crl = acrl.CertificateList.load(data)
        tbs = crl["tbs_cert_list"]
        # In encoding order: the entries come before the CRL's own extensions.
        for entry in tbs["revoked_certificates"]:
            lists.append(entry["crl_entry_extensions"])
        lists.append(tbs["crl_extensions"])
    for exts in lists:
        for ext in exts:
            oid = ext["extn_id"].dotted
            print("EXT %s %d %s" % (oid, 1 if ext["critical"].native else 0,
                                    members(oid, ext["extn_value"].contents)))


def build(directory):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Vyn Test CA"),
                      x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Öko Prüfstelle")])
    other = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Second Issuer")])
    now = datetime.datetime(2025, 1, 1)
    ski = x509.SubjectKeyIdentifier.from_public_key(key.public_key())
    b = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
         .public_key(key.public_key()).serial_number(4711)
         .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650)))
    exts = [
        (x509.BasicConstraints(ca=True, path_length=3), True),
        (x509.KeyUsage(True, False, True, False, True, True, True, False, True), True),
        (ski, False),
        (x509.AuthorityKeyIdentifier(ski.digest, [x509.DirectoryName(name)], 4711), False),
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CLIENT_AUTH,
                                ExtendedKeyUsageOID.EMAIL_PROTECTION]), False),
        (x509.NameConstraints(permitted_subtrees=[x509.DNSName("example.com"),
                                                  x509.DirectoryName(other)],
                              excluded_subtrees=[x509.IPAddress(
                                  __import__("ipaddress").ip_network("10.0.0.0/8"))]), True),
        (x509.CertificatePolicies([x509.PolicyInformation(
            x509.ObjectIdentifier("1.3.6.1.4.1.99999.1"),
            ["https://example.com/cps", x509.UserNotice(
                x509.NoticeReference("Vyn", [1, 2]), "Nur für Tests")])]), False),
        (x509.PolicyConstraints(require_explicit_policy=0, inhibit_policy_mapping=1), True),
        (x509.InhibitAnyPolicy(2), True),
        # PolicyMappings has no builder class: its DER, two mappings.
        (x509.UnrecognizedExtension(x509.ObjectIdentifier("2.5.29.33"), bytes.fromhex(
            "3016300a06032a0304060329010230080603290101060155")), False),
    ]
    for ext, critical in exts:
        b = b.add_extension(ext, critical)
    cert = b.sign(key, hashes.SHA256())
    open(directory + "/pycert.der", "wb").write(cert.public_bytes(serialization.Encoding.DER))

    cb = (x509.CertificateRevocationListBuilder().issuer_name(name)
          .last_update(now).next_update(now + datetime.timedelta(days=30))
          .add_extension(x509.IssuingDistributionPoint(
              full_name=[x509.UniformResourceIdentifier("http://example.com/crl")],
              relative_name=None, only_contains_user_certs=False, only_contains_ca_certs=False,
              only_some_reasons=None, indirect_crl=True, only_contains_attribute_certs=False),
              True))
    reasons = [x509.ReasonFlags.key_compromise, x509.ReasonFlags.remove_from_crl,
               x509.ReasonFlags.aa_compromise, x509.ReasonFlags.unspecified]
    for serial, reason in enumerate(reasons, 1):
        rb = (x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(now)
              .add_extension(x509.CRLReason(reason), serial % 2 == 0))
        if serial == 1:
            rb = rb.add_extension(x509.CertificateIssuer(
                [x509.DirectoryName(other), x509.DirectoryName(name)]), True)
        cb = cb.add_revoked_certificate(rb.build())
    crl = cb.sign(key, hashes.SHA256())
    open(directory + "/pycrl.der", "wb").write(crl.public_bytes(serialization.Encoding.DER))


def strings():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        value = core.Asn1Value.load(bytes.fromhex(line))
        # The DirectoryString reading (its teletexString is read as ISO-8859-1 / Windows-1252).
        if value.tag in (19, 20, 28, 12, 30, 22) and value.class_ == 0:
            text = ax.DirectoryString.load(bytes.fromhex(line)).native
        else:
            text = None
        print("-" if text is None else " ".join("%X" % ord(c) for c in text) or "EMPTY")


def integer(value):
    return value.to_bytes(value.bit_length() // 8 + 1, "big", signed=True).hex()


def rsa_line(key):
    names = ["modulus", "public_exponent", "private_exponent", "prime1", "prime2", "exponent1",
             "exponent2", "coefficient"]
    version = int.from_bytes(key["version"].contents, "big")
    return "RSA %d %s" % (version + 1, " ".join(integer(key[n].native) for n in names))


def key(path):
    from asn1crypto import keys
    data = open(path, "rb").read()
    outer = core.Sequence.load(data)
    first = outer[0]
    if isinstance(first, core.Sequence) or first.tag == 16:
        info = keys.EncryptedPrivateKeyInfo.load(data)
        alg = info["encryption_algorithm"]
        params = alg["parameters"]
        print("EP8 %s %s %d %s" % (alg["algorithm"].dotted, params["salt"].native.hex(),
                                   params["iterations"].native,
                                   info["encrypted_data"].native.hex()))
    elif len(outer) == 2:
        pub = keys.RSAPublicKey.load(data)
        print("PUB %s %s" % (integer(pub["modulus"].native), integer(pub["public_exponent"].native)))
    elif len(outer) >= 9:
        print(rsa_line(keys.RSAPrivateKey.load(data)))
    else:
        info = keys.PrivateKeyInfo.load(data)
        oid = info["private_key_algorithm"]["algorithm"].dotted
        octets = info["private_key"].contents
        if oid == "1.2.840.113549.1.1.1":
            print("P8 %d %s %s" % (info["version"].native + 1, oid,
                                   rsa_line(keys.RSAPrivateKey.load(octets))))
        else:
            print("P8 %d %s OCTETS %s" % (info["version"].native + 1, oid, octets.hex()))


def main():
    if sys.argv[1] == "build":
        build(sys.argv[2])
    elif sys.argv[1] == "key":
        key(sys.argv[2])
    elif sys.argv[1] == "read":
        read(sys.argv[2])
    else:
        strings()


main()
