/*
 * Builds message banners: a coloured strip with word-wrapped text and optionally a close button or
 * a Yes/No pair. The kind chooses a colour set that is put into a style-sheet template, and the
 * rules apply to the inner widget whose "class" property is "container". SetupMessage creates the
 * container, label and buttons, and each button press is re-emitted as a CMessage signal.
 * CreateMessageById and CreateMessageWithText both go through CreateMessage, which builds the
 * banner without a parent and attaches it afterwards.
 */
#include "widgets/MessageBanner.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QVariant>

#include "runtime/catalogue.h"
#include "runtime/status.h"

namespace {

struct KindColours {
    const char* background;
    const char* text;
    const char* button;
    const char* hover;
    const char* pressed;
};

// Any kind other than success, warning or error gets the information colours.
const KindColours& ColoursOf(int kind) {
    static const KindColours kSuccess = {"#C5EDBA", "#155724", "#155724", "#50AE6D", "#FFF"};
    static const KindColours kWarning = {"#F4E147", "#B01A1C", "#B01A1C", "#F7953E", "#FFF"};
    static const KindColours kError = {"#DE3131", "#FFF", "#FFF", "#f6bbbb", "#ffebeb"};
    static const KindColours kInformation = {"#E1EEFA", "#2B3278", "#2B3278", "#424CB8", "#FFF"};
    switch (kind) {
    case eMessageSuccess:
        return kSuccess;
    case eMessageWarning:
        return kWarning;
    case eMessageError:
        return kError;
    default:
        return kInformation;
    }
}

// Seven rules on one line, each after four blanks.
const char kTemplate[] =
    "    QWidget[class=\"container\"] { background: #BG_COLOR#; }"
    "    QWidget[class=\"container\"] QLabel { color: #MSG_COLOR#; background: transparent; "
    "font-size: #MSG_FONT_SIZE#; }"
    "    QWidget[class=\"container\"] QPushButton { border: none; color:#BUTTON_COLOR#; "
    "background: transparent;        font-weight:bold; text-transform: uppercase; font-size: "
    "#MSG_FONT_SIZE#; }"
    "    QWidget[class=\"container\"] QPushButton:hover { color: #BUTTON_HOVER_COLOR#; }"
    "    QWidget[class=\"container\"] QPushButton:pressed { color: #BUTTON_PRESSED_COLOR#; }"
    "    QWidget[class=\"container\"] QPushButton:focus { outline: none; }"
    "    QWidget[class=\"container\"] QLabel:focus { outline: none; }";

} // namespace

CMessage::CMessage(QWidget* parent) : QWidget(parent) {}

// QString::replace changes every occurrence, so both "#MSG_FONT_SIZE#" placeholders become "11pt".
// For eMessageError, the background becomes "#DE3131" and the text and buttons become "#FFF".
QString CMessage::StyleSheetForKind(int kind) {
    const KindColours& colours = ColoursOf(kind);
    QString sheet = QString::fromLatin1(kTemplate);
    sheet.replace(QLatin1String("#BUTTON_HOVER_COLOR#"), QLatin1String(colours.hover));
    sheet.replace(QLatin1String("#BUTTON_PRESSED_COLOR#"), QLatin1String(colours.pressed));
    sheet.replace(QLatin1String("#BUTTON_COLOR#"), QLatin1String(colours.button));
    sheet.replace(QLatin1String("#BG_COLOR#"), QLatin1String(colours.background));
    sheet.replace(QLatin1String("#MSG_COLOR#"), QLatin1String(colours.text));
    sheet.replace(QLatin1String("#MSG_FONT_SIZE#"), QLatin1String("11pt"));
    return sheet;
}

