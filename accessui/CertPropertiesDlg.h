// The certificate properties dialog: the one way the application shows an
// X.509 certificate to the user. A modal dialog with two tabs, the general
// page (to whom, by whom, validity) and the details page (the fields and
// extensions as a tree), both read from one decoded certificate object. The
// dialog only displays; it changes nothing and answers no choice.
//
// GUI thread only. RegisterCertificatePropertiesHook makes it the dialog that
// the mandatory-access warning opens for a certificate row; the start-up
// module calls it with the GUI form of the user interaction.
#pragma once

#include <QDialog>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

class QWidget;

enum : int { kResFormCertPropertiesDlg = 0x7C };

struct iPropertyDialog : public virtual IUnknown {
    // Decodes the certificate (its DER bytes in *certificate, referred to, not
    // copied: the variable stays valid and unchanged while the dialog lives)
    // and builds the dialog with its pages. The decoder's status for bytes
    // that are not a certificate; E_QT_OBJECT_NOT_FOUND for a form without
    // its layout.
    virtual HRESULT SetCertificate(CountedString* certificate) = 0;
    // Runs the dialog; S_OK however it was closed.
    virtual HRESULT DoModal() = 0;
};

class CCertPropertiesDlg : public QDialog,
                           public virtual CVQInternalComRootTpl<CCertPropertiesDlg>,
                           public virtual iPropertyDialog {
    Q_OBJECT

public:
    explicit CCertPropertiesDlg(QWidget* parent = nullptr);
    ~CCertPropertiesDlg() override;

    VQ_COM_ROOT_IUNKNOWN(CCertPropertiesDlg)
    VQ_INTERFACE_MAP_BEGIN(iPropertyDialog)
    VQ_INTERFACE_ENTRY(iPropertyDialog)
    VQ_INTERFACE_MAP_END()

    HRESULT SetCertificate(CountedString* certificate) override;
    HRESULT DoModal() override;
};

// Shows the certificate whose DER bytes *certificate holds in a modal dialog
// and returns when the user has closed it: S_OK, or the failure that kept the
// dialog from opening (nothing is shown then). The variable must stay valid
// and unchanged until the call returns.
HRESULT ShowCertificateProperties(CountedString* certificate);

// The same in the form of the mandatory-access warning's hook (the parent is
// not used: the dialog is a top-level window).
HRESULT ShowCertificatePropertiesOver(QWidget* parent, CountedString certificate);
// Fills that hook (widgets/MandatoryWrnDlg.h) with ShowCertificatePropertiesOver.
void RegisterCertificatePropertiesHook();
