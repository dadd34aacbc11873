#include "app/HowToDialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMimeData>
#include <QRegularExpression>
#include <QScreen>
#include <QShowEvent>
#include <QTextBrowser>
#include <QTextDocument>
#include <QtMath>

#include <algorithm>
#include <initializer_list>

#include <memory>
#include <new>
#include <vector>

#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/QtUIHelpers.h"

namespace {

constexpr uint32_t kTextCopy = 0x110045;
constexpr uint32_t kTextSendTitle = 0x1101CF;
constexpr uint32_t kTextSendInstructions = 0x1101D0;
constexpr uint32_t kTextOpenTitle = 0x1101D1;
constexpr uint32_t kTextOpenInstructions = 0x1101D2;
constexpr uint32_t kTextCopied = 0x1101D3;

const char kSendBrowser[] = "HowToSendDescTextBrowser";
const char kOpenBrowser[] = "HowToOpenDescTextBrowser";
const char kCopyButton[] = "AddToClipboardButton";

QString Text(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

template <typename T> T* Child(QObject* parent, const char* name) {
    return parent->findChild<T*>(QLatin1String(name));
}

// What both dialogs do first: parent, icon, modality, title, the form with
// its style sheet, and the title label.
HRESULT CommonSetup(QDialog* dialog, QWidget* parent, uint32_t titleId) {
    dialog->setParent(parent, dialog->windowFlags());
    dialog->setWindowIcon(QApplication::windowIcon());
    dialog->setModal(true);
    SetWindowTitleById(titleId, dialog);
    HRESULT hr = LoadUiById(kResFormHowToSendContainer, dialog);
    if (FAILED(hr))
        return hr;
    dialog->setWindowFlags(dialog->windowFlags() & ~Qt::WindowContextHelpButtonHint);
    QString sheet;
    hr = LoadStyleSheetById(kResStyleHowToSendContainer, &sheet);
    if (FAILED(hr))
        return hr;
    dialog->setStyleSheet(sheet);
    return SetChildLabelTextById(titleId, dialog, "HowToSendTitleLabel", nullptr, Qt::ElideNone);
}

// The catalogue's rich text in a browser whose links open outside.
HRESULT SetBrowserHtml(QObject* dialog, const char* name, const QString& html,
                       const char* styleClass) {
    QTextBrowser* browser = Child<QTextBrowser>(dialog, name);
    if (browser == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    browser->setOpenExternalLinks(true);
    browser->setHtml(html);
    browser->setProperty("class", QLatin1String(styleClass));
    return S_OK;
}

QDialogButtonBox* ButtonBox(QObject* dialog) {
    return Child<QDialogButtonBox>(dialog, "buttonBox");
}

// The text column: a readable line of about this many characters, narrower
// only where the screen is.
constexpr int kReadableChars = 72;
// The part of the screen's free area the dialog may take.
constexpr double kShareOfScreen = 0.9;

// The free area of the screen the dialog shows on: its parent's, else its own.
QRect ScreenArea(const QDialog* dialog) {
    const QWidget* on = dialog->parentWidget() != nullptr ? dialog->parentWidget() : dialog;
    const QScreen* screen = on->screen();
    return screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

// Lays the dialog out for its shown browsers: the text column at a readable
// width, each browser as high as its text, and all of it within the screen's
// free area (the first browser scrolls when the screen is too low for the
// whole text). Runs before QDialog::showEvent, which centres the dialog by
// the size it has then: a size that changed later, through the layout's
// posted request, would leave the dialog where the smaller one belonged.
void FitToScreen(QDialog* dialog, std::initializer_list<const char*> names) {
    std::vector<QTextBrowser*> browsers;
    for (const char* name : names) {
        QTextBrowser* browser = Child<QTextBrowser>(dialog, name);
        if (browser != nullptr && !browser->isHidden())
            browsers.push_back(browser);
    }
    QLayout* layout = dialog->layout();
    if (browsers.empty() || layout == nullptr)
        return;
    const QRect area = ScreenArea(dialog);
    const QMargins margins = layout->contentsMargins();
    const int room = static_cast<int>(area.width() * kShareOfScreen) - margins.left() -
                     margins.right() - (dialog->frameGeometry().width() - dialog->width());
    const int column =
        std::min(QFontMetrics(browsers.front()->font()).averageCharWidth() * kReadableChars, room);
    for (QTextBrowser* browser : browsers) {
        browser->setMinimumWidth(column);
        browser->setMaximumHeight(QWIDGETSIZE_MAX);
    }
    layout->activate();
    dialog->resize(dialog->minimumSizeHint().width(), dialog->height());
    // The browsers have their widths now; their documents are laid out to it.
    for (QTextBrowser* browser : browsers) {
        browser->document()->setTextWidth(browser->viewport()->width());
        const int chrome = browser->height() - browser->viewport()->height();
        browser->setFixedHeight(qCeil(browser->document()->size().height()) + chrome + 2);
    }
    layout->activate();
    const int frame = dialog->frameGeometry().height() - dialog->height();
    const int tallest = static_cast<int>(area.height() * kShareOfScreen) - frame;
    const int over = dialog->minimumSizeHint().height() - tallest;
    if (over > 0) {
        QTextBrowser* first = browsers.front();
        first->setFixedHeight(std::max(first->height() - over, 4 * first->fontMetrics().height()));
        layout->activate();
    }
    dialog->resize(dialog->minimumSizeHint());
}

} // namespace

// ---- How to open a container ----

HowToOpenContainerDialog::HowToOpenContainerDialog() : QDialog(nullptr) {}

HRESULT HowToOpenContainerDialog::Init(QWidget* parent) {
    HRESULT hr = CommonSetup(this, parent, kTextOpenTitle);
    if (SUCCEEDED(hr))
        hr = SetBrowserHtml(this, kSendBrowser, Text(kTextOpenInstructions), "howToSendWidget");
    QWidget* block = Child<QTextBrowser>(this, kOpenBrowser);
    QWidget* copy = Child<QAbstractButton>(this, kCopyButton);
    QDialogButtonBox* buttons = ButtonBox(this);
    if (SUCCEEDED(hr) && (block == nullptr || copy == nullptr || buttons == nullptr))
        hr = E_QT_OBJECT_NOT_FOUND;
    if (FAILED(hr))
        return hr;
    block->hide();
    copy->hide();
    connect(buttons, &QDialogButtonBox::clicked, this,
            &HowToOpenContainerDialog::_on_ButtonBox_clicked);
    return S_OK;
}

HRESULT HowToOpenContainerDialog::Exec() {
    return exec() == QDialog::Accepted ? S_OK : E_CANCEL;
}

void HowToOpenContainerDialog::showEvent(QShowEvent* event) {
    FitToScreen(this, {kSendBrowser});
    QDialog::showEvent(event);
}

void HowToOpenContainerDialog::_on_ButtonBox_clicked(QAbstractButton*) {
    accept();
}

// ---- How to send a container ----

HowToSendContainerDialog::HowToSendContainerDialog() : QDialog(nullptr) {}

HRESULT HowToSendContainerDialog::Init(QWidget* parent) {
    HRESULT hr = CommonSetup(this, parent, kTextSendTitle);
    if (FAILED(hr))
        return hr;
    m_openTitle = Text(kTextOpenTitle);
    m_openText = Text(kTextOpenInstructions);
    const QString block = QStringLiteral("<b><u>") + m_openTitle +
                          QStringLiteral("</u></b><br /><br />") + m_openText;
    hr = SetBrowserHtml(this, kSendBrowser, Text(kTextSendInstructions), "howToSendWidget");
    if (SUCCEEDED(hr))
        hr = SetBrowserHtml(this, kOpenBrowser, block, "howToOpenWidget");
    m_copyButton = Child<QAbstractButton>(this, kCopyButton);
    QDialogButtonBox* buttons = ButtonBox(this);
    if (SUCCEEDED(hr) && (m_copyButton == nullptr || buttons == nullptr))
        hr = E_QT_OBJECT_NOT_FOUND;
    if (FAILED(hr))
        return hr;
    m_copyButton->setText(Text(kTextCopy));
    m_copyButton->setProperty("class", QStringLiteral("copyButton"));
    connect(m_copyButton, &QAbstractButton::clicked, this,
            &HowToSendContainerDialog::_on_Copy_clicked);
    connect(buttons, &QDialogButtonBox::clicked, this,
            &HowToSendContainerDialog::_on_ButtonBox_clicked);
    return S_OK;
}

HRESULT HowToSendContainerDialog::Exec() {
    return exec() == QDialog::Accepted ? S_OK : E_CANCEL;
}

void HowToSendContainerDialog::showEvent(QShowEvent* event) {
    FitToScreen(this, {kSendBrowser, kOpenBrowser});
    QDialog::showEvent(event);
}

void HowToSendContainerDialog::_on_ButtonBox_clicked(QAbstractButton*) {
    accept();
}

QString HowToSendContainerDialog::ClipboardHtml() const {
    return QStringLiteral("<b>") + m_openTitle + QStringLiteral("</b><br />") + m_openText;
}

QString HowToSendContainerDialog::PlainTextOf(const QString& html) {
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    QString plain = html;
    plain.replace(QStringLiteral("<ol>"), QStringLiteral("\n"));
    plain.replace(QStringLiteral("<li>"), QStringLiteral("- "));
    plain.replace(QStringLiteral("</li>"), QStringLiteral("\n"));
    plain.replace(QStringLiteral("<br />"), QStringLiteral("\n"));
    plain.remove(tag);
    return plain;
}

void HowToSendContainerDialog::_on_Copy_clicked() {
    const QString html = ClipboardHtml();
    auto* data = new (std::nothrow) QMimeData();
    if (data == nullptr)
        return;
    data->setHtml(html);
    data->setText(PlainTextOf(html));
    // The clipboard takes the data over.
    QGuiApplication::clipboard()->setMimeData(data);
    if (m_copyButton != nullptr) {
        m_copyButton->setText(Text(kTextCopied));
        m_copyButton->setEnabled(false);
    }
}

// ---- Runners ----

namespace {

template <typename Dialog> HRESULT RunHowTo(QWidget* parent) {
    std::unique_ptr<Dialog> dialog(new (std::nothrow) Dialog());
    if (!dialog)
        return E_OUTOFMEMORY;
    const HRESULT hr = dialog->Init(parent);
    return FAILED(hr) ? hr : dialog->Exec();
}

} // namespace

HRESULT RunHowToOpenContainerDialog(QWidget* parent) {
    return RunHowTo<HowToOpenContainerDialog>(parent);
}

HRESULT RunHowToSendContainerDialog(QWidget* parent) {
    return RunHowTo<HowToSendContainerDialog>(parent);
}
