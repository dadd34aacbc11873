// The codec context's life and statuses, the registry tables and lookups, the
// type names, and the byte, OID and time values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asn1/asncontext.h"
#include "asn1/asnvalues.h"
#include "asn1/internal/asnruntime.h"
#include "asn1/pduregistry.h"
#include "asn1/typenames.h"
#include "asn1/vqout.h"
#include "asn1/vqpdu.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/asn1/certmodel.h"

namespace {

// Keeps each message as one wide string in lines, so the exact text the registry lookups print can
// be compared. The buffer from FormatAllocV is released with free, and a failed format adds no
// line.
class CollectOut : public CVQOut {
public:
    void VPrintf(const WCHAR* format, va_list args) override {
        WCHAR* text = nullptr;
        if (SUCCEEDED(FormatAllocV(&text, format, args))) {
            lines.emplace_back(text);
            free(text);
        }
    }
    std::vector<std::wstring> lines;
};

// Opens a context over the certmodel spec and the given row table. Destroying the object ends the
// context, which the text-row test relies on to see the shared conversion released.
class OpenContext {
public:
    explicit OpenContext(PduRegistryRow* rows) {
        // EXPECT is used because a constructor cannot return through an ASSERT; a failed open is
        // still reported.
        EXPECT_EQ(OpenAsnContext(holder_.get(), certmodel::Spec(), rows, 0), S_OK);
    }
    AsnContext* operator->() { return holder_.get(); }
    AsnContext* get() { return holder_.get(); }

private:
    AsnContextHolder holder_;
};

// ---- Codec context ----

TEST(AsnContextTest, RuntimeErrorsBecomeFacility078Statuses) {
    // The runtime error number goes into a 0x8078 status with its sign dropped, so -33 and 33 both
    // give 0x21 = 33. Only the low 16 bits survive: 0x12345 gives 0x2345. Zero maps to S_OK.
    EXPECT_EQ(AsnStatusFromError(-33), static_cast<HRESULT>(0x80780021u));
    EXPECT_EQ(AsnStatusFromError(33), static_cast<HRESULT>(0x80780021u));
    EXPECT_EQ(AsnStatusFromError(0x12345), static_cast<HRESULT>(0x80782345u));
    EXPECT_EQ(AsnStatusFromError(0), S_OK);
}

TEST(AsnContextTest, LifeCycle) {
    AsnContext ctx;
    // Init must come first, so that Close on a never-opened context finds nothing to release.
    InitAsnContext(&ctx);
    CloseAsnContext(&ctx); // never opened: nothing
    EXPECT_EQ(ctx.opened, 0u);

    // A type list the runtime refuses leaves the context closed, its rows set.
    const AsnPduEntry dup[] = {{5, &kAsnNullType}, {5, &kAsnNullType}};
    const AsnSpec bad = {dup, 2};
    // The rows are stored before the runtime check fails, so a refused open leaves ctx.rows set
    // while world stays null and opened stays 0. The status carries the runtime's error number as
    // mapped above.
    EXPECT_EQ(OpenAsnContext(&ctx, &bad, g_pkcs7PduTable, 0), static_cast<HRESULT>(0x8078000Du));
    EXPECT_EQ(ctx.opened, 0u);
    EXPECT_EQ(ctx.world, nullptr);
    EXPECT_EQ(ctx.rows, g_pkcs7PduTable);

    // A null row pointer opens the same way as an empty table. Closing twice is harmless, because
    // the second call finds opened already 0.
    for (PduRegistryRow* rows : {g_emptyPduTable, static_cast<PduRegistryRow*>(nullptr)}) {
        ASSERT_EQ(OpenAsnContext(&ctx, certmodel::Spec(), rows, 0), S_OK);
        EXPECT_EQ(ctx.opened, 1u);
        EXPECT_NE(ctx.world, nullptr);
        CloseAsnContext(&ctx);
        CloseAsnContext(&ctx); // twice: nothing the second time
        EXPECT_EQ(ctx.opened, 0u);
        EXPECT_EQ(ctx.world, nullptr);
    }
    AssertAsnContextClosed(&ctx);
}

TEST(AsnContextTest, DecodeAndEncodeStatuses) {
    OpenContext ctx(g_emptyPduTable);
    // The encoding of one AlgorithmIdentifier; encoding its decoded value must give these same 7
    // octets back.
    uint8_t der[] = {0x30, 0x05, 0x06, 0x03, 0x55, 0x1D, 0x13};
    // The record's fields are the PDU number, the length, the encoded bytes and the decoded value.
    AsnOpenType rec = {certmodel::kPduAlgorithmIdentifier, sizeof(der), der, nullptr};
    ASSERT_EQ(DecodeAsnPdu(ctx.get(), &rec), S_OK);
    ASSERT_NE(rec.decoded, nullptr);

    // An empty record that already holds a value answers S_FALSE and keeps it.
    void* kept = rec.decoded;
    // With length 0 and a value already held, DecodeAsnPdu returns S_FALSE without decoding, and
    // the held value stays in place.
    rec.length = 0;
    EXPECT_EQ(DecodeAsnPdu(ctx.get(), &rec), S_FALSE);
    EXPECT_EQ(rec.decoded, kept);

    AsnOpenType out = {certmodel::kPduAlgorithmIdentifier, 0, nullptr, nullptr};
    ASSERT_EQ(EncodeAsnPdu(ctx.get(), rec.decoded, &out), S_OK);
    ASSERT_EQ(out.length, sizeof(der));
    EXPECT_EQ(0, memcmp(out.encoded, der, sizeof(der)));
    FreeAsnEncoding(ctx.get(), out.encoded);
    FreeAsnPdu(ctx.get(), certmodel::kPduAlgorithmIdentifier, rec.decoded);
    FreeAsnPdu(ctx.get(), certmodel::kPduAlgorithmIdentifier, nullptr);

    // An empty record without a value goes to the runtime like any other.
    AsnOpenType empty = {certmodel::kPduAlgorithmIdentifier, 0, nullptr, nullptr};
    // Without a held value, the empty record reaches the runtime, which fails it as it does any
    // empty input.
    EXPECT_EQ(DecodeAsnPdu(ctx.get(), &empty), static_cast<HRESULT>(0x80780001u));
    AsnOpenType unknown = {4242, sizeof(der), der, nullptr};
    // An unknown PDU number fails and leaves decoded null.
    EXPECT_EQ(DecodeAsnPdu(ctx.get(), &unknown), static_cast<HRESULT>(0x80780008u));
    EXPECT_EQ(unknown.decoded, nullptr);

    // The convenience forms.
    AsnBuffer buf = {sizeof(der) - 1, der};
    void* value = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(DecodeAsnBuffer(ctx.get(), certmodel::kPduAlgorithmIdentifier, &buf, &value),
              static_cast<HRESULT>(0x80780001u));
    EXPECT_EQ(value, reinterpret_cast<void*>(0x1));
    buf.length = sizeof(der);
    ASSERT_EQ(DecodeAsnBuffer(ctx.get(), certmodel::kPduAlgorithmIdentifier, &buf, &value), S_OK);
    // enc starts out holding junk. The failed encode below must reset both length and data.
    AsnBuffer enc = {77, reinterpret_cast<uint8_t*>(0x1)};
    EXPECT_EQ(EncodeAsnWithWorld(ctx->world, 4242, value, &enc), static_cast<HRESULT>(0x80780008u));
    EXPECT_EQ(enc.length, 0u);
    EXPECT_EQ(enc.data, nullptr);
    // EncodeAsnWithWorld works from the world alone; its result is still released through
    // FreeAsnEncoding.
    ASSERT_EQ(EncodeAsnWithWorld(ctx->world, certmodel::kPduAlgorithmIdentifier, value, &enc), S_OK);
    EXPECT_EQ(enc.length, sizeof(der));
    FreeAsnEncoding(ctx.get(), enc.data);
    FreeAsnPdu(ctx.get(), certmodel::kPduAlgorithmIdentifier, value);
}

// The one text row (Microsoft CSP name) is converted while any context over
// the PKCS#12 table is open; lookups stop at it while it is not.
TEST(AsnContextTest, TextRowLivesWhileAContextOverItsTableIsOpen) {
    // Finds the row whose application type is 519 by walking to the row with a null text, which
    // ends each table.
    PduRegistryRow* csp = nullptr;
    for (PduRegistryRow* r = g_pkcs12PduTable; r->text; ++r)
        if (r->apptype == 519)
            csp = r;
    ASSERT_NE(csp, nullptr);
    // Before any context over the table opens, that row has no converted OID.
    EXPECT_EQ(csp->oid, nullptr);

    CollectOut out;
    AsnContext closed;
    InitAsnContext(&closed);
    closed.rows = g_pkcs12PduTable;
    // Lookups over this table stop at the unconverted row. PDU 211 lies before it and is found,
    // while 244 lies after it and is not.
    EXPECT_EQ(FindRowByPdu(&closed, 244), nullptr); // behind the unconverted row
    EXPECT_NE(FindRowByPdu(&closed, 211), nullptr);

    // Created with new so that it can be destroyed while the second context is still open.
    auto* first = new OpenContext(g_pkcs12PduTable);
    ASSERT_NE(csp->oid, nullptr);
    EXPECT_EQ(csp->owned, 1u);
    char* text = nullptr;
    // With a null world, the text is released with free rather than AsnRtFreeMemory.
    ASSERT_EQ(AsnRtOidToText(nullptr, csp->oid->value, csp->oid->length, &text), kAsnOk);
    EXPECT_STREQ(text, "1.3.6.1.4.1.311.17.1");
    free(text);
    {
        OpenContext second(g_pkcs12PduTable);
        AsnEncodedOid* conversion = csp->oid;
        // Ending one of two open contexts leaves the conversion in place, with the same pointer.
        delete first; // the second context still uses the conversion
        EXPECT_EQ(csp->oid, conversion);
        // With the row converted, lookups pass it and reach the placeholder for 244, whose
        // application type is 0.
        PduRegistryRow* row = FindRowByPdu(second.get(), 244);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->apptype, 0);
        iVQPdu* obj = nullptr;
        int32_t apptype = -1;
        // Creating the object for 245 succeeds, reports application type 0 and prints no message.
        ASSERT_EQ(CreatePduByNumber(second.get(), 245, &out, &obj, &apptype), S_OK);
        EXPECT_EQ(apptype, 0);
        delete obj;
        EXPECT_TRUE(out.lines.empty());
    }
    // Once the last context over the table closes, the conversion is gone and owned is back to 0,
    // so later tests see the table as it was at the start.
    EXPECT_EQ(csp->oid, nullptr);
    EXPECT_EQ(csp->owned, 0u);
}