// A non-zero textId replaces text with the catalogue string. Only the low four bits of buttons
// pick the buttons, and any other value adds none. The function returns S_OK in every case.
HRESULT CMessage::SetupMessage(int kind, uint32_t textId, const QString& text, uint32_t buttons) {
    setStyleSheet(StyleSheetForKind(kind));

    auto* container = new QWidget(this);
    container->setProperty("class", QStringLiteral("container"));
    container->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    auto* grid = new QGridLayout(container);
    grid->setSpacing(5);
    grid->setContentsMargins(5, 5, 5, 5);

    QString message = text;
    if (textId != 0)
        LoadResQString(textId, &message);
    auto* label = new QLabel(message, container);
    label->setWordWrap(true);
    grid->addWidget(label, 0, 0);
    grid->addItem(new QSpacerItem(40, 0, QSizePolicy::Expanding, QSizePolicy::Minimum), 1, 0);

    switch (buttons & 0xF) {
    case kMessageButtonClose: {
        // The button face is only the U+2716 glyph, so the catalogue text is set as its accessible
        // name.
        auto* close = new QPushButton(QString(QChar(0x2716)), container);
        close->setObjectName(QStringLiteral("buttonClose"));
        QString closeName;
        LoadResQString(kMsgBannerClose, &closeName);
        close->setAccessibleName(closeName);
        // The button is connected to pressed, not clicked, so the signal fires on the press itself
        // rather than on release.
        connect(close, &QPushButton::pressed, this, &CMessage::_on_pressedClose_triggered);
        grid->addWidget(close, 0, 1);
        break;
    }
    case kMessageButtonsYesNo: {
        auto* row = new QHBoxLayout;
        row->setSpacing(5);
        row->setContentsMargins(0, 0, 0, 0);
        QString yesText;
        QString noText;
        LoadResQString(kMsgBannerYes, &yesText);
        LoadResQString(kMsgBannerNo, &noText);
        auto* yes = new QPushButton(yesText, container);
        yes->setObjectName(QStringLiteral("buttonYes"));
        connect(yes, &QPushButton::pressed, this, &CMessage::_on_pressedYes_triggered);
        auto* no = new QPushButton(noText, container);
        no->setObjectName(QStringLiteral("buttonNo"));
        connect(no, &QPushButton::pressed, this, &CMessage::_on_pressedNo_triggered);
        row->addWidget(yes);
        row->addWidget(no);
        row->addItem(new QSpacerItem(40, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
        grid->addLayout(row, 1, 0);
        break;
    }
    default:
        break;
    }

    // The outer layout has zero margins, so the container with its coloured background fills the
    // whole banner.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(container);
    return S_OK;
}

void CMessage::_on_pressedClose_triggered() {
    emit buttonCloseClicked();
}

void CMessage::_on_pressedYes_triggered() {
    emit buttonYesClicked();
}

void CMessage::_on_pressedNo_triggered() {
    emit buttonNoClicked();
}

namespace {

// *banner is written only on success. With a null parent, the banner is returned as a top-level
// widget with no owner.
HRESULT CreateMessage(QWidget* parent, int kind, uint32_t textId, const QString& text,
                      uint32_t buttons, CMessage** banner) {
    if (banner == nullptr)
        return E_INVALIDARG;
    // Built without a parent and only then put under it: a widget made
    // straight under a shown window announces itself to the accessibility
    // layer while still being constructed, which then keeps it as a plain
    // widget (no role, no text) for a screen reader.
    auto* created = new CMessage(nullptr);
    HRESULT hr = created->SetupMessage(kind, textId, text, buttons);
    if (FAILED(hr)) {
        delete created;
        return hr;
    }
    if (parent != nullptr)
        created->setParent(parent);
    *banner = created;
    return S_OK;
}

} // namespace

HRESULT CreateMessageById(QWidget* parent, int kind, uint32_t textId, uint32_t buttons,
                          CMessage** banner) {
    // An empty text is passed, so the message comes from textId alone.
    return CreateMessage(parent, kind, textId, QString(), buttons, banner);
}

HRESULT CreateMessageWithText(QWidget* parent, int kind, const QString& text, uint32_t buttons,
                              CMessage** banner) {
    // A textId of 0 makes SetupMessage show text as given.
    return CreateMessage(parent, kind, 0, text, buttons, banner);
}
