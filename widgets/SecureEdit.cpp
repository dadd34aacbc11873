#include "widgets/SecureEdit.h"

#include "runtime/status.h"

HRESULT SecureEditAttach(QObject*, uint32_t, uint32_t, QObject*, uint32_t) { return E_NOTIMPL; }
HRESULT SecureEditSetMode(QObject*, BOOL, uint32_t, QObject*, uint32_t) { return E_NOTIMPL; }
HRESULT SecureEditTakeText(QObject*, CountedString*) { return E_NOTIMPL; }
HRESULT SecureEditRatePassword(QObject*, uint32_t*, WCHAR**) { return E_NOTIMPL; }
HRESULT SecureEditComparePair(QObject*, QObject*, int*) { return E_NOTIMPL; }
HRESULT SecureEditCompareThree(QObject*, QObject*, QObject*, int*) { return E_NOTIMPL; }
void SecureEditUpdate(QObject*) {}
uintptr_t SecureEditGetSecureHandle(QObject*) { return 0; }
void SecureEditClear(QObject*) {}
uint32_t PasswordTooWeakCaptionId() { return 0x9001D; }
uint32_t PasswordTooWeakTextId() { return 0x9001E; }
uint32_t PasswordMismatchCaptionId() { return 0x9001F; }
uint32_t PasswordMismatchTextId() { return 0x90020; }
WCHAR* SecureEditLevelText(uint32_t) { return nullptr; }
BOOL SecureKeyboardIsAvailable() { return 0; }
HRESULT SecureKeyboardBegin() { return S_FALSE; }
void SecureKeyboardEnd() {}