// ---- Registry ----

struct RowSpec {
    int32_t apptype;
    const char* oid; // nullptr: the placeholder
    int32_t pdu;
};

// Walks the context's rows up to the null-text row and checks, in order, the application type, PDU
// number, whether a factory is set, and the OID. ASSERT_LT stops before want is read past its end,
// and the final count catches a table shorter than want.
void ExpectTable(AsnContext* ctx, const std::vector<RowSpec>& want) {
    size_t i = 0;
    for (PduRegistryRow* r = ctx->rows; r->text; ++r, ++i) {
        ASSERT_LT(i, want.size());
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(r->apptype, want[i].apptype);
        EXPECT_EQ(r->pdu, want[i].pdu);
        // Every row's class is built: extensions, name attributes, PBE
        // parameters, content types, bags, bag attributes and the
        // AuthenticatedSafe and SafeContents placeholders (application type 0).
        const int32_t a = want[i].apptype;
        // These are the application types whose rows carry a factory; every other row must have
        // none.
        const bool built = (a >= 500 && a <= 519) || (a >= 600 && a <= 613) || a == 201 ||
                           a == 300 || a == 301 || a == 305 || a == 401 || a == 402 || a == 0;
        EXPECT_EQ(r->factory != nullptr, built);
        ASSERT_NE(r->oid, nullptr);
        // A placeholder row holds exactly three zero octets rather than a null OID.
        if (!want[i].oid) {
            ASSERT_EQ(r->oid->length, 3u);
            EXPECT_EQ(0, memcmp(r->oid->value, "\0\0\0", 3));
            continue;
        }
        char* text = nullptr;
        // The conversion uses a null world, so the text is released with free.
        ASSERT_EQ(AsnRtOidToText(nullptr, r->oid->value, r->oid->length, &text), kAsnOk);
        EXPECT_STREQ(text, want[i].oid);
        free(text);
    }
    EXPECT_EQ(i, want.size());
}

