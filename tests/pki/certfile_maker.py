#!/usr/bin/python3
"""Makes the certificate files the blob detector and file reader are checked
against: python3-cryptography issues RSA certificates with chosen validity
periods, openssl packs them as PEM, .p7b and .p12 files.

Usage: certfile_maker.py DIR. Writes into DIR:
  valid.der / valid.pem     valid now, keyEncipherment
  expired10.der, expired40.der, future.der   expired 10 and 40 days ago,
                            valid only from 10 days on
  signonly.der              digitalSignature only (fails the encryption check)
  bundle.p7b (DER), bundle.pem.p7b (PEM)   valid + expired40 + signonly
  bundle.pem                the same three PEM certificates one after the other
  signonly.p7b              signonly alone
  key.p12, key.p12.b64      a PKCS#12 file, DER and Base64
  noise.txt                 text that is mostly not Base64
  list.crl                  a DER CRL of the "valid" subject listing one serial
"""
import datetime
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

out = sys.argv[1]
key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
now = datetime.datetime.now(datetime.timezone.utc)
day = datetime.timedelta(days=1)


def cert(name, not_before, not_after, encipher=True):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    usage = x509.KeyUsage(digital_signature=not encipher, content_commitment=False,
                          key_encipherment=encipher, data_encipherment=False,
                          key_agreement=False, key_cert_sign=False, crl_sign=False,
                          encipher_only=False, decipher_only=False)
    c = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(not_before).not_valid_after(not_after)
         .add_extension(usage, critical=True)
         .sign(key, hashes.SHA256()))
    der = c.public_bytes(serialization.Encoding.DER)
    with open(f"{out}/{name}.der", "wb") as f:
        f.write(der)
    with open(f"{out}/{name}.pem", "wb") as f:
        f.write(c.public_bytes(serialization.Encoding.PEM))
    return f"{out}/{name}.pem"


valid = cert("valid", now - 30 * day, now + 300 * day)
cert("expired10", now - 400 * day, now - 10 * day)
expired40 = cert("expired40", now - 400 * day, now - 40 * day)
cert("future", now + 10 * day, now + 400 * day)
signonly = cert("signonly", now - 30 * day, now + 300 * day, encipher=False)
with open(f"{out}/key.pem", "wb") as f:
    f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()))


def run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL)


for name, files, form in (("bundle.p7b", [valid, expired40, signonly], "DER"),
                          ("bundle.pem.p7b", [valid, expired40, signonly], "PEM"),
                          ("signonly.p7b", [signonly], "DER")):
    args = ["crl2pkcs7", "-nocrl", "-outform", form, "-out", f"{out}/{name}"]
    for path in files:
        args += ["-certfile", path]
    run(*args)
with open(f"{out}/bundle.pem", "wb") as bundle:
    for path in (valid, expired40, signonly):
        with open(path, "rb") as one:
            bundle.write(one.read())
run("pkcs12", "-export", "-in", valid, "-inkey", f"{out}/key.pem", "-passout", "pass:secret",
    "-out", f"{out}/key.p12")
run("base64", "-in", f"{out}/key.p12", "-out", f"{out}/key.p12.b64")
with open(f"{out}/noise.txt", "w") as f:
    f.write("MIIB" + "#!*%&" * 40 + "\n")
crl = (x509.CertificateRevocationListBuilder()
       .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "valid")]))
       .last_update(now - day).next_update(now + 30 * day)
       .add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(42)
                                .revocation_date(now - day).build())
       .sign(key, hashes.SHA256()))
with open(f"{out}/list.crl", "wb") as f:
    f.write(crl.public_bytes(serialization.Encoding.DER))
