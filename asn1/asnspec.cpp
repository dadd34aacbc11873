// The compiled specification: every ASN.1 type of the system by its PDU
// number. Each PDU type is one AsnType table (internal/asnruntime.h) and one
// entry here.
#include "asn1/asncontext.h"
#include "asn1/internal/asnruntime.h"

namespace {

const AsnSpec kVynAsnSpec = {nullptr, 0};

} // namespace

const AsnSpec* VynAsnSpecification() {
    return &kVynAsnSpec;
}