// The attribute rows that end both the certificate and CRL tables. Several attributes share one
// PDU, as 500 to 504 do on 55.
const std::vector<RowSpec> kAttributeRows = {
    {500, "2.5.4.41", 55},
    {501, "2.5.4.4", 55},
    {502, "2.5.4.42", 55},
    {503, "2.5.4.43", 55},
    {504, "2.5.4.44", 55},
    {505, "2.5.4.3", 56},
    {506, "2.5.4.7", 56},
    {507, "2.5.4.8", 56},
    {508, "2.5.4.10", 56},
    {509, "2.5.4.11", 56},
    {510, "2.5.4.12", 56},
    {511, "2.5.4.46", 63},
    {512, "2.5.4.6", 63},
    {513, "2.5.4.5", 63},
    {514, "2.5.4.65", 56},
    {515, "0.9.2342.19200300.100.1.25", 67},
    {516, "1.2.840.113549.1.9.1", 67},
};

// Takes a by value, so the caller's vector is left unchanged.
std::vector<RowSpec> Concat(std::vector<RowSpec> a, const std::vector<RowSpec>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PduRegistryTest, TablesHoldTheirRowsInOrder) {
    {
        OpenContext ctx(g_certificatePduTable);
        // Rows come in table order, not by application type: 609 comes first and 604 last.
        ExpectTable(ctx.get(), Concat({{609, "2.5.29.54", 167},
                                       {608, "2.5.29.33", 146},
                                       {607, "2.5.29.36", 159},
                                       {606, "2.5.29.32", 137},
                                       {605, "2.5.29.30", 155},
                                       {603, "2.5.29.14", 133},
                                       {602, "2.5.29.35", 132},
                                       {601, "2.5.29.15", 135},
                                       {600, "2.5.29.19", 154},
                                       {604, "2.5.29.37", 165}},
                                      kAttributeRows));
    }
    {
        OpenContext ctx(g_crlPduTable);
        ExpectTable(
            ctx.get(),
            Concat({{613, "2.5.29.29", 176}, {611, "2.5.29.28", 173}, {612, "2.5.29.21", 175}},
                   kAttributeRows));
    }
    const std::vector<RowSpec> content = {{300, "1.2.840.113549.1.7.1", 211},
                                          {305, "1.2.840.113549.1.7.6", 227},
                                          {301, "1.2.840.113549.1.7.2", 212}};
    {
        OpenContext ctx(g_pkcs12PduTable);
        // The PKCS#12 table begins with a placeholder row, 201 on PDU 197, followed by the content
        // types. 519 shares PDU 412 with 517.
        ExpectTable(ctx.get(), Concat(Concat({{201, nullptr, 197}}, content),
                                      {{517, "1.2.840.113549.1.9.20", 412},
                                       {518, "1.2.840.113549.1.9.21", 413},
                                       {519, "1.3.6.1.4.1.311.17.1", 412},
                                       {0, nullptr, 244},
                                       {0, nullptr, 245},
                                       {401, "1.2.840.113549.1.12.10.1.2", 232},
                                       {402, "1.2.840.113549.1.12.10.1.3", 249}}));
    }
    {
        OpenContext ctx(g_pkcs7PduTable);
        ExpectTable(ctx.get(), content);
    }
    OpenContext ctx(g_emptyPduTable);
    ExpectTable(ctx.get(), {});
}

