#include "widgets/SecureEdit.h"

#include <QLineEdit>
#include <QVariant>

#include <cstdlib>
#include <new>

#include "crypto/memory.h"
#include "personal/PasswordRules.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"

namespace {

// One per secure edit, owned through the edit's property (a void* QVariant).
// The partner is the paired edit's state, this state itself, or none.
struct SecureEditState {
    QLineEdit* edit;
    uint32_t secureMode; // flags bit 0 at attach time
    uint32_t flags;
    uintptr_t secureHandle; // the secure keyboard's input handle; 0 here
    uint32_t policyBase;
    SecureEditState* partner;
    uint32_t duration;                 // ms; kept for the secure keyboard
    PasswordPolicyRecord* policy;      // read on the first rating
    QMetaObject::Connection destroyed; // frees the state with its edit
};

SecureEditState* StateOf(QObject* edit) {
    if (edit == nullptr)
        return nullptr;
    return static_cast<SecureEditState*>(edit->property(kSecureEditProperty).value<void*>());
}

// Frees a state that no property holds any more; a partner that still
// points at it is left unpaired.
void FreeState(SecureEditState* state) {
    if (state == nullptr)
        return;
    QObject::disconnect(state->destroyed);
    if (state->partner != nullptr && state->partner != state && state->partner->partner == state)
        state->partner->partner = nullptr;
    FreePasswordPolicy(state->policy);
    delete state;
}

// The characters of a UTF-16 text as code points, written straight into a
// block of the caller's (count: the number of code points). No temporary
// copy of the password is made on the way.
uint32_t CodePointCount(const QString& text) {
    uint32_t count = 0;
    const int units = text.size();
    for (int i = 0; i < units; ++i, ++count)
        if (text.at(i).isHighSurrogate() && i + 1 < units && text.at(i + 1).isLowSurrogate())
            ++i;
    return count;
}

void CopyCodePoints(const QString& text, WCHAR* out) {
    const int units = text.size();
    for (int i = 0; i < units; ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < units && text.at(i + 1).isLowSurrogate()) {
            *out++ = static_cast<WCHAR>(QChar::surrogateToUcs4(c, text.at(i + 1)));
            ++i;
        } else {
            *out++ = static_cast<WCHAR>(c.unicode());
        }
    }
}

QLineEdit* LineEdit(SecureEditState* state) {
    return state->edit;
}

// The edit's text as a new wide string (n characters and a terminator).
HRESULT SecureEditCopyText(SecureEditState* state, WCHAR** text, uint32_t* length) {
    *text = nullptr;
    *length = 0;
    const QString current = LineEdit(state)->text();
    const uint32_t n = CodePointCount(current);
    WCHAR* copy = static_cast<WCHAR*>(malloc((static_cast<size_t>(n) + 1) * sizeof(WCHAR)));
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    CopyCodePoints(current, copy);
    copy[n] = L'\0';
    *text = copy;
    *length = n;
    return S_OK;
}

void WipeAndFree(WCHAR* text, uint32_t length) {
    if (text == nullptr)
        return;
    ZeroBuffer(text, (static_cast<size_t>(length) + 1) * sizeof(WCHAR));
    free(text);
}

// Two copies that are wiped and freed whatever happens.
struct TextCopy {
    WCHAR* text = nullptr;
    uint32_t length = 0;
    TextCopy() = default;
    TextCopy(const TextCopy&) = delete;
    TextCopy& operator=(const TextCopy&) = delete;
    ~TextCopy() { WipeAndFree(text, length); }
    HRESULT From(SecureEditState* state) { return SecureEditCopyText(state, &text, &length); }
};

} // namespace

HRESULT SecureEditAttach(QObject* edit, uint32_t flags, uint32_t duration, QObject* partner,
                         uint32_t policyBase) {
    QLineEdit* line = qobject_cast<QLineEdit*>(edit);
    if (line == nullptr)
        return E_INVALIDARG;
    SecureEditState* partnerState = nullptr;
    if (partner != nullptr && partner != edit) {
        partnerState = StateOf(partner);
        if (partnerState == nullptr)
            return E_UNEXPECTED;
    }
    if ((flags & kSecureEditUseKeyboard) != 0)
        return E_NOTIMPL; // the secure keyboard is not available
    SecureEditState* state = new (std::nothrow) SecureEditState{
        line,    flags & kSecureEditUseKeyboard, flags, 0, policyBase, nullptr, duration,
        nullptr, QMetaObject::Connection()};
    if (state == nullptr)
        return E_OUTOFMEMORY;
    // An earlier state of the same edit is replaced and freed, and no partner
    // keeps pointing at it.
    SecureEditState* previous = StateOf(edit);
    edit->setProperty(kSecureEditProperty, QVariant::fromValue(static_cast<void*>(state)));
    FreeState(previous);
    state->destroyed = QObject::connect(line, &QObject::destroyed, [state] { FreeState(state); });
    line->setEchoMode((flags & kSecureEditShowText) != 0 ? QLineEdit::Normal : QLineEdit::Password);
    if (partner == edit) {
        state->partner = state;
        return S_OK;
    }
    if (partnerState == nullptr)
        return S_OK;
    if (partnerState->partner != nullptr)
        return E_DENIED; // the new state stays, unpaired
    state->partner = partnerState;
    partnerState->partner = state;
    return S_OK;
}

HRESULT SecureEditSetMode(QObject* edit, BOOL secure, uint32_t duration, QObject* partner,
                          uint32_t policyBase) {
    SecureEditState* state = StateOf(edit);
    if (state == nullptr)
        return E_UNEXPECTED;
    uint32_t flags = state->flags & ~kSecureEditUseKeyboard;
    if (secure)
        flags |= kSecureEditUseKeyboard;
    edit->setProperty(kSecureEditProperty, QVariant::fromValue(static_cast<void*>(nullptr)));
    FreeState(state);
    const HRESULT hr = SecureEditAttach(edit, flags, duration, partner, policyBase);
    return hr > 0 ? S_OK : hr;
}

