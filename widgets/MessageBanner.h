// CMessage: a coloured message banner that views show above their content,
// with a close button or Yes and No buttons. The banner only reports presses
// through its signals; hiding or deleting it is its owner's task.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>

#include "runtime/types.h"

// The colour scheme of a banner; any other value shows as information.
enum MessageKind : int {
    eMessageInformation = 1,
    eMessageSuccess = 2,
    eMessageWarning = 3,
    eMessageError = 4,
};

// The button set (the low four bits of the buttons argument); any other value
// gives no button.
enum : uint32_t {
    kMessageButtonClose = 1,
    kMessageButtonsYesNo = 2,
};

// Catalogue ids of the texts on the Yes and No buttons, and of the close
// button's name for a screen reader.
enum : uint32_t {
    kMsgBannerYes = 0xC000A,
    kMsgBannerNo = 0xC000B,
    kMsgBannerClose = 0xC000C,
};

class CMessage : public QWidget {
    Q_OBJECT

public:
    explicit CMessage(QWidget* parent = nullptr);

    // Styles the banner for the kind and builds its text (the catalogue text
    // of textId, or `text` when textId is 0) and buttons.
    HRESULT SetupMessage(int kind, uint32_t textId, const QString& text, uint32_t buttons);

    // The banner's style sheet for a kind.
    static QString StyleSheetForKind(int kind);

signals:
    void buttonCloseClicked();
    void buttonYesClicked();
    void buttonNoClicked();

private slots:
    void _on_pressedClose_triggered();
    void _on_pressedYes_triggered();
    void _on_pressedNo_triggered();
};

// A new banner, child of parent; E_INVALIDARG without an output. The banner
// is built whole before it goes under parent, so that a screen reader knows
// its text and buttons for what they are even when parent already shows.
HRESULT CreateMessageById(QWidget* parent, int kind, uint32_t textId, uint32_t buttons,
                          CMessage** banner);
HRESULT CreateMessageWithText(QWidget* parent, int kind, const QString& text, uint32_t buttons,
                              CMessage** banner);