// Encodes the dotted text with a null world and copies the bytes into an OidValue through the
// context, then frees the runtime's copy with free. The caller must release the result with
// ClearOidValue.
OidValue MakeOid(AsnContext* ctx, const char* dotted) {
    AsnEncodedOid enc = {};
    EXPECT_EQ(AsnRtOidFromText(nullptr, dotted, &enc), kAsnOk);
    OidValue oid;
    InitOidValue(&oid);
    EXPECT_EQ(SetOidValueFromBytes(&oid, ctx, enc.value, enc.length), S_OK);
    free(enc.value);
    return oid;
}

int g_factoryCalls = 0;
int32_t g_factoryAppType = 0;
// Records each call and its application type, and hands back a made-up non-null pointer that no
// test dereferences. It answers S_FALSE so that the lookups can be shown to report it as S_OK.
HRESULT TestFactory(CVQOut*, int32_t apptype, iVQPdu** object) {
    if (!object)
        return E_INVALIDARG;
    ++g_factoryCalls;
    g_factoryAppType = apptype;
    *object = reinterpret_cast<iVQPdu*>(0x1234);
    return S_FALSE;
}

// Puts a factory into the table's row of an application type for one test.
class ScopedFactory {
public:
    // The last row with the application type wins. The table must hold such a row, because row_ is
    // used without a check.
    ScopedFactory(PduRegistryRow* rows, int32_t apptype) {
        for (PduRegistryRow* r = rows; r->text; ++r)
            if (r->apptype == apptype)
                row_ = r;
        saved_ = row_->factory;
        row_->factory = TestFactory;
    }
    // The tables are globals shared by every test, so the original factory is put back when the
    // scope ends.
    ~ScopedFactory() { row_->factory = saved_; }

private:
    PduRegistryRow* row_ = nullptr;
    PduFactory saved_ = nullptr;
};

