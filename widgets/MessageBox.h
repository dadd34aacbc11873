// Message boxes from any thread. Every box goes through MessageBoxThreadSafe:
// a text, a caption and a type word packed as Windows packs it (buttons in
// bits 0-3, icon in bits 4-7, default button in bits 8-11), answered with the
// pressed button as 1 OK, 2 Cancel, 3 Abort, 4 Retry, 5 Ignore, 6 Yes, 7 No
// (0 when none of these, or when the box could not be built). The box is a
// CMessageBox built and run on the GUI thread; a worker blocks until the user
// has closed it. Around it sit the wrappers that take texts from the message
// catalogue by id and the standard error box for a status code.
#pragma once

#include <QMessageBox>

#include <cstdarg>
#include <cstdint>

#include "runtime/types.h"
#include "widgets/GuiThreadSafe.h"

// Type-word values.
enum : unsigned {
    kMbOk = 0x0,
    kMbOkCancel = 0x1,
    kMbAbortRetryIgnore = 0x2,
    kMbYesNoCancel = 0x3,
    kMbYesNo = 0x4,
    kMbRetryCancel = 0x5,
    kMbIconCritical = 0x10,
    kMbIconQuestion = 0x20,
    kMbIconWarning = 0x30,
    kMbIconInformation = 0x40,
    kMbDefaultButton2 = 0x100,
    kMbDefaultButton3 = 0x200,
};
// Results.
enum : int {
    kIdOk = 1,
    kIdCancel = 2,
    kIdAbort = 3,
    kIdRetry = 4,
    kIdIgnore = 5,
    kIdYes = 6,
    kIdNo = 7,
};

// One box request.
struct MessageBoxCtx {
    QWidget* parent = nullptr;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons = QMessageBox::NoButton;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    const WCHAR* text = nullptr;    // UTF-32; null shows an empty text
    const WCHAR* caption = nullptr; // UTF-32; null shows an empty title
    int result = 0;
    // Shows the arrow as the application's override cursor while the box
    // runs (restored afterwards); the cursor is the GUI thread's to set.
    int arrowCursor = 0;
};

// Decodes the type word into icon, buttons and default button. Button sets
// 6-15 are not used by callers; they show an OK button so that the box can
// still be closed.
void DecodeMessageBoxType(unsigned type, MessageBoxCtx* ctx);

class CMessageBox : public QMessageBox {
    Q_OBJECT

public:
    CMessageBox() : QMessageBox(nullptr) {}

public slots:
    // Runs the box modally and stores the result in the context.
    void on_iExec_Asked(MessageBoxCtx* pCtx);
};

class CMessageBoxWndGuiThreadSafe : public CVQQtGuiThreadSafeTpl<CMessageBox> {
public:
    // Builds the box on the first call; returns the creation status.
    HRESULT Exec(MessageBoxCtx* ctx);
};

int MessageBoxThreadSafe(QWidget* parent, const WCHAR* text, const WCHAR* caption, unsigned type);

// The wrappers. Text and caption ids are message catalogue ids; a missing
// text shows as "[RESID<id>]". The error boxes have type 0x10 (critical, OK).
int MessageBoxById(QWidget* parent, uint32_t textId, uint32_t captionId, unsigned type);
HRESULT ErrorBoxCaptionId(QWidget* parent, const WCHAR* text, uint32_t captionId);
HRESULT ErrorBoxById(QWidget* parent, uint32_t textId, uint32_t captionId);
// Text: the code's registered message, else the fallback text used as the
// format with the code.
HRESULT ErrorBoxFormatted(QWidget* parent, HRESULT code, uint32_t captionId, uint32_t fallbackId);
HRESULT ErrorBoxFormattedText(QWidget* parent, HRESULT code, const WCHAR* caption,
                              const WCHAR* fallbackFormat);
// Text: the text of textId formatted with the code's description.
HRESULT ErrorBoxWithHResult(QWidget* parent, uint32_t textId, HRESULT code, uint32_t captionId,
                            uint32_t fallbackId);

// The standard error box for a status code. Nothing is shown for
// 0x800704C7 (cancelled by the user) and for success codes other than
// 0x007A0007 (partial success), which return 1. The caption is the caption
// id's text (formatted with captionArg when given), the operation that
// failed, without the status code (what failed is said in words below), or
// "Error 0x%08X" without a caption id; the text is the text id's text
// formatted with the further arguments, followed by the code's description
// in square brackets. Returns 0 after the box, or the failure that kept
// texts from being built.
HRESULT ShowHResultMessage(HRESULT code, QWidget* parent, uint32_t captionId,
                           const WCHAR* captionArg, uint32_t textId, ...);
HRESULT ShowHResultMessageV(HRESULT code, QWidget* parent, uint32_t captionId,
                            const WCHAR* captionArg, uint32_t textId, va_list arguments);
// The same with "[%08X]" as the fallback description of a status without
// a message, and the cursor left alone.
HRESULT ShowHResultMessageCodeAfter(HRESULT code, void* ignored, QWidget* parent,
                                    uint32_t captionId, const WCHAR* captionArg, uint32_t textId,
                                    ...);
HRESULT ShowHResultMessageCodeAfterV(HRESULT code, void* ignored, QWidget* parent,
                                     uint32_t captionId, const WCHAR* captionArg, uint32_t textId,
                                     va_list arguments);
// An information box for any success code; a failure code returns 1 at once.
HRESULT ShowSuccessMessage(HRESULT code, QWidget* parent, uint32_t captionId,
                           const WCHAR* captionArg, uint32_t textId, ...);
HRESULT ShowSuccessMessageV(HRESULT code, QWidget* parent, uint32_t captionId,
                            const WCHAR* captionArg, uint32_t textId, va_list arguments);
