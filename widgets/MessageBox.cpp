// Message boxes on the GUI thread, the catalogue wrappers and the standard
// error box for a status code.
#include "widgets/MessageBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMetaObject>

#include <cwchar>

#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace {

// A catalogue text, freed with the catalogue's own function (its out-of-memory
// text is static). Catalogue functions never return null.
class CatalogText {
public:
    // Takes ownership of one catalogue string. Copying is deleted so that each string is freed by
    // exactly one destructor, on every return path of the functions below.
    explicit CatalogText(WCHAR* text) : text_(text) {}
    ~CatalogText() { FreeCatalogString(text_); }
    CatalogText(const CatalogText&) = delete;
    CatalogText& operator=(const CatalogText&) = delete;
    const WCHAR* get() const { return text_; }
    // The catalogue answers an exhausted heap with this text instead of failing.
    bool failed() const { return text_ == nullptr || wcscmp(text_, L"MALLOCERROR") == 0; }

private:
    WCHAR* text_;
};

// The QMessageBox flags for one button set, plus the same buttons in the order that the
// default-button bits count. NoButton fills the positions that a set with fewer than three buttons
// leaves empty.
struct ButtonSet {
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton order[3];
};

// The row index is the set value from the type word's low four bits, matching kMbOk to
// kMbRetryCancel (0 to 5), so the rows must stay in this order.
const ButtonSet kButtonSets[] = {
    {QMessageBox::Ok, {QMessageBox::Ok, QMessageBox::NoButton, QMessageBox::NoButton}},
    {QMessageBox::Ok | QMessageBox::Cancel,
     {QMessageBox::Ok, QMessageBox::Cancel, QMessageBox::NoButton}},
    {QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore,
     {QMessageBox::Abort, QMessageBox::Retry, QMessageBox::Ignore}},
    {QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
     {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}},
    {QMessageBox::Yes | QMessageBox::No,
     {QMessageBox::Yes, QMessageBox::No, QMessageBox::NoButton}},
    {QMessageBox::Retry | QMessageBox::Cancel,
     {QMessageBox::Retry, QMessageBox::Cancel, QMessageBox::NoButton}},
};

// The text used as a wide printf format with the arguments; a copy of the
// text unchanged when formatting fails. Null only when out of memory.
WCHAR* FormatOrCopy(const WCHAR* format, va_list arguments) {
    // The list is formatted through a va_copy, so the caller's list is not consumed here. When
    // formatting fails, any partial result is freed and the raw format is duplicated, so its
    // placeholders then show unformatted.
    WCHAR* text = nullptr;
    va_list copy;
    va_copy(copy, arguments);
    HRESULT hr = FormatAllocV(&text, format, copy);
    va_end(copy);
    if (SUCCEEDED(hr) && text != nullptr)
        return text;
    free(text);
    return wcsdup(format);
}

// Works like FormatOrCopy with a single text argument. For example, the caption "Cannot open %ls"
// with the argument "a.vyn" gives "Cannot open a.vyn".
WCHAR* FormatOrCopy1(const WCHAR* format, const WCHAR* argument) {
    WCHAR* text = nullptr;
    if (SUCCEEDED(FormatAlloc(&text, format, argument)) && text != nullptr)
        return text;
    free(text);
    return wcsdup(format);
}

// The caption of a status box: the caption id's text, formatted with the
// argument when one is given.
HRESULT CaptionText(uint32_t captionId, const WCHAR* captionArg, HeapText* caption) {
    // The catalogue answers an exhausted heap with its static text, which is reported here as
    // E_OUTOFMEMORY. The caption is then copied or formatted into heap text that the caller owns.
    CatalogText text(LoadCatalogString(captionId));
    if (text.failed())
        return E_OUTOFMEMORY;
    caption->reset(captionArg != nullptr ? FormatOrCopy1(text.get(), captionArg)
                                         : wcsdup(text.get()));
    return *caption ? S_OK : E_OUTOFMEMORY;
}