TEST(PduRegistryTest, LookupsAndTheirMessages) {
    CollectOut out;
    OpenContext cert(g_certificatePduTable);
    OpenContext crl(g_crlPduTable);
    OpenContext empty(g_emptyPduTable);
    OpenContext p12(g_pkcs12PduTable);
    OidValue bc = MakeOid(cert.get(), "2.5.29.19");
    iVQPdu* obj = nullptr;
    int32_t apptype = -1;

    EXPECT_EQ(CreatePduByOid(empty.get(), &bc, &out, &obj, &apptype), E_NOTIMPL);
    EXPECT_EQ(CreatePduByOid(crl.get(), &bc, &out, &obj, &apptype), E_NOTIMPL);
    // A row without a factory answers E_NOTIMPL with its message.
    PduRegistryRow* certBagRow = FindRowByAppType(p12.get(), 402);
    ASSERT_NE(certBagRow, nullptr);
    PduFactory savedCertBag = certBagRow->factory;
    certBagRow->factory = nullptr;
    OidValue certBag = MakeOid(cert.get(), "1.2.840.113549.1.12.10.1.3");
    // The message names the row's PDU, 249, and apptype is left at -1.
    EXPECT_EQ(CreatePduByOid(p12.get(), &certBag, &out, &obj, &apptype), E_NOTIMPL);
    ClearOidValue(&certBag);
    EXPECT_EQ(apptype, -1);
    EXPECT_EQ(CreatePduByAppType(cert.get(), 201, &out, &obj), E_NOTIMPL);
    EXPECT_EQ(CreatePduByAppType(p12.get(), 402, &out, &obj), E_NOTIMPL);
    certBagRow->factory = savedCertBag;
    EXPECT_EQ(CreatePduByNumber(empty.get(), 73, &out, &obj, nullptr), E_NOTIMPL);
    // Each failed call adds one message, in call order. Two of them name the same OID and two the
    // same PDU.
    EXPECT_EQ(out.lines, (std::vector<std::wstring>{
                             L"No PDU found for OID=<2.5.29.19>",
                             L"No PDU found for OID=<2.5.29.19>",
                             L"No implemented object for PDU=249",
                             L"No PDU found for apptype=201",
                             L"No implemented object for PDU=249",
                             L"No PDU found for PDU=73",
                         }));
    // None of the failing calls wrote obj.
    EXPECT_EQ(obj, nullptr);

    {
        ScopedFactory f(g_certificatePduTable, 600);
        ASSERT_EQ(CreatePduByOid(cert.get(), &bc, &out, &obj, &apptype), S_OK);
        EXPECT_EQ(obj, reinterpret_cast<iVQPdu*>(0x1234));
        // The row found supplies the application type both to the caller and to the factory.
        EXPECT_EQ(apptype, 600);
        EXPECT_EQ(g_factoryAppType, 600);
        obj = nullptr;
        EXPECT_EQ(CreatePduByAppType(cert.get(), 600, &out, &obj), S_OK); // S_FALSE counts as S_OK
        // Passing null for the object pointer fails with E_INVALIDARG.
        EXPECT_EQ(CreatePduByOid(cert.get(), &bc, &out, nullptr, nullptr), E_INVALIDARG);
    }

    OidValue serial = MakeOid(cert.get(), "2.5.4.5");
    OidValue country = MakeOid(cert.get(), "2.5.4.6");
    EXPECT_EQ(AppTypeOfOid(cert.get(), &serial), 513);
    EXPECT_EQ(AppTypeOfOid(crl.get(), &country), 512);
    // The serial-number (513) and country (512) rows share one PDU, 63.
    EXPECT_EQ(FindRowByOid(cert.get(), &serial)->pdu, FindRowByOid(cert.get(), &country)->pdu);
    // An OID that no row holds gives application type 0.
    EXPECT_EQ(AppTypeOfOid(crl.get(), &bc), 0);
    EXPECT_EQ(AppTypeOfPdu(cert.get(), 56), 505);
    EXPECT_EQ(AppTypeOfPdu(p12.get(), 412), 517);
    EXPECT_EQ(FindRowByAppType(p12.get(), 402)->pdu, 249);
    EXPECT_EQ(FindRowByAppType(cert.get(), 999), nullptr);

    // The placeholder rows are found by number only, even by 0.0.0.0, whose
    // encoding is the placeholder's three zero octets.
    for (const char* dotted : {"0.0", "0.0.0", "0.0.0.0", "0.0.0.0.0"}) {
        OidValue o = MakeOid(p12.get(), dotted);
        EXPECT_EQ(FindRowByOid(p12.get(), &o), nullptr) << dotted;
        ClearOidValue(&o);
    }
    ClearOidValue(&bc);
    ClearOidValue(&serial);
    ClearOidValue(&country);
}

