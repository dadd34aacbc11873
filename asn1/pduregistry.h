// The PDU registry: tables that map the OID of a value whose type is named by
// an OID next to it (extension values, name attributes, PKCS#9 attributes,
// PKCS#7 contents, PKCS#12 bags, algorithm parameters), or a number standing
// for it, to the PDU number of the value's type, an application type saying
// what the value means, and the factory of the PDU object that holds it.
// Each service brings its own table and hands it to its codec context; every
// lookup searches the table of the context it is given.
#pragma once

#include <cstdint>

#include "asn1/asncontext.h"
#include "runtime/types.h"

class CVQOut;
class iVQPdu;
struct OidValue;

// (trace output, application type, &object): creates the PDU object of a row.
typedef HRESULT (*PduFactory)(CVQOut* out, int32_t apptype, iVQPdu** object);

struct PduRegistryRow {
    const char* text;   // dotted OID converted at open; "" when oid is given; null ends the table
    AsnEncodedOid* oid; // compared by the lookups; a text row's exists while a context is open
    uint32_t owned;     // 1 while oid is a conversion made by OpenAsnContext
    int32_t pdu;        // PDU number of the value's type
    int32_t apptype;    // application type of the value; 0 for none
    PduFactory factory; // null: no object is implemented for the row
};

// The tables of the services. A row's factory is set by the module that
// implements its PDU class; a row without one answers "No implemented object".
extern PduRegistryRow g_certificatePduTable[];
extern PduRegistryRow g_crlPduTable[];
extern PduRegistryRow g_pkcs12PduTable[];
extern PduRegistryRow g_pkcs7PduTable[];
extern PduRegistryRow g_emptyPduTable[]; // RSA-key and PKCS#8 services

HRESULT CreatePduByOid(AsnContext* ctx, const OidValue* oid, CVQOut* out, iVQPdu** object,
                       int32_t* apptype);
HRESULT CreatePduByAppType(AsnContext* ctx, int32_t apptype, CVQOut* out, iVQPdu** object);
HRESULT CreatePduByNumber(AsnContext* ctx, int32_t pdu, CVQOut* out, iVQPdu** object,
                          int32_t* apptype);
PduRegistryRow* FindRowByOid(AsnContext* ctx, const OidValue* oid);
int32_t AppTypeOfOid(AsnContext* ctx, const OidValue* oid);
int32_t AppTypeOfPdu(AsnContext* ctx, int32_t pdu);
PduRegistryRow* FindRowByPdu(AsnContext* ctx, int32_t pdu);
PduRegistryRow* FindRowByAppType(AsnContext* ctx, int32_t apptype);
