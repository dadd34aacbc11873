// One X.690 tag-length-value header, as the runtime reads it.
#pragma once
#ifndef VYN_INTERNAL_ASN1
#error "this header is internal to vyn_asn1"
#endif

#include <cstddef>
#include <cstdint>

struct AsnTlv {
    const uint8_t* start; // the first octet of the tag
    uint32_t tag;         // class in the two top bits, number below
    bool constructed;
    bool indefinite; // BER indefinite length; totalLength includes the 00 00 marker
    const uint8_t* content;
    size_t contentLength;
    size_t totalLength; // header + contents (+ end-of-contents marker)
};

// Reads the TLV at p, never past end. depthLeft bounds the nesting that an
// indefinite length makes it walk. 0 or a runtime error number.
int AsnReadTlv(const uint8_t* p, const uint8_t* end, uint32_t depthLeft, AsnTlv* tlv);
