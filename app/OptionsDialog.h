// The options dialog: one page in a dialog with OK, Cancel and Apply, either
// the personal access page (create, change or re-initialise the user's
// personal access, look at its certificate) or the advanced page (the
// application settings the machine policy leaves to the user). The dialog is
// a reference-counted object (iOptionsDialog): Init, one Add...Page, Exec,
// then Release, which deletes it with its page. GUI thread only.
//
// Only OK and Apply save the advanced page, and only into the user's own
// values: an option the policy forces is shown disabled and never written.
#pragma once

#include <QDialog>

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/interfaces.h"
#include "runtime/types.h"

class QAbstractButton;
class CAdvancedPage;
class CPersonalAccessPage;

enum : int {
    kResFormOptionsDialog = 0x5B,
    kResFormOptionsPersonalAccess = 0x5C,
    kResFormOptionsAdvanced = 0x5D,
};

struct iOptionsDialog : public virtual IUnknown {
    // Builds the dialog from its form over the parent; 0, the form's
    // failure, or E_QT_OBJECT_NOT_FOUND.
    virtual HRESULT Init(QWidget* parent) = 0;
    virtual HRESULT AddPersonalAccessPage() = 0;
    virtual HRESULT AddAdvancedPage() = 0;
    // Runs the dialog modally; always 0.
    virtual HRESULT Exec() = 0;
};

class COptionsDialog : public QDialog,
                       public virtual CVQInternalComRootTpl<COptionsDialog>,
                       public virtual iOptionsDialog {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(COptionsDialog)
    VQ_INTERFACE_MAP_BEGIN(iOptionsDialog)
    VQ_INTERFACE_ENTRY(iOptionsDialog)
    VQ_INTERFACE_MAP_END()

    HRESULT Init(QWidget* parent) override;
    HRESULT AddPersonalAccessPage() override;
    HRESULT AddAdvancedPage() override;
    HRESULT Exec() override;

    // For tests: the pages (null until added).
    CPersonalAccessPage* GetPersonalAccessPage() const { return m_personalAccessPage; }
    CAdvancedPage* GetAdvancedPage() const { return m_advancedPage; }

private slots:
    void _on_buttonbox_clicked(QAbstractButton* button);

private:
    friend class CVQInternalComRootTpl<COptionsDialog>;
    COptionsDialog();
    ~COptionsDialog() override;

    HRESULT AddPage(uint32_t titleId, QWidget* page);

    CPersonalAccessPage* m_personalAccessPage = nullptr;
    CAdvancedPage* m_advancedPage = nullptr;
};

// E_INVALIDARG for a null out; else a new dialog with one reference.
HRESULT CreateOptionsDialog(iOptionsDialog** out);

// Which page ShowOptionsDialog shows.
enum : uint32_t { kOptionsPagePersonalAccess = 0, kOptionsPageAdvanced = 1 };

// Creates the dialog over the parent with the page, runs it and releases it:
// the entry point of the main window's settings menu and of any other window
// that offers the options (E_INVALIDARG for another page number).
HRESULT ShowOptionsDialog(QWidget* parent, uint32_t page);
