// The change-personal-access page (page 601), the last page of the
// change-personal-access wizard: it shows the user's current personal access
// (the old access) beside the key chosen in the wizard (the new access), each
// with its name, a kind icon and, for a certificate, the end of its validity.
// The first Finish replaces the old access by the new key in the personal
// access, tells the wizard's caller through the record's callback and turns
// the page into a conclusion with a Finish button only; the second Finish
// closes the wizard. A replacement that fails leaves the page as it was, and
// Finish may be pressed again.
//
// A personal access file is opened with the user's current access before it
// is changed (its key must be open to be wrapped again): the prompt finds a
// key the wizard already holds (the current password the replace-password
// page verified) and otherwise asks the user. Cancelling that prompt leaves
// the page as it was.
#pragma once

#include <QObject>

#include <cstdint>

#include "crypto/servicerecords.h"
#include "personal/UserAccess.h"
#include "pki/certapi.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "wizards/WizardTpl.h"

// Told once the personal access has been changed: (context, the custom final
// page flag, the crypto service, the 16-byte id of the old access, the 16-byte
// id of the new key, the new key, the record's argument, 0). Its result is not
// used.
typedef HRESULT (*ChangePersonalAccessCallback)(void* context, uint32_t customFinalPage,
                                                IVQCA* service, const GUID* oldId,
                                                const GUID* newId, KEY_HANDLE newKey,
                                                uint64_t argument, uintptr_t reserved);

class _CWPgChangeAutoKey_Datas {
public:
    _CWPgChangeAutoKey_Datas() = default;
    // Releases the crypto service and the personal access.
    virtual ~_CWPgChangeAutoKey_Datas();
    _CWPgChangeAutoKey_Datas(const _CWPgChangeAutoKey_Datas&) = delete;
    _CWPgChangeAutoKey_Datas& operator=(const _CWPgChangeAutoKey_Datas&) = delete;

    // Each holds one reference on its object (null releases the one held).
    void SetCryptoService(IVQCA* service);
    void SetPersonalAccess(IUnknown* access);

    IVQCA* cryptoService = nullptr;     // one reference
    IUnknown* personalAccess = nullptr; // answers iVQUserAccess; one reference
    KEY_HANDLE newKey = 0;              // the key chosen in the wizard, not owned
    uint32_t titleId = 0;               // 0 keeps the template's title
    uint32_t subtitleId = 0;            // 0 keeps the template's subtitle
    uint32_t options[2] = {};           // set by the wizard; not read here
    ChangePersonalAccessCallback callback = nullptr;
    void* callbackContext = nullptr;
    uint64_t callbackArgument = 0;
};

enum : uint32_t {
    kWPgChangeAutoKeyOldTitle = 393546,
    kWPgChangeAutoKeyNewTitle = 393547,
    kWPgChangeAutoKeyInformative = 393549,
    kWPgChangeAutoKeyDone = 393564,
    kWPgChangeAutoKeyFinish = 393566,
};
enum : int {
    kResFormWPgConclusion = 137,
    kResImagePasswordAccess = 177,
    kResImageCertificateAccess = 178,
};

class CWPgChangeAutoKeyImpl : public CVQWizardPageTpl<_CWPgChangeAutoKey_Datas, 0, 0>,
                              public virtual CVQInternalComRootTpl<CWPgChangeAutoKeyImpl> {
    Q_OBJECT

public:
    VQ_COM_ROOT_IUNKNOWN(CWPgChangeAutoKeyImpl)
    VQ_INTERFACE_MAP_BEGIN(iVQWizPage)
    VQ_INTERFACE_ENTRY(iVQWizPage)
    VQ_INTERFACE_MAP_END()

    CWPgChangeAutoKeyImpl() = default;
    ~CWPgChangeAutoKeyImpl() override;

    HRESULT BuildPage() override;
    void initializePage() override;
    bool validatePage() override;

    // For tests: 1 once the personal access was changed.
    uint32_t Done() const { return m_done; }

private:
    void DropCertificates();
    HRESULT DescribeAccesses();
    HRESULT ShowSide(const char* labelName, const char* expirationName, const char* iconName,
                     uint32_t accessClass, const WCHAR* label, iCertApi* certificate);
    HRESULT Replace();

    uint32_t m_done = 0;
    CountedString m_oldLabel = nullptr;
    CountedString m_oldCertificate = nullptr;
    iCertApi* m_oldCertObject = nullptr;
    uint32_t m_newClass = 0;
    CountedString m_newLabel = nullptr;
    CountedString m_newCertificate = nullptr;
    iCertApi* m_newCertObject = nullptr;
};

HRESULT CreateChangeAutoKeyPage(iVQWizPage** page);