TEST(TypeNamesTest, NamesByNumber) {
    const struct {
        int32_t n;
        const char* name;
    } cases[] = {
        {100, "SHA1"},
        {107, "RSA"},
        {110, "RSA-SHA1"},
        {111, "UNKNOWN algorithm"},
        {150, "UNKNOWN algorithm"},
        {200, "none"},
        {201, "PBE"},
        {202, "UNKNOWN parameters"},
        {300, "data"},
        {303, "signed and enveloped data"},
        {305, "encrypted data"},
        {306, "UNKNOWN data type"},
        {400, "key bag"},
        {408, "X509 CRL bag"},
        {409, "UNKNOWN bag type"},
        {504, "gen. qualifier"},
        {516, "email address"},
        {519, "Microsoft CSP"},
        {520, "UNKNOWN attribute"},
        {600, "basic constraints"},
        {601, "key usage"},
        {603, "UNKNOWN certificate extension"},
        {613, "UNKNOWN certificate extension"},
        {700, "X509 certificate"},
        {701, "SDSI certificate"},
        {702, "UNKNOWN certificate type"},
        {2000, "CHAR*"},
        {2006, "PRINTABLE ls"},
        {2012, "DS4"},
        {2013, "UNKNOWN string type"},
        {50, "UNKNOWN type"},
        {800, "UNKNOWN type"},
        {1999, "UNKNOWN type"},
        {2100, "UNKNOWN type"},
        {-1, "UNKNOWN type"},
    };
    // Names come in ranges by hundreds, each with its own unknown name for gaps inside it (111,
    // 202, 306, 409, 520, 603, 702, 2013). Numbers outside every range, negatives included, give
    // "UNKNOWN type". 603 and 613 have rows in the tables but no name.
    for (const auto& c : cases)
        EXPECT_STREQ(AppTypeName(c.n), c.name) << c.n;
    // The per-range functions answer the same way for numbers they do not know.
    EXPECT_STREQ(AlgorithmName(300), "UNKNOWN algorithm");
    EXPECT_STREQ(ExtensionName(599), "UNKNOWN certificate extension");
    EXPECT_STREQ(StringKindName(2001), "BMP");
}

// ---- Values ----

