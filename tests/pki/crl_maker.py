#!/usr/bin/python3
"""Makes the CRLs the CRL object is checked against, with python3-cryptography.

Usage: crl_maker.py DIR. Writes into DIR:
  direct.der    a v2 CRL of "CRL Test CA": reasons, invalidity dates, an
                entry extension of an unknown OID, a duplicate serial, a serial
                encoded with a leading zero byte, authority key id and CRL number
  indirect.der  an indirect CRL whose entries switch between two issuers by
                certificateIssuer entry extensions
  empty.der     a CRL of an issuer named only by country and locality, no entries
  gencrl.der    300 entries from `openssl ca -gencrl` over a hand-written
                index: every reason code, invalidity dates, AKI and CRL number
  facts.txt     in hex, one per line: the DER of the two issuer names, then
                the signed part and the signature of direct.der, then the
                DER of the issuer of gencrl.der
"""
import datetime
import os
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID, ObjectIdentifier

out = sys.argv[1]
key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
ca = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "CRL Test CA"),
                x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Vyn Tests")])
other = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Other CA")])
plain = x509.Name([x509.NameAttribute(NameOID.COUNTRY_NAME, "DE"),
                   x509.NameAttribute(NameOID.LOCALITY_NAME, "Berlin")])
now = datetime.datetime(2026, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)


def entry(serial, reason=None, invalid=None, issuer=None, unknown=False):
    b = x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(now)
    if reason is not None:
        b = b.add_extension(x509.CRLReason(reason), critical=False)
    if invalid is not None:
        b = b.add_extension(x509.InvalidityDate(invalid.replace(tzinfo=None)), critical=False)
    if issuer is not None:
        b = b.add_extension(x509.CertificateIssuer([x509.DirectoryName(issuer)]), critical=True)
    if unknown:
        b = b.add_extension(x509.UnrecognizedExtension(ObjectIdentifier("1.3.6.1.4.1.99999.1"),
                                                       b"\x05\x00"), critical=False)
    return b.build()


def crl(issuer, entries, extensions=()):
    b = (x509.CertificateRevocationListBuilder().issuer_name(issuer)
         .last_update(now).next_update(now + datetime.timedelta(days=30)))
    for e in entries:
        b = b.add_revoked_certificate(e)
    for ext, critical in extensions:
        b = b.add_extension(ext, critical=critical)
    return b.sign(key, hashes.SHA256()).public_bytes(
        __import__("cryptography.hazmat.primitives.serialization",
                   fromlist=["Encoding"]).Encoding.DER)


R = x509.ReasonFlags
direct = crl(ca, [
    entry(1, R.key_compromise, now - datetime.timedelta(days=3)),
    entry(0x0102, R.superseded),
    entry(0x80, R.cessation_of_operation),  # encoded 00 80
    entry(0x1234567890ABCDEF, unknown=True),
    entry(1, R.ca_compromise),  # the same serial again
], [(x509.AuthorityKeyIdentifier.from_issuer_public_key(key.public_key()), False),
    (x509.CRLNumber(7), False)])
idp = x509.IssuingDistributionPoint(
    full_name=None, relative_name=None, only_contains_user_certs=False,
    only_contains_ca_certs=False, only_some_reasons=None, indirect_crl=True,
    only_contains_attribute_certs=False)
indirect = crl(ca, [
    entry(5),                   # the CRL's issuer
    entry(6, issuer=other),     # from here on: Other CA
    entry(7),                   # still Other CA
    entry(8, issuer=ca),        # back to the CRL's issuer
    entry(9),
], [(idp, True)])
empty = crl(plain, [])

for name, data in (("direct.der", direct), ("indirect.der", indirect), ("empty.der", empty)):
    with open(f"{out}/{name}", "wb") as f:
        f.write(data)
ca_dir = f"{out}/ca"
os.mkdir(ca_dir)
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
                f"{ca_dir}/ca.key", "-out", f"{ca_dir}/ca.pem", "-subj",
                "/CN=Gencrl CA/O=Vyn Tests", "-days", "30"], check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
reasons = ["keyCompromise", "CACompromise", "affiliationChanged", "superseded",
           "cessationOfOperation", "certificateHold", "unspecified"]
with open(f"{ca_dir}/index.txt", "w") as f:
    for i in range(1, 301):
        # Every fifth entry: key compromise with an invalidity date.
        when = "keyTime,20241201000000Z" if i % 5 == 0 else reasons[i % len(reasons)]
        f.write(f"R\t301231000000Z\t250101000000Z,{when}\t{i:04X}\tunknown\t/CN=leaf{i}\n")
with open(f"{ca_dir}/crlnumber", "w") as f:
    f.write("01\n")
with open(f"{ca_dir}/ca.cnf", "w") as f:
    f.write(f"""[ca]
default_ca=CA_default
[CA_default]
database={ca_dir}/index.txt
certificate={ca_dir}/ca.pem
private_key={ca_dir}/ca.key
default_md=sha256
default_crl_days=30
crlnumber={ca_dir}/crlnumber
crl_extensions=crl_ext
[crl_ext]
authorityKeyIdentifier=keyid:always
""")
subprocess.run(["openssl", "ca", "-config", f"{ca_dir}/ca.cnf", "-gencrl", "-out",
                f"{ca_dir}/ca.crl"], check=True, stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL)
subprocess.run(["openssl", "crl", "-in", f"{ca_dir}/ca.crl", "-outform", "DER", "-out",
                f"{out}/gencrl.der"], check=True)
with open(f"{ca_dir}/ca.pem", "rb") as f:
    gencrl_issuer = x509.load_pem_x509_certificate(f.read()).subject.public_bytes()

loaded = x509.load_der_x509_crl(direct)
with open(f"{out}/facts.txt", "w") as f:
    for data in (ca.public_bytes(), other.public_bytes(), loaded.tbs_certlist_bytes,
                 loaded.signature, gencrl_issuer):
        f.write(data.hex() + "\n")
