// The ASN.1 codec context: the one place where the system meets the ASN.1
// runtime. Every object that decodes or encodes ASN.1 owns one AsnContext,
// opens it on first use with its own registry table, hands it to every PDU
// object it drives and closes it when it is destroyed. Runtime errors become
// statuses of facility 0x078: 0x80780000 | (|n| & 0xFFFF).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/types.h"

struct AsnSpec;
struct AsnRtWorld;
struct PduRegistryRow;

// The runtime's encoded OID: the content octets of a DER OID, without tag and length.
struct AsnEncodedOid {
    uint16_t length;
    uint8_t* value;
};

// An ASN.1 UTCTime or GeneralizedTime as the runtime gives and takes it. A
// UTCTime keeps its two-digit year; mindiff is the offset from UTC in minutes,
// read only when utc is 0.
struct AsnTime {
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t millisec;
    int16_t mindiff;
    uint8_t utc;
};

// How PDU numbers and encodings travel; also every open-type field of a runtime value.
struct AsnOpenType {
    int32_t pdu;      // PDU number of the encoded type; 0: the PDU object's own number
    uint64_t length;  // length of the encoding
    uint8_t* encoded; // the encoding
    void* decoded;    // the decoded runtime value, or null
};

// An encoding handed to a PDU object without a PDU number.
struct AsnBuffer {
    uint32_t length;
    uint8_t* data;
};

struct AsnContext {
    uint32_t opened;      // 1 between a successful open and the close
    AsnRtWorld* world;    // the runtime's working state; null while closed
    PduRegistryRow* rows; // the owner's registry table, not owned
};

// The status of a runtime error number (of either sign); 0 gives S_OK.
HRESULT AsnStatusFromError(int error);

// The compiled type list of the system's ASN.1 types, addressed by PDU number.
const AsnSpec* VynAsnSpecification();

void InitAsnContext(AsnContext* ctx);
// Every caller passes VynAsnSpecification() and option bits 0.
HRESULT OpenAsnContext(AsnContext* ctx, const AsnSpec* spec, PduRegistryRow* rows,
                       uint32_t options);
void CloseAsnContext(AsnContext* ctx);
// The owner's destructor check: a context that still holds a world is reported
// as a failed runtime check while the runtime-check switch is on.
void AssertAsnContextClosed(const AsnContext* ctx);

HRESULT DecodeAsnPdu(AsnContext* ctx, AsnOpenType* record);
HRESULT EncodeAsnPdu(AsnContext* ctx, const void* value, AsnOpenType* record);
void FreeAsnPdu(AsnContext* ctx, int32_t pdu, void* value);
void FreeAsnEncoding(AsnContext* ctx, void* encoding);

// Decodes (pdu, buffer) straight into *value; a failure leaves *value untouched.
HRESULT DecodeAsnBuffer(AsnContext* ctx, int32_t pdu, const AsnBuffer* buffer, void** value);
// Encodes with the world given directly into {length, data}, which is cleared first.
HRESULT EncodeAsnWithWorld(AsnRtWorld* world, int32_t pdu, const void* value, AsnBuffer* out);

// RAII holder for a context that an owner opens lazily: closes on destruction,
// then checks the context is closed.
class AsnContextHolder {
public:
    AsnContextHolder() { InitAsnContext(&ctx_); }
    ~AsnContextHolder() {
        CloseAsnContext(&ctx_);
        AssertAsnContextClosed(&ctx_);
    }
    AsnContextHolder(const AsnContextHolder&) = delete;
    AsnContextHolder& operator=(const AsnContextHolder&) = delete;
    AsnContext* get() { return &ctx_; }

private:
    AsnContext ctx_;
};
