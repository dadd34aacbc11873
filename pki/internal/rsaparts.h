// Hands out the eight integers of an RSA private key as counted strings.
#pragma once
#ifndef VYN_INTERNAL_PKI
#error "this header is internal to vyn_pki"
#endif

#include "asn1/pkcspdus.h"
#include "pki/internal/pkiutil.h"

// Copies (without leading zeros) of every integer whose out is not null, in
// RFC 8017 order. On no memory every copy made is wiped and freed, no out is
// written and the answer is E_OUTOFMEMORY.
inline HRESULT PkiCopyRsaPrivateParts(const CP1RSAPrivateKey& key, CountedString* const outs[8]) {
    const ByteBuffer* parts[8] = {&key.modulus,   &key.publicExponent, &key.privateExponent,
                                  &key.prime1,    &key.prime2,         &key.exponent1,
                                  &key.exponent2, &key.coefficient};
    CountedString copies[8] = {};
    for (int i = 0; i < 8; ++i) {
        if (!outs[i])
            continue;
        copies[i] = PkiIntegerCopy(*parts[i]);
        if (!copies[i]) {
            for (int j = 0; j < i; ++j)
                PkiWipeCounted(copies[j]);
            return E_OUTOFMEMORY;
        }
    }
    for (int i = 0; i < 8; ++i)
        if (outs[i])
            *outs[i] = copies[i];
    return S_OK;
}