// The body of a status box's text: the text id's text formatted with the
// arguments; none without an id.
HRESULT BodyText(uint32_t textId, va_list arguments, HeapText* body) {
    // Without an id the body stays null; JoinText then treats it as absent, and the box shows only
    // the bracketed description.
    if (textId == 0)
        return S_OK;
    CatalogText text(LoadCatalogString(textId));
    if (text.failed())
        return E_OUTOFMEMORY;
    body->reset(FormatOrCopy(text.get(), arguments));
    return *body ? S_OK : E_OUTOFMEMORY;
}

// Joins the body and the description as the status box shows them.
HRESULT JoinText(const WCHAR* body, const WCHAR* description, HeapText* text) {
    // With body "Copy failed" and description "Access denied" the text is "Copy failed\n[Access
    // denied]". With both null, the text stays null and S_OK is still returned.
    WCHAR* joined = nullptr;
    HRESULT hr = S_OK;
    if (body != nullptr && description != nullptr)
        hr = FormatAlloc(&joined, L"%ls\n[%ls]", body, description);
    else if (body != nullptr)
        hr = FormatAlloc(&joined, L"%ls", body);
    else if (description != nullptr)
        hr = FormatAlloc(&joined, L"[%ls]", description);
    if (FAILED(hr))
        return hr;
    text->reset(joined);
    return S_OK;
}

// The two forms of the status box. Neither puts the status code in the
// caption: the caption names the operation, the text says what failed in
// words (the status's own message; a code shows only for a status that has
// none).
struct StatusBoxStyle {
    const WCHAR* fixedFallback; // null: the catalogue's fallback text
    bool arrowCursor;
};

// S_PARTIAL counts as a success code, so it does get a box. Because FAILED is false for it, its
// box has a caption and a body but no bracketed description.
HRESULT StatusBox(const StatusBoxStyle& style, HRESULT code, QWidget* parent, uint32_t captionId,
                  const WCHAR* captionArg, uint32_t textId, va_list arguments) {
    if (code == E_CANCEL || (SUCCEEDED(code) && code != S_PARTIAL))
        return 1;
    VQ_RUNTIME_CHECK(captionId != 0);
    // The code as unsigned so that %08X prints a failure such as 0x80070005 as "80070005" and not
    // as a negative number.
    const uint32_t value = static_cast<uint32_t>(code);
    HeapText caption;
    if (captionId != 0) {
        HRESULT hr = CaptionText(captionId, captionArg, &caption);
        if (FAILED(hr))
            return hr;
    } else {
        WCHAR* plain = nullptr;
        HRESULT hr = FormatAlloc(&plain, L"Error 0x%08X", value);
        if (FAILED(hr))
            return hr;
        caption.reset(plain);
    }

    HeapText description;
    // The description is built only for failure codes. FormatErrorMessage returns a catalogue
    // string, so it is copied with wcsdup into heap text, and CatalogText frees the catalogue
    // copy.
    if (FAILED(code)) {
        WCHAR* text;
        if (style.fixedFallback != nullptr) {
            text = FormatErrorMessage(value, style.fixedFallback);
        } else {
            // The catalogue's fallback text is loaded only for the kCodeFirst style; kCodeAfter
            // passes its fixed "[%08X]" form instead.
            CatalogText fallback(LoadCatalogString(0x000C0011));
            if (fallback.failed())
                return E_OUTOFMEMORY;
            text = FormatErrorMessage(value, fallback.get());
        }
        CatalogText owned(text);
        if (owned.failed())
            return E_OUTOFMEMORY;
        description.reset(wcsdup(owned.get()));
        if (!description)
            return E_OUTOFMEMORY;
    }

    HeapText body;
    HRESULT hr = BodyText(textId, arguments, &body);
    if (FAILED(hr))
        return hr;
    HeapText text;
    hr = JoinText(body.get(), description.get(), &text);
    if (FAILED(hr))
        return hr;

    VQ_RUNTIME_CHECK(text != nullptr);
    MessageBoxCtx ctx;
    ctx.parent = parent;
    // 0x10 decodes to the critical icon with set 0, so the box has a single OK button and no
    // explicit default.
    DecodeMessageBoxType(kMbIconCritical, &ctx);
    ctx.text = text.get();
    ctx.caption = caption.get();
    ctx.arrowCursor = style.arrowCursor ? 1 : 0;
    // The box is built and run on the GUI thread. Its Exec status and the pressed button are both
    // ignored: any box that has been shown returns 0.
    CMessageBoxWndGuiThreadSafe box;
    box.Exec(&ctx);
    return 0;
}