TEST(AsnValuesTest, ByteBuffer) {
    ByteBuffer b;
    InitByteBuffer(&b);
    ASSERT_EQ(SetByteBuffer(&b, "abc", 3), S_OK);
    ASSERT_EQ(b.length, 3u);
    EXPECT_EQ(0, memcmp(b.data, "abc", 3));
    ByteBuffer c;
    InitByteBuffer(&c);
    // The copy gets its own storage, so the two data pointers differ.
    ASSERT_EQ(CopyByteBuffer(&c, &b), S_OK);
    EXPECT_NE(c.data, b.data);
    // A zero length leaves data null even when a source is given.
    EXPECT_EQ(SetByteBuffer(&b, "x", 0), S_OK);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.length, 0u);
    // A null source gives an empty buffer, whatever length is passed.
    EXPECT_EQ(SetByteBuffer(&c, nullptr, 5), S_OK);
    EXPECT_EQ(c.length, 0u);
    ClearByteBuffer(&b);
    ClearByteBuffer(&c);
}

TEST(AsnValuesTest, OidValues) {
    OpenContext ctx(g_emptyPduTable);
    OidValue oid;
    InitOidValue(&oid);
    const uint8_t bytes[] = {0x55, 0x1D, 0x13};
    // The bytes are kept and also turned into wide dotted text.
    ASSERT_EQ(SetOidValueFromBytes(&oid, ctx.get(), bytes, 3), S_OK);
    EXPECT_STREQ(oid.dotted, L"2.5.29.19");
    AsnEncodedOid enc = {};
    ASSERT_EQ(AsnRtOidFromText(nullptr, "2.5.29.19", &enc), kAsnOk);
    // OidEquals compares an OidValue with encoded bytes, and EncodedOidEquals compares two
    // encodings; both answer 1 or 0.
    EXPECT_EQ(OidEquals(&oid, &enc), 1);
    AsnEncodedOid other = {};
    ASSERT_EQ(AsnRtOidFromText(nullptr, "2.5.29.1", &other), kAsnOk);
    EXPECT_EQ(OidEquals(&oid, &other), 0);
    EXPECT_EQ(EncodedOidEquals(&enc, &enc), 1);
    EXPECT_EQ(EncodedOidEquals(&enc, &other), 0);

    OidValue copy;
    InitOidValue(&copy);
    ASSERT_EQ(CopyOidValue(&copy, ctx.get(), &oid), S_OK);
    EXPECT_STREQ(copy.dotted, L"2.5.29.19");
    ClearOidValue(&copy);
    ASSERT_EQ(SetOidValueFromEncodedOid(&copy, ctx.get(), &other), S_OK);
    EXPECT_STREQ(copy.dotted, L"2.5.29.1");

    // Octets the runtime cannot read: the bytes are replaced, the text stays.
    const uint8_t broken[] = {0x55, 0x9D};
    // 9D has its continuation bit set on the last octet, so the arc never ends. The bytes are
    // still stored (length 2) while dotted keeps the earlier text, and the error is the runtime's
    // number in a 0x8078 status.
    EXPECT_EQ(SetOidValueFromBytes(&copy, ctx.get(), broken, 2), static_cast<HRESULT>(0x8078000Bu));
    EXPECT_EQ(copy.length, 2u);
    EXPECT_STREQ(copy.dotted, L"2.5.29.1");
    // enc and other came from a null-world conversion, so they are released with free.
    free(enc.value);
    free(other.value);
    ClearOidValue(&copy);
    ClearOidValue(&oid);
    EXPECT_EQ(oid.bytes, nullptr);
    EXPECT_EQ(oid.dotted, nullptr);
}

// Builds an AsnTime in the struct's field order. By default it is a UTC time with no milliseconds
// and no offset.
AsnTime T(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms = 0,
          int16_t mindiff = 0, uint8_t utc = 1) {
    return AsnTime{y, mo, d, h, mi, s, ms, mindiff, utc};
}

// Prints the converted date fields and, after w, wDayOfWeek (0 for Sunday), so both the date and
// the weekday the conversion computed are checked.
std::string DateText(const TimeValue& t) {
    char s[96];
    snprintf(s, sizeof(s), "%04u-%02u-%02u %02u:%02u:%02u.%03u w%u", t.date.wYear, t.date.wMonth,
             t.date.wDay, t.date.wHour, t.date.wMinute, t.date.wSecond, t.date.wMilliseconds,
             t.date.wDayOfWeek);
    return s;
}

