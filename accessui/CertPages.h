// The two pages of the certificate properties dialog. The general page says
// to whom and by whom the certificate was issued and for how long it is
// valid; the details page lists the certificate's fields and extensions as
// rows of a two-level tree (a group, then its rows) and shows the selected
// row's whole value below the tree. Both read one decoded certificate object
// and hold a reference to it for their lifetime.
//
// A page's lifetime follows its Qt parent: once InitPage has added it to the
// tab widget, the tab widget owns it. Every text comes from the catalogue.
// GUI thread only.
//
// The value of a row is kept as rich text "<pre>value</pre>" under
// Qt::UserRole of its column 0, the value HTML-escaped: certificate fields are
// outside data, and a label that renders them as rich text must show markup
// in a name as text, never follow it (an image source naming a local file).
#pragma once

#include <QWidget>

#include <cstdint>

#include "pki/certapi.h"
#include "runtime/comroot.h"
#include "runtime/types.h"

class QTabWidget;
class QTreeWidgetItem;

enum : int {
    kResFormCertDetailsPg = 0x7A,
    kResFormCertGeneralPg = 0x7B,
    kResImageCertificate = 0xA8,
    kResImageExtensionDetails = 0xAA,
    kResImageCertificateDetails = 0xB3,
};

// The details tree's groups.
enum : int {
    kCertDetailsGroupFields = 1,
    kCertDetailsGroupExtensions = 2,
};

struct iPropertyPage : public virtual IUnknown {
    // Builds the page for the certificate and adds it to the tab widget.
    // E_INVALIDARG for a null certificate; the form's failure; a missing
    // child the page needs gives E_QT_OBJECT_NOT_FOUND. On failure the page
    // is not added.
    virtual HRESULT InitPage(QTabWidget* tabs, iCertApi* certificate) = 0;
};

// The name's attributes, one "label=value" line each, in the record's fixed
// order (not the certificate's). A heap text (free), or null with S_OK for a
// name without any attribute; E_OUTOFMEMORY.
HRESULT FormatDistinguishedName(const CertNameParts* name, WCHAR** text);
// The catalogue name of a certificate object's algorithm number (1 to 11);
// an empty heap text for any other number.
HRESULT FormatAlgorithmName(int number, WCHAR** text);
// "valid from ... to ..." with both file times as local dates.
HRESULT FormatValidityText(uint64_t start, uint64_t end, WCHAR** text);

class CCertGeneralPage : public QWidget,
                         public virtual CVQInternalComRootTpl<CCertGeneralPage>,
                         public virtual iPropertyPage {
public:
    explicit CCertGeneralPage(QWidget* parent = nullptr);
    ~CCertGeneralPage() override;

    VQ_COM_ROOT_IUNKNOWN(CCertGeneralPage)
    VQ_INTERFACE_MAP_BEGIN(iPropertyPage)
    VQ_INTERFACE_ENTRY(iPropertyPage)
    VQ_INTERFACE_MAP_END()

    HRESULT InitPage(QTabWidget* tabs, iCertApi* certificate) override;

private:
    iCertApi* certificate_ = nullptr;
};

class CCertDetailsPage : public QWidget,
                         public virtual CVQInternalComRootTpl<CCertDetailsPage>,
                         public virtual iPropertyPage {
    Q_OBJECT

public:
    explicit CCertDetailsPage(QWidget* parent = nullptr);
    ~CCertDetailsPage() override;

    VQ_COM_ROOT_IUNKNOWN(CCertDetailsPage)
    VQ_INTERFACE_MAP_BEGIN(iPropertyPage)
    VQ_INTERFACE_ENTRY(iPropertyPage)
    VQ_INTERFACE_MAP_END()

    HRESULT InitPage(QTabWidget* tabs, iCertApi* certificate) override;

    // The group's top-level item, made on first use (with the group's icon).
    // E_INVALIDARG for an unknown group, E_QT_OBJECT_NOT_FOUND without the
    // tree, the icon's failure (the item is made all the same, without it).
    HRESULT GetGroupItem(int group, QTreeWidgetItem** item);
    // A row under the group; an empty name or value adds nothing (S_OK).
    HRESULT AddDetail(const WCHAR* name, const WCHAR* value, int group);
    // Every row the certificate has; a row that cannot be made is left out.
    HRESULT FillDetails();

private slots:
    void _on_detaisTW_itemSelectionChanged();

private:
    iCertApi* certificate_ = nullptr;
};