// kCodeFirst uses the catalogue fallback and shows the arrow cursor while the box runs; kCodeAfter
// uses the fixed "[%08X]" and leaves the cursor alone.
const StatusBoxStyle kCodeFirst = {nullptr, true};
const StatusBoxStyle kCodeAfter = {L"[%08X]", false};

// Returns 0 when the GUI-thread box could not be built; otherwise it returns the result id stored
// by on_iExec_Asked.
int RunBox(QWidget* parent, const WCHAR* text, const WCHAR* caption, unsigned type) {
    MessageBoxCtx ctx;
    ctx.parent = parent;
    DecodeMessageBoxType(type, &ctx);
    ctx.text = text;
    ctx.caption = caption;
    CMessageBoxWndGuiThreadSafe box;
    if (FAILED(box.Exec(&ctx)))
        return 0;
    return ctx.result;
}

} // namespace

// Worked example: the type word 0x124 gives set 4 (Yes and No), icon 0x20 (question) and default
// bits 0x100 (position 1), so No becomes the default button.
void DecodeMessageBoxType(unsigned type, MessageBoxCtx* ctx) {
    const unsigned set = type & 0xF;
    const unsigned icon = type & 0xF0;
    const unsigned defaultBits = type & 0xF00;
    switch (icon) {
    case kMbIconCritical:
        ctx->icon = QMessageBox::Critical;
        break;
    case kMbIconQuestion:
        ctx->icon = QMessageBox::Question;
        break;
    case kMbIconWarning:
        ctx->icon = QMessageBox::Warning;
        break;
    case kMbIconInformation:
        ctx->icon = QMessageBox::Information;
        break;
    default:
        ctx->icon = QMessageBox::NoIcon;
        break;
    }
    // A set no caller uses would give a box without buttons that nobody can
    // close: it gets the OK button.
    const ButtonSet& buttons =
        set < sizeof kButtonSets / sizeof kButtonSets[0] ? kButtonSets[set] : kButtonSets[0];
    ctx->buttons = buttons.buttons;
    // Set 0, which is OK alone, and any out-of-range set get no explicit default, which leaves the
    // choice to QMessageBox.
    if (set == 0 || set >= sizeof kButtonSets / sizeof kButtonSets[0]) {
        ctx->defaultButton = QMessageBox::NoButton;
        return;
    }
    // Position 2 is taken only for sets 2 and 3, the only rows with three buttons. DefaultButton3
    // on any other set, and any other value of the default bits, keeps the first button as the
    // default.
    int position = 0;
    if (defaultBits == kMbDefaultButton2)
        position = 1;
    else if (defaultBits == kMbDefaultButton3 && (set == 2 || set == 3))
        position = 2;
    ctx->defaultButton = buttons.order[position];
}

