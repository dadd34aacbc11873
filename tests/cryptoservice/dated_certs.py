#!/usr/bin/python3
"""Writes one RSA key and two certificates of it into DIR, for key-file
tests that need validity periods openssl's req cannot give:

  key.pem      the private key (PKCS #8, unencrypted)
  expired.pem  valid from 100 days ago to 50 days ago (past the general
               grace of 30 days, within the one for private keys)
  valid.pem    valid from yesterday for 30 days

Each certificate is self-signed, an end entity for key encipherment.

usage: dated_certs.py DIR
"""
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID


def certificate(key, name, not_before, not_after):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=True,
                data_encipherment=False, key_agreement=False, key_cert_sign=False,
                crl_sign=False, encipher_only=False, decipher_only=False),
            critical=True)
    )
    return builder.sign(key, hashes.SHA256())


def main():
    directory = sys.argv[1]
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    with open(os.path.join(directory, "key.pem"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    certs = {
        "expired.pem": certificate(key, "Expired Alice", now - 100 * day, now - 50 * day),
        "valid.pem": certificate(key, "Valid Alice", now - day, now + 30 * day),
    }
    for name, cert in certs.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))


if __name__ == "__main__":
    main()