TEST(AsnValuesTest, TimesFromAsn) {
    // UTCTime years below 50 read as 20xx and those of 50 or more as 19xx, so 49 gives 2049 and 50
    // gives 1950. The offset is subtracted to reach UTC: 12:00 with +60 becomes 11:00, and 12:00
    // with -150 becomes 14:30. 00:30 with +60 falls back into the previous day.
    const struct {
        AsnTime in;
        bool utcTime;
        const char* want;
    } cases[] = {
        {T(49, 12, 31, 23, 59, 59), true, "2049-12-31 23:59:59.000 w5"},
        {T(50, 1, 1, 0, 0, 0), true, "1950-01-01 00:00:00.000 w0"},
        {T(2050, 1, 1, 0, 0, 0), false, "2050-01-01 00:00:00.000 w6"},
        {T(2050, 1, 1, 12, 0, 0, 0, 60, 0), false, "2050-01-01 11:00:00.000 w6"},
        {T(2050, 1, 1, 12, 0, 0, 0, -150, 0), false, "2050-01-01 14:30:00.000 w6"},
        {T(2050, 1, 1, 0, 30, 0, 0, 60, 0), false, "2049-12-31 23:30:00.000 w5"},
        {T(2024, 2, 29, 1, 2, 3, 456), false, "2024-02-29 01:02:03.456 w4"},
    };
    for (const auto& c : cases) {
        TimeValue tv;
        InitTimeValue(&tv);
        HRESULT hr = c.utcTime ? TimeFromUtcTime(&tv, &c.in) : TimeFromGeneralTime(&tv, &c.in);
        ASSERT_EQ(hr, S_OK) << c.want;
        EXPECT_EQ(DateText(tv), c.want);
        TimeValue again;
        // Converting the stored file time back must give the same fields, weekday included.
        ASSERT_EQ(TimeFromFileTime(&again, tv.time), S_OK);
        EXPECT_EQ(DateText(again), c.want);
    }
    TimeValue tv;
    InitTimeValue(&tv);
    AsnTime feb30 = T(2023, 2, 30, 0, 0, 0);
    // A day the month does not have is refused.
    EXPECT_EQ(TimeFromGeneralTime(&tv, &feb30), E_INVALIDARG);
    AsnTime leap = T(16, 12, 31, 23, 59, 60);
    // A second of 60 is refused, and neither failure set a file time.
    EXPECT_EQ(TimeFromUtcTime(&tv, &leap), E_INVALIDARG);
    EXPECT_EQ(tv.time, 0u);
}

TEST(AsnValuesTest, TimesToAsn) {
    // TimeToAsnTime picks UTCTime for years 1950 through 2049 and then keeps two digits, so 2000
    // gives 0 and 1999 gives 99. Outside that range it uses GeneralizedTime with the full year.
    // Milliseconds are dropped and the result is UTC with no offset. The source TimeValue is left
    // unchanged, which the memcmp checks.
    const struct {
        AsnTime from; // read as a GeneralizedTime
        int useUtc;
        uint16_t year;
    } cases[] = {
        {T(2050, 1, 1, 0, 0, 0), 0, 2050}, {T(2049, 12, 31, 23, 59, 59), 1, 49},
        {T(1950, 1, 1, 0, 0, 0), 1, 50},   {T(1949, 12, 31, 23, 59, 59), 0, 1949},
        {T(1999, 6, 1, 0, 0, 0), 1, 99},   {T(2000, 6, 1, 0, 0, 0, 999), 1, 0},
    };
    for (const auto& c : cases) {
        TimeValue tv;
        ASSERT_EQ(TimeFromGeneralTime(&tv, &c.from), S_OK);
        TimeValue before = tv;
        AsnTime out;
        // -1 is never a valid result, so the check shows that the flag was written.
        int useUtc = -1;
        ASSERT_EQ(TimeToAsnTime(&tv, &out, &useUtc), S_OK);
        EXPECT_EQ(useUtc, c.useUtc) << c.from.year;
        EXPECT_EQ(out.year, c.year);
        EXPECT_EQ(out.month, c.from.month);
        EXPECT_EQ(out.second, c.from.second);
        EXPECT_EQ(out.millisec, 0); // milliseconds are dropped
        EXPECT_EQ(out.utc, 1);
        EXPECT_EQ(out.mindiff, 0);
        EXPECT_EQ(0, memcmp(&before, &tv, sizeof(tv)));
    }
}

} // namespace