// Runs on the GUI thread, reached through Exec. Passing windowFlags() to setParent keeps the box a
// separate dialog window instead of embedding it as a child of the caller's widget.
void CMessageBox::on_iExec_Asked(MessageBoxCtx* pCtx) {
    if (pCtx == nullptr)
        return;
    setParent(pCtx->parent, windowFlags());
    setIcon(pCtx->icon);
    setStandardButtons(pCtx->buttons);
    setDefaultButton(pCtx->defaultButton);
    setWindowTitle(pCtx->caption != nullptr ? QString::fromWCharArray(pCtx->caption) : QString());
    setText(pCtx->text != nullptr ? QString::fromWCharArray(pCtx->text) : QString());
    // The override cursor is pushed before exec and popped after it under the same condition, so
    // the application's cursor stack stays balanced.
    if (pCtx->arrowCursor)
        QApplication::setOverrideCursor(Qt::ArrowCursor);
    exec();
    if (pCtx->arrowCursor)
        QApplication::restoreOverrideCursor();
    // Each entry's index + 1 is its result id, so Ok gives 1 and No gives 7, matching kIdOk to
    // kIdNo. button() returns null for a button the box lacks, which is why clicked is checked for
    // null first.
    static const QMessageBox::StandardButton kResults[] = {
        QMessageBox::Ok,     QMessageBox::Cancel, QMessageBox::Abort, QMessageBox::Retry,
        QMessageBox::Ignore, QMessageBox::Yes,    QMessageBox::No};
    QAbstractButton* clicked = clickedButton();
    pCtx->result = 0;
    for (int i = 0; i < 7; ++i) {
        QAbstractButton* candidate = button(kResults[i]);
        if (clicked != nullptr && candidate == clicked) {
            pCtx->result = i + 1;
            break;
        }
    }
}

// Request hands the lambda to the GUI thread's CMessageBox. The direct connection runs the slot at
// once inside that call, so ctx, which lives on the caller's stack, is filled before the blocked
// caller resumes.
HRESULT CMessageBoxWndGuiThreadSafe::Exec(MessageBoxCtx* ctx) {
    return Request([ctx](CMessageBox* box) {
        QMetaObject::invokeMethod(box, "on_iExec_Asked", Qt::DirectConnection,
                                  Q_ARG(MessageBoxCtx*, ctx));
    });
}

// A thin forward to RunBox; it returns 1 to 7 for the pressed button, or 0.
int MessageBoxThreadSafe(QWidget* parent, const WCHAR* text, const WCHAR* caption, unsigned type) {
    return RunBox(parent, text, caption, type);
}

// Returns the pressed button id. Both catalogue texts stay alive until the box has closed and are
// freed when the function returns.
int MessageBoxById(QWidget* parent, uint32_t textId, uint32_t captionId, unsigned type) {
    CatalogText text(LoadCatalogString(textId));
    CatalogText caption(LoadCatalogString(captionId));
    return MessageBoxThreadSafe(parent, text.get(), caption.get(), type);
}

// The pressed button is ignored; S_OK follows once the box has closed.
HRESULT ErrorBoxCaptionId(QWidget* parent, const WCHAR* text, uint32_t captionId) {
    CatalogText caption(LoadCatalogString(captionId));
    if (caption.failed())
        return E_OUTOFMEMORY;
    MessageBoxThreadSafe(parent, text, caption.get(), kMbIconCritical);
    return S_OK;
}

HRESULT ErrorBoxById(QWidget* parent, uint32_t textId, uint32_t captionId) {
    CatalogText text(LoadCatalogString(textId));
    CatalogText caption(LoadCatalogString(captionId));
    if (text.failed() || caption.failed())
        return E_OUTOFMEMORY;
    MessageBoxThreadSafe(parent, text.get(), caption.get(), kMbIconCritical);
    return S_OK;
}

// FormatErrorMessage gives the code's registered message, or the fallback used as a format with
// the code. Its result is a catalogue string, freed here after the box closes.
HRESULT ErrorBoxFormattedText(QWidget* parent, HRESULT code, const WCHAR* caption,
                              const WCHAR* fallbackFormat) {
    VQ_RUNTIME_CHECK(caption != nullptr);
    CatalogText text(FormatErrorMessage(static_cast<uint32_t>(code), fallbackFormat));
    if (text.failed())
        return E_OUTOFMEMORY;
    MessageBoxThreadSafe(parent, text.get(), caption, kMbIconCritical);
    return S_OK;
}

// Loads both catalogue texts, then delegates to ErrorBoxFormattedText; the caption it passes is
// therefore never null.
HRESULT ErrorBoxFormatted(QWidget* parent, HRESULT code, uint32_t captionId, uint32_t fallbackId) {
    CatalogText caption(LoadCatalogString(captionId));
    CatalogText fallback(LoadCatalogString(fallbackId));
    if (caption.failed() || fallback.failed())
        return E_OUTOFMEMORY;
    return ErrorBoxFormattedText(parent, code, caption.get(), fallback.get());
}

