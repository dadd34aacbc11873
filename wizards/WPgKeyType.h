// The key-type page: the user chooses the kind of key of a new access, a
// password (1), a key file (2) or a token (3). The machine policies and the
// wizard decide which kinds are offered and which is preselected; the wizard
// reads the choice back in its GetNextPage hook. With no kind offered the
// page ends the wizard with E_VQ_NO_ACCESS_MODE_AVAILABLE as soon as it is
// reached.
#pragma once

#include <QObject>

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/types.h"
#include "wizards/WizardTpl.h"

enum : uint32_t {
    kKeyKindPassword = 1,
    kKeyKindKeyFile = 2,
    kKeyKindToken = 3,
};

class CVQUI_WPG_KeyType_Datas {
public:
    virtual ~CVQUI_WPG_KeyType_Datas() {}

    uint32_t preselectedKind = 0; // in: checked when offered
    uint32_t hidePassword = 0;    // in: non-zero hides the password choice
    uint32_t ignorePolicies = 0;  // in: non-zero offers every kind the policies disable
    uint32_t chosenKind = 0;      // out: 1, 2 or 3
};

enum : uint32_t {
    kWPgKeyTypeTitle = 393459,
    kWPgKeyTypeSubtitle = 393460,
    kWPgKeyTypeChoicesText = 393461, // above the choices
    kWPgKeyTypePasswordText = 393462,
    kWPgKeyTypeKeyFileText = 393463,
    kWPgKeyTypeTokenText = 393464,
};
enum : int {
    kResFormWPgKeyType = 141,
    kResImageKeyKinds = 187, // 25 x 25 tiles: password, key file, token
};

class VQUI_WPG_KeyTypeImpl
    : public CVQWizardPageTpl<CVQUI_WPG_KeyType_Datas, kWPgKeyTypeTitle, kWPgKeyTypeSubtitle>,
      public virtual CVQInternalComRootTpl<VQUI_WPG_KeyTypeImpl> {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(VQUI_WPG_KeyTypeImpl)
    VQ_INTERFACE_MAP_BEGIN(iVQWizPage)
    VQ_INTERFACE_ENTRY(iVQWizPage)
    VQ_INTERFACE_MAP_END()

    HRESULT BuildPage() override;
    void initializePage() override;
    bool validatePage() override;

    // One offered (or hidden) kind.
    struct Choice {
        const char* button;
        const char* icon;
        uint32_t textId;
        int tile;
        int hidden;
        uint32_t kind;
    };

private slots:
    void _onRadioButton_clicked();

private:
    void FillChoices();

    Choice m_choices[3] = {};
};

HRESULT CreateKeyTypePage(iVQWizPage** page);
