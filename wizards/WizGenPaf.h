// The personal-access-file wizard: the user chooses the key that will protect
// his personal access file (a new password, a key in a key file, a key on a
// token), sees where the file goes and with which key, and the creation page
// writes the file through the personal access and proves that it opens with
// that key. The runner hands the path written (and, when asked, the key) to
// its caller.
//
// Pages: 200 introduction, 201 key kind, 202 new password, 203 key file,
// 204 token, 211 creation. Which kinds are offered follows the machine
// policies; with only one, page 201 is skipped. The key opened by a page
// stays in that page's record until the wizard ends: Finish hands it out or
// closes it, every other way out leaves it to the record, which closes it.
#pragma once

#include <QObject>

#include <cstdint>

#include "crypto/servicerecords.h"
#include "personal/UserAccess.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "wizards/WizardTpl.h"

// The counted wide string the runner takes and hands out.
typedef CountedString UNIBSTR;

enum : uint32_t {
    kWizGenPafTitle = 393423,
    kWizGenPafHeading = 393424,
    kWizGenPafSubheading = 393425,
    kWizGenPafErrorCaption = 393426,
    kWizGenPafIntroText = 393427,
    kWizGenPafErrorText = 393601, // the fallback text of an error without its own
};

// The runner's block, on the runner's stack for one run.
struct GenPafParams {
    IVQCA* service;     // the caller's; not referenced by the block
    CountedString path; // in: the proposed path (null: the default); out: the path written
    uint32_t keyWanted; // 1: the caller takes the key
    KEY_HANDLE key;     // out, when wanted; 0 until set
};

class CVQUI_WPG_CWPgIntro_Datas;
class CVQUI_WPG_KeyType_Datas;
class CVQUI_WPG_NewPwd_Datas;
class CVQUI_WPG_KeyFile_Datas;
class CVQUI_WPG_TokenP11_Datas;
class CVQUI_WPG_GenPaf_Datas;

class CWizGenPaf : public CVQWizardSheetTpl<CWizGenPaf, 0, kWizGenPafTitle, 0>,
                   public virtual CVQInternalComRootTpl<CWizGenPaf> {
public:
    VQ_COM_ROOT_IUNKNOWN(CWizGenPaf)
    VQ_INTERFACE_MAP_BEGIN(iVQWizSheet)
    VQ_INTERFACE_ENTRY(iVQWizSheet)
    VQ_INTERFACE_MAP_END()

    HRESULT GetPageTable() override;
    HRESULT OnInitDone() override;
    int32_t GetNextPage(int32_t currentPageId) override;
    HRESULT OnPageInit(int32_t pageId) override;
    HRESULT OnEnd() override;

    // Once the file exists the wizard can only be finished: closing the
    // window (Escape, the title bar) finishes it, and while the file is
    // being created nothing closes it. A page's error still closes it.
    void reject() override;

    // For tests: what the policies left.
    uint32_t KindFixed() const { return m_kindFixed; }
    uint32_t KeyKind() const { return m_keyKind; }

private:
    GenPafParams* Params() const { return static_cast<GenPafParams*>(m_params); }
    void FetchDatas();
    uint32_t ChosenKind() const;
    // The record field that holds the key of the chosen kind (null: none).
    KEY_HANDLE* ChosenKeyField() const;
    uint32_t CreationState() const;

    uint32_t m_kindFixed = 0;
    uint32_t m_keyKind = 0;
    CVQUI_WPG_CWPgIntro_Datas* m_intro = nullptr;
    CVQUI_WPG_KeyType_Datas* m_keyType = nullptr;
    CVQUI_WPG_NewPwd_Datas* m_newPwd = nullptr;
    CVQUI_WPG_KeyFile_Datas* m_keyFile = nullptr;
    CVQUI_WPG_TokenP11_Datas* m_token = nullptr;
    CVQUI_WPG_GenPaf_Datas* m_genPaf = nullptr;
};

// The runner's body; see ShowWizGenPaf.
class CWizGenPafGuiThreadSafe : public QObject {
    Q_OBJECT

public slots:
    void on_ShowWizGenPaf(const VQUI_Settings* settings, IVQCA* service, UNIBSTR proposedPath,
                          UNIBSTR* path, KEY_HANDLE* key, HRESULT* result);
};

// Runs the personal-access-file wizard modally, from any thread, as a child
// of the settings' parent. 0 on success: *path (when given) is the path
// written, a new counted string for the caller to free; *key (when given) the
// key that protects the file, open in the service, for the caller to close
// (without a key out the wizard closes it). E_CANCEL when the user cancelled,
// never shown. Every other failure is shown in an error box before it is
// returned: E_VQ_VQUA_PERSONAL_LIST_MODE_DISABLED or
// E_VQ_VQUA_PERSONAL_FILE_MISSING_DISABLED when the policies forbid personal
// access files or their creation, E_VQ_NO_ACCESS_MODE_AVAILABLE when they
// allow no kind of key, or the creation's status (nothing stays written).
HRESULT ShowWizGenPaf(const VQUI_Settings* settings, IVQCA* service, UNIBSTR proposedPath,
                      UNIBSTR* path, KEY_HANDLE* key);

// Makes this wizard the one the personal access runs when it has to create
// the personal access file (PersonalAccessFileHooks::ShowWizGenPaf); the
// other entries of that table stay as they are.
void RegisterPersonalAccessFileWizard();
