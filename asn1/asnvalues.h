// The value types of the PDU objects: an owned byte buffer, an OID carrying
// its content octets and dotted text, and a time carrying both a FILETIME and
// its broken-down UTC date; and the mapping of ASN.1 UTCTime and
// GeneralizedTime to and from them.
#pragma once

#include <cstdint>

#include "asn1/asncontext.h"
#include "runtime/system.h"
#include "runtime/types.h"

struct ByteBuffer {
    uint8_t* data; // owned; null when empty
    uint64_t length;
};

struct OidValue {
    uint8_t* bytes; // owned content octets, as in DER without tag and length
    uint64_t length;
    WCHAR* dotted; // owned dotted decimal text, such as 2.5.29.19
};

struct TimeValue {
    uint64_t time; // FILETIME: 100-ns units since 1 January 1601, UTC
    DateTime date; // the same instant, in UTC
};

void InitByteBuffer(ByteBuffer* buf);
// A copy of size bytes replaces the contents; size 0 or a null source empties.
HRESULT SetByteBuffer(ByteBuffer* buf, const void* source, uint64_t size);
HRESULT CopyByteBuffer(ByteBuffer* buf, const ByteBuffer* other);
void ClearByteBuffer(ByteBuffer* buf);
void FreeByteBufferData(ByteBuffer* buf); // destructors only: frees without emptying

void InitOidValue(OidValue* oid);
void ClearOidValue(OidValue* oid);
void FreeOidValueData(OidValue* oid); // destructors only
// Each copies the content octets, then makes the dotted text with MakeOidText,
// whose status is the result. Callers clear the value before setting it again.
HRESULT SetOidValueFromBytes(OidValue* oid, AsnContext* ctx, const uint8_t* bytes, uint64_t length);
HRESULT CopyOidValue(OidValue* oid, AsnContext* ctx, const OidValue* other);
HRESULT SetOidValueFromEncodedOid(OidValue* oid, AsnContext* ctx, const AsnEncodedOid* encoded);
HRESULT MakeOidText(OidValue* oid, AsnContext* ctx);
int OidEquals(const OidValue* oid, const AsnEncodedOid* encoded);
int EncodedOidEquals(const AsnEncodedOid* a, const AsnEncodedOid* b);

void InitTimeValue(TimeValue* time);
void FreeTimeValue(TimeValue* time);
HRESULT TimeFromUtcTime(TimeValue* time, const AsnTime* asnTime);
HRESULT TimeFromGeneralTime(TimeValue* time, const AsnTime* asnTime);
HRESULT TimeFromFileTime(TimeValue* time, uint64_t fileTime);
// useUtcTime 1: write a UTCTime (years 1950 to 2049, two-digit year); else a
// GeneralizedTime with its four-digit year. Always UTC, without milliseconds.
HRESULT TimeToAsnTime(const TimeValue* time, AsnTime* asnTime, int* useUtcTime);
