// Opening an access file's key with a held key or through the prompt.
#include "personal/AccessUnlock.h"

HRESULT CreateAccessOpenWnd(IVQCA*, const WCHAR*, const WCHAR*, iKfsOpenPrompt** openWindow,
                            uint32_t*) {
    if (openWindow != nullptr)
        *openWindow = nullptr;
    return E_NOTIMPL;
}

HRESULT PromptAccessKey(IVQCA*, const VQCA_AccessInfo*, uint32_t, const KEY_HANDLE*, uint32_t,
                        const WCHAR*, const WCHAR*, uint32_t, const VQUI_Settings*, GUID*,
                        KEY_HANDLE*) {
    return E_NOTIMPL;
}

HRESULT UnlockWrappingsKey(IVQCA*, iCtlWrappings*, iEncryptionKey*, const WCHAR*, const WCHAR*,
                           const WCHAR*, uint32_t, uint32_t, const VQUI_Settings*, KEY_HANDLE*) {
    return E_NOTIMPL;
}

HRESULT UnlockAccessFile(IVQCA*, iAccessFile*, const WCHAR*, const WCHAR*, const WCHAR*, uint32_t,
                         uint32_t, const VQUI_Settings*, KEY_HANDLE*) {
    return E_NOTIMPL;
}

HRESULT ReportCommandEvent(uint32_t, const WCHAR*, BOOL, BOOL) {
    return E_NOTIMPL;
}
