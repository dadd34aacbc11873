/*
 * Builds the General and Details tabs of a certificate viewer from an iCertApi object and formats
 * certificate fields as text. Each page's InitPage takes a reference to the certificate through
 * StartPage, loads its form, fills its labels or tree, and only then adds itself to the given tab
 * widget. The Details page groups rows under two top-level items that GetGroupItem creates on
 * demand. Each row stores its value as escaped HTML in Qt::UserRole, and the selection handler
 * shows that value in a label. Texts are built by repeatedly reformatting a HeapText, while small
 * holders free catalogue strings, counted strings and name records.
 */
#include "accessui/CertPages.h"

#include <QDateTime>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QString>
#include <QTabWidget>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <cstdarg>
#include <cstdlib>
#include <utility>

#include "runtime/catalogue.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "widgets/QtUIHelpers.h"

namespace {

// Catalogue texts of the pages.
enum : uint32_t {
    kMsgGeneralTab = 0x40002,
    kMsgGeneralTitle = 0x40003,
    kMsgIssuedTo = 0x40004,
    kMsgIssuedBy = 0x40005,
    kMsgValidityFormat = 0x40006,
    kMsgDetailsTab = 0x40007,
    kMsgGroupFields = 0x40008,
    kMsgRowVersion = 0x40009,
    kMsgRowSerialNumber = 0x4000A,
    kMsgRowSignatureAlgorithm = 0x4000B,
    kMsgRowIssuer = 0x4000C,
    kMsgRowSubject = 0x4000D,
    kMsgRowValidFrom = 0x4000E,
    kMsgRowValidTo = 0x4000F,
    kMsgRowPublicKey = 0x40010,
    kMsgPublicKeyAlgorithm = 0x40011,
    kMsgGroupExtensions = 0x40012,
    kMsgRowKeyUsage = 0x40013,
    kMsgRowExtendedKeyUsage = 0x40014,
    kMsgRowAuthorityKeyId = 0x40015,
    kMsgRowSubjectKeyId = 0x40016,
    kMsgRowBasicConstraints = 0x40017,
    kMsgBits = 0x80017,
    kMsgModulus = 0x8003F,
    kMsgExponent = 0x80040,
    kMsgNoKeyUsage = 0x80042,
    kMsgKeyUsageCount = 0x8004C,
    kMsgPathLength = 0x80050,
    kMsgPathLengthZero = 0x80051,
    kMsgAuthority = 0x80052,
    kMsgEndEntity = 0x80053,
    kMsgPurposeCount = 0x80055,
};

// Style for headings: the General page's heading labels and the Details page's row heading.
const QString kBold = QStringLiteral("font-weight : bold;");

// The page layouts' margin, in pixels.
constexpr int kPageMargin = 9;

// A catalogue text, freed with the holder; never null for the caller.
struct CatalogText {
    // Loads the text at construction. c() falls back to an empty string when loading gave null, so
    // a %ls argument is never null.
    explicit CatalogText(uint32_t id) : p(LoadCatalogString(id)) {}
    ~CatalogText() { FreeCatalogString(p); }
    CatalogText(const CatalogText&) = delete;
    CatalogText& operator=(const CatalogText&) = delete;
    const WCHAR* c() const { return p != nullptr ? p : L""; }
    WCHAR* p;
};

// A counted string handed out by the certificate object.
struct Counted {
    Counted() = default;
    ~Counted() { CountedStringFree(p); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    // 0 when no string was handed out; data() is then null, and a hex dump covers 0 bytes.
    uint32_t bytes() const { return p != nullptr ? CountedStringByteLen(p) : 0; }
    const BYTE* data() const { return reinterpret_cast<const BYTE*>(p); }
    CountedString p = nullptr;
};

// A name record of the certificate object, freed with its entries.
struct NameParts {
    NameParts() = default;
    // Frees each entry of parts, then the record itself.
    ~NameParts() {
        if (p == nullptr)
            return;
        for (CountedString part : p->parts)
            CountedStringFree(part);
        free(p);
    }
    NameParts(const NameParts&) = delete;
    NameParts& operator=(const NameParts&) = delete;
    CertNameParts* p = nullptr;
};

// The labels written before "=" in a name, by record position. The serial
// number and the surname share "SN".
const WCHAR* const kNameLabels[kNamePartCount] = {
    L"name", L"C",     L"O",        L"OU",     L"distinguishedName",
    L"ST",   L"CN",    L"SN",       L"L",      L"title",
    L"SN",   L"given", L"initials", L"pseudo", L"generationQualifier",
    L"e",    L"DC"};

// Catalogue texts of the algorithm numbers 1 to 11.
const uint32_t kAlgorithmTexts[] = {0x80033, 0x80034, 0x80035, 0x80038, 0x80039, 0x80036,
                                    0x80037, 0x8003A, 0x8003B, 0x8003C, 0x8003D};

// Key-usage bits from the lowest upward with their texts.
const struct {
    // Mask bit tested by KeyUsageText.
    uint32_t bit;
    // Catalogue id of that usage's name.
    uint32_t text;
} kKeyUsageTexts[] = {
    {kKeyUsageCrlSign, 0x80049},        {kKeyUsageDataEncipherment, 0x80046},
    {kKeyUsageDecipherOnly, 0x8004B},   {kKeyUsageDigitalSignature, 0x80043},
    {kKeyUsageEncipherOnly, 0x8004A},   {kKeyUsageKeyAgreement, 0x80047},
    {kKeyUsageKeyCertSign, 0x80048},    {kKeyUsageKeyEncipherment, 0x80045},
    {kKeyUsageNonRepudiation, 0x80044},
};

// Replaces *text with the format filled in; on failure *text stays as it was.
HRESULT Reformat(HeapText* text, const WCHAR* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    WCHAR* formatted = nullptr;
    const HRESULT hr = FormatAllocV(&formatted, format, arguments);
    va_end(arguments);
    if (FAILED(hr))
        return hr;
    // The old text is replaced only after formatting has succeeded. A caller may therefore pass
    // text->get() as an argument to append to it, because the old text is copied into the new one
    // first.
    text->reset(formatted);
    return S_OK;
}

HRESULT HexDump(const Counted& bytes, uint32_t perLine, HeapText* text) {
    WCHAR* dump = nullptr;
    // perLine bytes go on each line of the dump.
    const HRESULT hr = FormatHexDumpLf(bytes.data(), bytes.bytes(), 0, 1, perLine, &dump);
    if (FAILED(hr))
        return hr;
    text->reset(dump);
    return S_OK;
}

// A file time as the locale's long date and time. The count of seconds is
// kept wide, so that dates past 2106 show as they are.
QString LongDateText(uint64_t fileTime) {
    int64_t seconds = 0;
    // An unconvertible time gives an empty string, and that row is then left out, because
    // AddDetail skips empty values.
    if (FAILED(FileTimeToUnixTime(fileTime, &seconds)))
        return QString();
    return QLocale().toString(QDateTime::fromSecsSinceEpoch(seconds), QLocale::LongFormat);
}

HRESULT KeyIdentifierText(const Counted& id, HeapText* text) {
    HeapText hex;
    HRESULT hr = HexDump(id, 16, &hex);
    if (FAILED(hr))
        return hr;
    CatalogText bits(kMsgBits);
    // Example: a 20-byte identifier gives 160 followed by the bits text, then its hex dump on the
    // following lines.
    return Reformat(text, L"%d %ls\n\n%ls\n ", static_cast<int>(id.bytes() * 8), bits.c(),
                    hex.get());
}

HRESULT PublicKeyText(iCertApi* certificate, HeapText* text) {
    Counted modulus, exponent;
    // Without an RSA key both stay empty and the sizes read 0.
    certificate->GetRsaPublicKey(&modulus.p, &exponent.p);
    HeapText modulusHex, exponentHex;
    HRESULT hr = HexDump(modulus, 16, &modulusHex);
    if (SUCCEEDED(hr))
        hr = HexDump(exponent, 16, &exponentHex);
    if (FAILED(hr))
        return hr;
    CatalogText bits(kMsgBits), modulusName(kMsgModulus), exponentName(kMsgExponent);
    // Sizes come from the byte counts. Example: a 256-byte modulus and a 3-byte exponent give 2048
    // and 24, and the first line reads 2072.
    const int modulusBits = static_cast<int>(modulus.bytes() * 8);
    const int exponentBits = static_cast<int>(exponent.bytes() * 8);
    HeapText sizes;
    hr = Reformat(&sizes, L"%d %ls\n\n%ls (%d %ls)\n%ls\n\n%ls (%d %ls)\n%ls\n",
                  modulusBits + exponentBits, bits.c(), modulusName.c(), modulusBits, bits.c(),
                  modulusHex.get() != nullptr ? modulusHex.get() : L"", exponentName.c(),
                  exponentBits, bits.c(), exponentHex.get() != nullptr ? exponentHex.get() : L"");
    if (FAILED(hr))
        return hr;
    int algorithm = 0;
    hr = certificate->GetPublicKeyAlgorithm(&algorithm);
    if (FAILED(hr))
        return hr;
    WCHAR* name = nullptr;
    // A number outside the table gives an empty name, not an error.
    hr = FormatAlgorithmName(algorithm, &name);
    if (FAILED(hr))
        return hr;
    HeapText nameHolder(name);
    CatalogText heading(kMsgPublicKeyAlgorithm);
    return Reformat(text, L"%ls : %ls\n\n%ls", heading.c(), name, sizes.get());
}

// Empty (no row) when the certificate has no key-usage extension or states
// no usage: the row then says so in one line.
HRESULT KeyUsageText(iCertApi* certificate, HeapText* text) {
    uint32_t mask = 0;
    HRESULT hr = certificate->GetKeyUsage(&mask);
    if (FAILED(hr))
        return hr;
    HeapText list;
    int count = 0;
    // Names follow table order, each on its own line after "- "; the first entry starts the list
    // without a leading newline.
    for (const auto& usage : kKeyUsageTexts) {
        if ((mask & usage.bit) == 0)
            continue;
        CatalogText name(usage.text);
        hr = list ? Reformat(&list, L"%ls\n- %ls", list.get(), name.c())
                  : Reformat(&list, L"- %ls", name.c());
        if (FAILED(hr))
            return hr;
        ++count;
    }
    if (count == 0) {
        CatalogText none(kMsgNoKeyUsage);
        return Reformat(text, L"%ls", none.c());
    }
    CatalogText usages(kMsgKeyUsageCount);
    // Example: a mask with two table bits set gives "2" plus the count text, then two "- name"
    // lines.
    return Reformat(text, L"%d %ls\n%ls\n", count, usages.c(), list.get());
}

// S_FALSE without the extension.
HRESULT ExtendedKeyUsageText(iCertApi* certificate, HeapText* text) {
    WCHAR** purposes = nullptr;
    uint32_t count = 0;
    HRESULT hr = certificate->GetExtendedKeyUsages(&purposes, &count);
    // S_FALSE is returned unchanged, and FillDetails's add drops the row for it.
    if (FAILED(hr) || hr == S_FALSE)
        return hr;
    CatalogText heading(kMsgPurposeCount);
    hr = Reformat(text, L"%d %ls\n", static_cast<int>(count), heading.c());
    for (uint32_t i = 0; i < count; ++i) {
        // After the first failure no more text is added, but the loop still frees every purpose
        // string and then the array.
        if (SUCCEEDED(hr))
            hr = Reformat(text, L"%ls- %ls\n", text->get(), purposes[i]);
        free(purposes[i]);
    }
    free(purposes);
    return hr;
}

// S_FALSE without the extension.
HRESULT BasicConstraintsText(iCertApi* certificate, HeapText* text) {
    int authority = 0, pathLength = 0;
    HRESULT hr = certificate->GetBasicConstraints(&authority, &pathLength);
    if (FAILED(hr) || hr == S_FALSE)
        return hr;
    // An end entity shows a single text. An authority adds its path length, for example "(…: 3)"
    // for 3, or the zero-length text when pathLength is 0.
    if (!authority) {
        CatalogText endEntity(kMsgEndEntity);
        return Reformat(text, L"%ls", endEntity.c());
    }
    CatalogText authorityText(kMsgAuthority);
    if (pathLength != 0) {
        CatalogText pathText(kMsgPathLength);
        return Reformat(text, L"%ls (%ls : %d)", authorityText.c(), pathText.c(), pathLength);
    }
    CatalogText zeroText(kMsgPathLengthZero);
    return Reformat(text, L"%ls (%ls)", authorityText.c(), zeroText.c());
}

HRESULT NameText(iCertApi* certificate, bool issuer, HeapText* text) {
    NameParts parts;
    HRESULT hr = issuer ? certificate->GetIssuerNameParts(&parts.p)
                        : certificate->GetSubjectNameParts(&parts.p);
    if (FAILED(hr))
        return hr;
    // A successful call that left no record is reported as out of memory.
    if (parts.p == nullptr)
        return E_OUTOFMEMORY;
    WCHAR* formatted = nullptr;
    hr = FormatDistinguishedName(parts.p, &formatted);
    // The text is taken even on failure; FormatDistinguishedName has left it null then, so add
    // drops the row.
    text->reset(formatted);
    return hr;
}

void AddLabelText(QWidget* page, const char* name, const WCHAR* text, const QString* style) {
    // A missing label stays empty: the page shows what it can.
    SetChildLabelText(text, page, name, style, Qt::ElideNone);
}

// The start both pages' InitPage share: *held takes the certificate (a
// reference added, the one held before released), then the page loads its
// form and sets its margins.
HRESULT StartPage(QWidget* page, int formId, iCertApi* certificate, iCertApi** held) {
    // Taken before the form loads, so after a load failure the page still holds the reference and
    // its destructor releases it. A second InitPage swaps the held certificate.
    if (*held != nullptr)
        (*held)->Release();
    *held = certificate;
    certificate->AddRef();
    const HRESULT hr = LoadUiById(formId, page);
    if (FAILED(hr))
        return hr;
    if (page->layout() != nullptr)
        page->layout()->setContentsMargins(kPageMargin, kPageMargin, kPageMargin, kPageMargin);
    return S_OK;
}

} // namespace

// ---- Formatters ----

HRESULT FormatDistinguishedName(const CertNameParts* name, WCHAR** text) {
    if (name == nullptr || text == nullptr)
        return E_INVALIDARG;
    *text = nullptr;
    HeapText result;
    // Parts are written in record order, null ones skipped, and joined by newlines; a record with
    // only C and CN gives "C=…" then "CN=…". A record with no parts gives S_OK with *text null.
    for (int i = 0; i < kNamePartCount; ++i) {
        const CountedString value = name->parts[i];
        if (value == nullptr)
            continue;
        const HRESULT hr =
            result ? Reformat(&result, L"%ls\n%ls=%ls", result.get(), kNameLabels[i], value)
                   : Reformat(&result, L"%ls=%ls", kNameLabels[i], value);
        // Any formatting failure is reported as out of memory; the holder frees the partial text.
        if (FAILED(hr))
            return E_OUTOFMEMORY;
    }
    *text = result.release();
    return S_OK;
}

HRESULT FormatAlgorithmName(int number, WCHAR** text) {
    if (text == nullptr)
        return E_INVALIDARG;
    *text = nullptr;
    const int count = static_cast<int>(sizeof kAlgorithmTexts / sizeof kAlgorithmTexts[0]);
    // number is 1-based, so 1 maps to the first of the table's 11 entries; 0, a negative number or
    // 12 and above gives an empty copy.
    if (number < 1 || number > count)
        return WideStrDup(L"", text);
    CatalogText name(kAlgorithmTexts[number - 1]);
    return WideStrDup(name.c(), text);
}

HRESULT FormatValidityText(uint64_t start, uint64_t end, WCHAR** text) {
    if (text == nullptr)
        return E_INVALIDARG;
    *text = nullptr;
    // The date formatter answers in one static buffer: copy each date first.
    WCHAR* from = nullptr;
    HRESULT hr = WideStrDup(FormatDateStatic(&start), &from);
    if (FAILED(hr))
        return hr;
    HeapText fromHolder(from);
    WCHAR* to = nullptr;
    hr = WideStrDup(FormatDateStatic(&end), &to);
    if (FAILED(hr))
        return hr;
    HeapText toHolder(to);
    CatalogText format(kMsgValidityFormat);
    // The catalogue format receives the two dates in the order from, to; both copies are freed by
    // their holders after formatting.
    return FormatAlloc(text, format.c(), from, to);
}

// ---- General page ----

CCertGeneralPage::CCertGeneralPage(QWidget* parent) : QWidget(parent) {}

CCertGeneralPage::~CCertGeneralPage() {
    if (certificate_ != nullptr)
        certificate_->Release();
}

HRESULT CCertGeneralPage::InitPage(QTabWidget* tabs, iCertApi* certificate) {
    if (certificate == nullptr || tabs == nullptr)
        return E_INVALIDARG;
    HRESULT hr = StartPage(this, kResFormCertGeneralPg, certificate, &certificate_);
    if (FAILED(hr))
        return hr;

    // Labels are optional: a failed getter or a missing label only leaves that text out.
    SetChildLabelTextById(kMsgGeneralTitle, this, "TitleLabel", &kBold, Qt::ElideNone);
    SetChildLabelTextById(kMsgIssuedTo, this, "DeliveredToLabel1", &kBold, Qt::ElideNone);
    SetChildLabelTextById(kMsgIssuedBy, this, "DeliveredByLabel1", &kBold, Qt::ElideNone);
    {
        Counted subject, issuer;
        if (SUCCEEDED(certificate_->GetSubjectDisplayName(&subject.p)))
            AddLabelText(this, "DeliveredToLabel2", subject.p, nullptr);
        if (SUCCEEDED(certificate_->GetIssuerDisplayName(&issuer.p)))
            AddLabelText(this, "DeliveredByLabel2", issuer.p, nullptr);
        uint64_t start = 0, end = 0;
        WCHAR* validity = nullptr;
        if (SUCCEEDED(certificate_->GetValidity(&start, &end)) &&
            SUCCEEDED(FormatValidityText(start, end, &validity))) {
            // The holder frees validity when the block ends.
            HeapText holder(validity);
            AddLabelText(this, "ValidityLabel", validity, nullptr);
        }
    }

    QWidget* icon = findChild<QWidget*>(QStringLiteral("IconWidget"));
    // A missing IconWidget fails InitPage after the labels are already set, but before the tab is
    // added.
    if (icon == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    icon->setAutoFillBackground(true);
    SetBackgroundImage(kResImageCertificate, icon);

    QString title;
    LoadResQString(kMsgGeneralTab, &title);
    // Added last, so a failed InitPage never adds the tab.
    tabs->addTab(this, title);
    return S_OK;
}

// ---- Details page ----

CCertDetailsPage::CCertDetailsPage(QWidget* parent) : QWidget(parent) {}

CCertDetailsPage::~CCertDetailsPage() {
    if (certificate_ != nullptr)
        certificate_->Release();
}

HRESULT CCertDetailsPage::InitPage(QTabWidget* tabs, iCertApi* certificate) {
    if (certificate == nullptr || tabs == nullptr)
        return E_INVALIDARG;
    HRESULT hr = StartPage(this, kResFormCertDetailsPg, certificate, &certificate_);
    if (FAILED(hr))
        return hr;

    // FillDetails always returns S_OK; rows it cannot build are left out.
    FillDetails();

    auto* tree = findChild<QTreeWidget*>(QStringLiteral("DetailsTW"));
    if (tree == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // Selecting a row shows its stored value in ValueLabel.
    connect(tree, &QTreeWidget::itemSelectionChanged, this,
            &CCertDetailsPage::_on_detaisTW_itemSelectionChanged);

    QString title;
    LoadResQString(kMsgDetailsTab, &title);
    tabs->addTab(this, title);
    return S_OK;
}

HRESULT CCertDetailsPage::GetGroupItem(int group, QTreeWidgetItem** item) {
    static const struct {
        uint32_t text;
        int icon;
    } kGroups[] = {
        {kMsgGroupFields, kResImageCertificateDetails},
        {kMsgGroupExtensions, kResImageExtensionDetails},
    };
    // group is 1-based into kGroups: 1 for the fields group, 2 for the extensions group.
    if (item == nullptr || group < 1 || group > 2)
        return E_INVALIDARG;
    *item = nullptr;
    auto* tree = findChild<QTreeWidget*>(QStringLiteral("DetailsTW"));
    if (tree == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    QString text;
    LoadResQString(kGroups[group - 1].text, &text);
    // A group is found again by its caption, so each group keeps one top-level item however many
    // rows it holds.
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* top = tree->topLevelItem(i);
        if (top->text(0) == text) {
            *item = top;
            return S_OK;
        }
    }
    // The new item stays in the tree even when its icon fails to load; the error is then returned
    // and no row is added.
    auto* top = new QTreeWidgetItem(tree, QStringList(text));
    QIcon icon;
    const HRESULT hr = LoadIconFromResource(kGroups[group - 1].icon, &icon);
    if (FAILED(hr))
        return hr;
    top->setIcon(0, icon);
    *item = top;
    return S_OK;
}

HRESULT CCertDetailsPage::AddDetail(const WCHAR* name, const WCHAR* value, int group) {
    // Null or empty names and values add nothing and still count as success; this is how absent
    // fields are dropped.
    if (name == nullptr || value == nullptr || *name == 0 || *value == 0)
        return S_OK;
    QTreeWidgetItem* top = nullptr;
    const HRESULT hr = GetGroupItem(group, &top);
    if (FAILED(hr))
        return hr;
    // Column 0 holds only the name; the value lives in Qt::UserRole.
    auto* row = new QTreeWidgetItem(top, QStringList(QString::fromWCharArray(name)));
    // Field values come from the certificate: shown as text, never as markup.
    row->setData(
        0, Qt::UserRole,
        QStringLiteral("<pre>%1</pre>").arg(QString::fromWCharArray(value).toHtmlEscaped()));
    return S_OK;
}

HRESULT CCertDetailsPage::FillDetails() {
    iCertApi* const c = certificate_;
    if (c == nullptr)
        return S_OK;
    // Drops a row whose text failed, came back S_FALSE (no extension) or stayed null. Errors from
    // AddDetail are ignored, so one bad row never stops the rest.
    auto add = [this](uint32_t nameId, int group, HRESULT made, const HeapText& value) {
        if (FAILED(made) || made == S_FALSE || !value)
            return;
        CatalogText name(nameId);
        AddDetail(name.c(), value.get(), group);
    };
    const int fields = kCertDetailsGroupFields, extensions = kCertDetailsGroupExtensions;

    {
        HeapText text;
        int version = 0;
        HRESULT hr = c->GetVersion(&version);
        if (SUCCEEDED(hr))
            hr = Reformat(&text, L"%d", version);
        add(kMsgRowVersion, fields, hr, text);
    }
    {
        HeapText text;
        Counted serial;
        HRESULT hr = c->GetSerialNumber(&serial.p);
        if (SUCCEEDED(hr))
            hr = HexDump(serial, 20, &text);
        add(kMsgRowSerialNumber, fields, hr, text);
    }
    {
        HeapText text;
        int algorithm = 0;
        HRESULT hr = c->GetSignatureAlgorithm(&algorithm);
        WCHAR* name = nullptr;
        if (SUCCEEDED(hr))
            hr = FormatAlgorithmName(algorithm, &name);
        // The holder takes the result even when formatting failed; it is null then, and add drops
        // the row.
        text.reset(name);
        add(kMsgRowSignatureAlgorithm, fields, hr, text);
    }
    {
        HeapText issuer, subject;
        add(kMsgRowIssuer, fields, NameText(c, true, &issuer), issuer);
        add(kMsgRowSubject, fields, NameText(c, false, &subject), subject);
    }
    {
        uint64_t start = 0, end = 0;
        // Without a validity period, neither date row is shown.
        if (SUCCEEDED(c->GetValidity(&start, &end))) {
            for (const auto& date :
                 {std::make_pair(kMsgRowValidFrom, start), std::make_pair(kMsgRowValidTo, end)}) {
                WCHAR* wide = nullptr;
                const HRESULT hr = QStringToWide(LongDateText(date.second), &wide);
                // The temporary holder frees the wide text once add returns.
                add(date.first, fields, hr, HeapText(wide));
            }
        }
    }
    {
        HeapText text;
        add(kMsgRowPublicKey, fields, PublicKeyText(c, &text), text);
    }
    {
        HeapText usages, purposes;
        add(kMsgRowKeyUsage, extensions, KeyUsageText(c, &usages), usages);
        add(kMsgRowExtendedKeyUsage, extensions, ExtendedKeyUsageText(c, &purposes), purposes);
    }
    for (const bool authority : {true, false}) {
        HeapText text;
        Counted id;
        HRESULT hr = authority ? c->GetAuthorityKeyId(&id.p) : c->GetSubjectKeyId(&id.p);
        // S_FALSE means the extension is absent: hr reaches add unchanged and that row is dropped.
        // The authority key id row comes before the subject key id row.
        if (SUCCEEDED(hr) && hr != S_FALSE)
            hr = KeyIdentifierText(id, &text);
        add(authority ? kMsgRowAuthorityKeyId : kMsgRowSubjectKeyId, extensions, hr, text);
    }
    {
        HeapText text;
        add(kMsgRowBasicConstraints, extensions, BasicConstraintsText(c, &text), text);
    }
    return S_OK;
}

void CCertDetailsPage::_on_detaisTW_itemSelectionChanged() {
    auto* tree = findChild<QTreeWidget*>(QStringLiteral("DetailsTW"));
    auto* value = findChild<QLabel*>(QStringLiteral("ValueLabel"));
    auto* heading = findChild<QLabel*>(QStringLiteral("DetailLabel"));
    if (tree == nullptr || value == nullptr || heading == nullptr)
        return;
    const QList<QTreeWidgetItem*> selected = tree->selectedItems();
    // An empty selection leaves both labels as they were.
    if (selected.isEmpty())
        return;
    QTreeWidgetItem* item = selected.first();
    const QString text = item->data(0, Qt::UserRole).toString();
    // Group items carry no UserRole data, so selecting one clears the heading and the value. A row
    // shows its name followed by " :".
    heading->setText(text.isEmpty() ? QString() : QStringLiteral("%1 :").arg(item->text(0)));
    heading->setStyleSheet(kBold);
    // The value is the escaped <pre> text stored by AddDetail.
    value->setText(text);
}