HRESULT SecureEditTakeText(QObject* edit, CountedString* text) {
    if (text == nullptr)
        return E_INVALIDARG;
    *text = nullptr;
    SecureEditState* state = StateOf(edit);
    if (state == nullptr)
        return E_UNEXPECTED;
    if (state->secureMode)
        return S_OK;
    const QString current = LineEdit(state)->text();
    const uint32_t n = CodePointCount(current);
    CountedString copy = CountedStringAllocLen(nullptr, n);
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    CopyCodePoints(current, copy);
    LineEdit(state)->clear();
    *text = copy;
    return S_OK;
}

HRESULT SecureEditRatePassword(QObject* edit, uint32_t* level, WCHAR** levelText) {
    if (level == nullptr)
        return E_INVALIDARG;
    if (levelText != nullptr)
        *levelText = nullptr;
    SecureEditState* state = StateOf(edit);
    if (state == nullptr)
        return E_UNEXPECTED;
    if (state->policy == nullptr) {
        state->policy = ReadPasswordPolicy(state->policyBase, state->secureMode);
        if (state->policy == nullptr)
            return E_OUTOFMEMORY;
    }
    if (!state->secureMode) {
        TextCopy copy;
        HRESULT hr = copy.From(state);
        if (FAILED(hr))
            return hr;
        hr = RatePasswordStrength(copy.text, copy.length, state->policy, level);
        if (FAILED(hr))
            return hr;
    }
    if (levelText != nullptr) {
        *levelText = SecureEditLevelText(*level);
        if (*levelText == nullptr)
            return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT SecureEditComparePair(QObject* edit, QObject* partner, int* result) {
    if (result == nullptr)
        return E_INVALIDARG;
    *result = 0;
    SecureEditState* first = StateOf(edit);
    SecureEditState* second = StateOf(partner);
    if (first == nullptr || second == nullptr)
        return E_UNEXPECTED;
    if (first->secureMode) {
        if (!second->secureMode)
            return E_INVALIDARG;
        return second == first->partner ? S_OK : E_DENIED;
    }
    if (second->secureMode)
        return E_INVALIDARG;
    if (second != first->partner)
        return E_DENIED;
    TextCopy a, b;
    HRESULT hr = a.From(first);
    if (SUCCEEDED(hr))
        hr = b.From(second);
    if (FAILED(hr))
        return hr;
    *result = CompareCountedWide(a.text, a.length, b.text, b.length);
    return S_OK;
}

HRESULT SecureEditCompareThree(QObject* oldEdit, QObject* newEdit, QObject* confirmEdit,
                               int* result) {
    if (result == nullptr)
        return E_INVALIDARG;
    *result = 0;
    SecureEditState* old = StateOf(oldEdit);
    SecureEditState* fresh = StateOf(newEdit);
    SecureEditState* confirm = StateOf(confirmEdit);
    if (old == nullptr || fresh == nullptr || confirm == nullptr)
        return E_UNEXPECTED;
    if (old->secureMode) {
        if (!fresh->secureMode || !confirm->secureMode)
            return E_INVALIDARG;
        return confirm == fresh->partner ? S_OK : E_DENIED;
    }
    if (fresh->secureMode || confirm->secureMode)
        return E_INVALIDARG;
    if (confirm != fresh->partner)
        return E_DENIED;
    TextCopy newText, confirmText, oldText;
    HRESULT hr = newText.From(fresh);
    if (SUCCEEDED(hr))
        hr = confirmText.From(confirm);
    if (FAILED(hr))
        return hr;
    // The caller checks the pair first: a pair that differs is a misuse.
    if (CompareCountedWide(newText.text, newText.length, confirmText.text, confirmText.length) != 1)
        return E_UNEXPECTED;
    hr = oldText.From(old);
    if (FAILED(hr))
        return hr;
    *result =
        CompareCountedWide(oldText.text, oldText.length, newText.text, newText.length) != 1 ? 1 : 0;
    return S_OK;
}

void SecureEditUpdate(QObject* edit) {
    (void)StateOf(edit); // a hook for the secure keyboard
}

uintptr_t SecureEditGetSecureHandle(QObject* edit) {
    SecureEditState* state = StateOf(edit);
    return state != nullptr && state->secureMode ? state->secureHandle : 0;
}

void SecureEditClear(QObject* edit) {
    SecureEditState* state = StateOf(edit);
    if (state != nullptr && !state->secureMode)
        LineEdit(state)->clear();
}

uint32_t PasswordTooWeakCaptionId() {
    return 0x9001D;
}
uint32_t PasswordTooWeakTextId() {
    return 0x9001E;
}
uint32_t PasswordMismatchCaptionId() {
    return 0x9001F;
}
uint32_t PasswordMismatchTextId() {
    return 0x90020;
}

WCHAR* SecureEditLevelText(uint32_t level) {
    const uint32_t id = level == 2 ? 0x9001B : level == 3 ? 0x9001C : 0x9001A;
    WCHAR* text = LoadCatalogString(id);
    WCHAR* copy = nullptr;
    // The catalogue's text may be its static out-of-memory marker: hand out a
    // heap copy the caller frees like any other.
    if (FAILED(WideStrDup(text, &copy)))
        copy = nullptr;
    FreeCatalogString(text);
    return copy;
}

BOOL SecureKeyboardIsAvailable() {
    return 0;
}
HRESULT SecureKeyboardBegin() {
    return S_FALSE;
}
void SecureKeyboardEnd() {}