// The text is built in two steps. First comes the code's description, or the fallback formatted
// with the code. Then the text of textId is formatted with that description as its one argument.
// For example, "Opening failed: %ls" with "Access denied" gives "Opening failed: Access denied".
HRESULT ErrorBoxWithHResult(QWidget* parent, uint32_t textId, HRESULT code, uint32_t captionId,
                            uint32_t fallbackId) {
    CatalogText caption(LoadCatalogString(captionId));
    CatalogText fallback(LoadCatalogString(fallbackId));
    if (caption.failed() || fallback.failed())
        return E_OUTOFMEMORY;
    CatalogText description(FormatErrorMessage(static_cast<uint32_t>(code), fallback.get()));
    if (description.failed())
        return E_OUTOFMEMORY;
    CatalogText text(FormatCatalogString(textId, description.get()));
    if (text.failed())
        return E_OUTOFMEMORY;
    MessageBoxThreadSafe(parent, text.get(), caption.get(), kMbIconCritical);
    return S_OK;
}

// Uses the kCodeFirst style: the catalogue fallback description and the arrow cursor.
HRESULT ShowHResultMessageV(HRESULT code, QWidget* parent, uint32_t captionId,
                            const WCHAR* captionArg, uint32_t textId, va_list arguments) {
    return StatusBox(kCodeFirst, code, parent, captionId, captionArg, textId, arguments);
}

HRESULT ShowHResultMessage(HRESULT code, QWidget* parent, uint32_t captionId,
                           const WCHAR* captionArg, uint32_t textId, ...) {
    va_list arguments;
    // The list is started here and ended only after the box, because StatusBox reads it while it
    // builds the body.
    va_start(arguments, textId);
    HRESULT hr = ShowHResultMessageV(code, parent, captionId, captionArg, textId, arguments);
    va_end(arguments);
    return hr;
}

HRESULT ShowHResultMessageCodeAfterV(HRESULT code, void* ignored, QWidget* parent,
                                     uint32_t captionId, const WCHAR* captionArg, uint32_t textId,
                                     va_list arguments) {
    (void)ignored;
    // Uses the kCodeAfter style; the second parameter is accepted and never read.
    return StatusBox(kCodeAfter, code, parent, captionId, captionArg, textId, arguments);
}

HRESULT ShowHResultMessageCodeAfter(HRESULT code, void* ignored, QWidget* parent,
                                    uint32_t captionId, const WCHAR* captionArg, uint32_t textId,
                                    ...) {
    va_list arguments;
    va_start(arguments, textId);
    HRESULT hr = ShowHResultMessageCodeAfterV(code, ignored, parent, captionId, captionArg, textId,
                                              arguments);
    va_end(arguments);
    return hr;
}

// Any code that is not a failure, S_FALSE included, shows an information box. Its caption always
// comes from captionId, since there is no "Error" fallback here, and the body must come from a
// non-zero textId.
HRESULT ShowSuccessMessageV(HRESULT code, QWidget* parent, uint32_t captionId,
                            const WCHAR* captionArg, uint32_t textId, va_list arguments) {
    if (FAILED(code))
        return 1;
    HeapText caption;
    HRESULT hr = CaptionText(captionId, captionArg, &caption);
    if (FAILED(hr))
        return hr;
    HeapText body;
    hr = BodyText(textId, arguments, &body);
    if (FAILED(hr))
        return hr;
    VQ_RUNTIME_CHECK(body != nullptr);
    MessageBoxThreadSafe(parent, body.get(), caption.get(), kMbIconInformation);
    // Returns 0 once the box has closed, whatever button was pressed.
    return 0;
}

HRESULT ShowSuccessMessage(HRESULT code, QWidget* parent, uint32_t captionId,
                           const WCHAR* captionArg, uint32_t textId, ...) {
    va_list arguments;
    va_start(arguments, textId);
    HRESULT hr = ShowSuccessMessageV(code, parent, captionId, captionArg, textId, arguments);
    va_end(arguments);
    return hr;
}
