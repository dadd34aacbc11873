// Catalogue texts on children by object name, and the widget and window
// utilities of QtUIHelpers.
#include "widgets/QtUIHelpers.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QScreen>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <QWidget>

#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "widgets/internal/UiHelpersInternal.h"

using vynui::FindChildOf;

namespace {

// The last physical density read from the primary screen; 0 until one was.
float g_screenDpi = 0.0f;

QString CatalogueText(uint32_t textId) {
    QString text;
    // The load status is ignored; whatever text LoadResQString leaves is returned, and an empty
    // QString if it set none.
    LoadResQString(textId, &text);
    return text;
}

QString WideText(const WCHAR* text) {
    // A null text gives an empty QString, so the setters clear their target instead of failing.
    return text != nullptr ? QString::fromWCharArray(text) : QString();
}

// Finds the child and applies `apply` to it; nothing changes when it is missing.
template <typename T, typename F> HRESULT WithChild(QObject* parent, const char* name, F apply) {
    T* child = FindChildOf<T>(parent, name);
    if (child == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // apply runs only when the child was found, and it runs synchronously, so the lambdas'
    // captures by reference are still valid.
    apply(child);
    return S_OK;
}

} // namespace

namespace vynui {

QRect CenteredOnScreenRect(const QRect& geometry, const QSize& size) {
    const int w = qMin(size.width(), geometry.width());
    const int h = qMin(size.height(), geometry.height());
    // The size is clamped first, so the offsets are never negative. A screen at (1920, 0) of
    // 1920x1080 and a size of 800x600 give x = 1920 + 560 = 2480 and y = 240.
    return QRect(geometry.x() + (geometry.width() - w) / 2,
                 geometry.y() + (geometry.height() - h) / 2, w, h);
}

} // namespace vynui

// ---- Labels ----

HRESULT SetLabelTextElided(const QString& text, QLabel* label, const QString* styleSheet,
                           Qt::TextElideMode mode) {
    if (label == nullptr)
        return E_INVALIDARG;
    // A mnemonic ampersand means nothing on a label. Deleting one and searching
    // again from the start makes "&&x" lose both, while "&& " keeps one.
    static const QRegularExpression mnemonic(QStringLiteral("&\\S"));
    QString clean = text;
    // Each pass removes one character and searches again from the start, so the loop always ends.
    // "a&b" becomes "ab".
    for (QRegularExpressionMatch match = mnemonic.match(clean); match.hasMatch();
         match = mnemonic.match(clean))
        clean.remove(match.capturedStart(), 1);
    const QFontMetrics metrics(label->font());
    // The width is read at call time; later resizing does not elide the text again, and a label
    // not yet laid out elides to whatever width it has then.
    label->setText(metrics.elidedText(clean, mode, label->geometry().width(), 0));
    if (styleSheet != nullptr)
        label->setStyleSheet(*styleSheet);
    return S_OK;
}

HRESULT SetLabelTextById(uint32_t textId, QLabel* label, const QString* styleSheet,
                         Qt::TextElideMode mode) {
    if (label == nullptr)
        return E_INVALIDARG;
    // The label is checked here as well, so the catalogue is not read for a null label.
    return SetLabelTextElided(CatalogueText(textId), label, styleSheet, mode);
}

HRESULT SetChildLabelText(const WCHAR* text, QObject* parent, const char* name,
                          const QString* styleSheet, Qt::TextElideMode mode) {
    const QString value = WideText(text);
    QLabel* label = FindChildOf<QLabel>(parent, name);
    if (label == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    return SetLabelTextElided(value, label, styleSheet, mode);
}

HRESULT SetChildLabelTextById(uint32_t textId, QObject* parent, const char* name,
                              const QString* styleSheet, Qt::TextElideMode mode) {
    // The text is read before the lookup, so the catalogue is read even when the child is missing.
    const QString value = CatalogueText(textId);
    QLabel* label = FindChildOf<QLabel>(parent, name);
    if (label == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    return SetLabelTextElided(value, label, styleSheet, mode);
}

// ---- Other children ----

HRESULT SetChildActionTextById(uint32_t textId, QObject* parent, const char* name) {
    const QString text = CatalogueText(textId);
    return WithChild<QAction>(parent, name, [&](QAction* a) { a->setText(text); });
}

HRESULT SetChildActionIconTextById(uint32_t textId, QObject* parent, const char* name) {
    const QString text = CatalogueText(textId);
    return WithChild<QAction>(parent, name, [&](QAction* a) { a->setIconText(text); });
}

HRESULT SetChildActionEnabled(int enabled, QObject* parent, const char* name) {
    // Any nonzero value counts as true; the same holds for the other int flags below.
    return WithChild<QAction>(parent, name, [&](QAction* a) { a->setEnabled(enabled != 0); });
}

HRESULT SetChildActionVisible(int visible, QObject* parent, const char* name) {
    return WithChild<QAction>(parent, name, [&](QAction* a) { a->setVisible(visible != 0); });
}

HRESULT SetChildActionStdIcon(QStyle::StandardPixmap pixmap, QObject* parent, const char* name) {
    // The icon comes from the application's current style at the time of the call.
    return WithChild<QAction>(
        parent, name, [&](QAction* a) { a->setIcon(QApplication::style()->standardIcon(pixmap)); });
}

HRESULT SetChildToolButtonStdIcon(QStyle::StandardPixmap pixmap, QObject* parent,
                                  const char* name) {
    return WithChild<QToolButton>(parent, name, [&](QToolButton* b) {
        b->setIcon(QApplication::style()->standardIcon(pixmap));
    });
}

HRESULT SetChildMenuTitleById(uint32_t textId, QObject* parent, const char* name) {
    const QString text = CatalogueText(textId);
    return WithChild<QMenu>(parent, name, [&](QMenu* m) { m->setTitle(text); });
}

HRESULT SetChildButtonTextById(uint32_t textId, QObject* parent, const char* name) {
    const QString text = CatalogueText(textId);
    return WithChild<QAbstractButton>(parent, name, [&](QAbstractButton* b) { b->setText(text); });
}

HRESULT SetChildGroupBoxTitleById(uint32_t textId, QObject* parent, const char* name) {
    const QString text = CatalogueText(textId);
    return WithChild<QGroupBox>(parent, name, [&](QGroupBox* g) { g->setTitle(text); });
}

HRESULT SetChildPlaceholderById(uint32_t textId, QObject* parent, const char* name) {
    const QString text = CatalogueText(textId);
    return WithChild<QLineEdit>(parent, name, [&](QLineEdit* e) { e->setPlaceholderText(text); });
}

HRESULT SetChildToolTipById(uint32_t textId, QObject* parent, const char* name) {
    const QString text = CatalogueText(textId);
    return WithChild<QWidget>(parent, name, [&](QWidget* w) { w->setToolTip(text); });
}

HRESULT SetChildToolTip(const WCHAR* text, QObject* parent, const char* name) {
    const QString value = WideText(text);
    return WithChild<QWidget>(parent, name, [&](QWidget* w) { w->setToolTip(value); });
}

HRESULT SetChildVisible(QObject* parent, const char* name, int visible) {
    // Only this setter checks the parent itself.
    if (parent == nullptr)
        return E_INVALIDARG;
    return WithChild<QWidget>(parent, name, [&](QWidget* w) { w->setVisible(visible != 0); });
}

// ---- Widgets and windows ----

HRESULT GetStdIcon(QStyle::StandardPixmap pixmap, QIcon* icon) {
    if (icon == nullptr)
        return E_INVALIDARG;
    *icon = QApplication::style()->standardIcon(pixmap);
    return S_OK;
}

HRESULT SetToolTipWithTitle(QWidget* widget, const WCHAR* title, const WCHAR* text) {
    VQ_RUNTIME_CHECK(widget != nullptr && text != nullptr);
    // The null check is repeated after the runtime check, so a null argument still returns
    // E_INVALIDARG.
    if (widget == nullptr || text == nullptr)
        return E_INVALIDARG;
    if (title == nullptr) {
        const QString tip = WideText(text);
        widget->setToolTip(tip);
        // A plain tip is used as the description as it is; a tip that Qt guesses to be rich text
        // is reduced to its plain text first.
        widget->setAccessibleDescription(
            Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip);
        return S_OK;
    }
    WCHAR* formatted = nullptr;
    HRESULT hr = FormatAlloc(&formatted, L"<h4>%ls</h4><p>%ls</p>", title, text);
    if (FAILED(hr))
        return hr;
    // holder owns the formatted heap text and releases it when the function returns.
    HeapText holder(formatted);
    const QString tip = WideText(formatted);
    widget->setToolTip(tip);
    // The tip is always markup here, so it is always converted to plain text.
    widget->setAccessibleDescription(QTextDocumentFragment::fromHtml(tip).toPlainText());
    return S_OK;
}

void NameListEditByLabel(QComboBox* list) {
    QLineEdit* edit = list != nullptr ? list->lineEdit() : nullptr;
    QWidget* parent = list != nullptr ? list->parentWidget() : nullptr;
    if (edit == nullptr || parent == nullptr)
        return;
    // Only the direct children of the list's parent are searched, and the first label whose buddy
    // is the list supplies the name.
    for (QLabel* label : parent->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
        if (label->buddy() == list) {
            edit->setAccessibleName(label->text());
            return;
        }
}

HRESULT SetWindowTitleById(uint32_t textId, QWidget* widget) {
    if (widget == nullptr)
        return E_INVALIDARG;
    widget->setWindowTitle(CatalogueText(textId));
    return S_OK;
}

void SetWindowTitleById(QWidget* widget, uint32_t textId) {
    // Forwards with the arguments swapped and drops the status.
    SetWindowTitleById(textId, widget);
}

HRESULT AddMenuActionById(QObject* receiver, QMenu* menu, uint32_t textId, const char* slot,
                          int disabled) {
    if (menu == nullptr || slot == nullptr || receiver == nullptr)
        return E_INVALIDARG;
    const QString text = CatalogueText(textId);
    // The empty text is caught before anything is added, so the menu stays unchanged.
    if (text.isEmpty())
        return E_INVALID_DATA;
    QAction* action = menu->addAction(text);
    // A nonzero value of disabled disables the action.
    action->setEnabled(disabled == 0);
    // The slot comes as SLOT() text; a slot the receiver lacks only earns Qt's
    // own warning, as the menu is still usable.
    QObject::connect(action, SIGNAL(triggered(bool)), receiver, slot, Qt::AutoConnection);
    return S_OK;
}

QWidget* GetWindowWidget(QWidget* widget) {
    VQ_RUNTIME_CHECK(widget != nullptr);
    // The walk starts at the widget itself; a null widget skips the loop and returns null.
    for (QWidget* w = widget; w != nullptr; w = w->parentWidget())
        if (w->isWindow())
            return w;
    return nullptr;
}

HRESULT ShowAndActivate(QWidget* widget) {
    if (widget == nullptr)
        return E_INVALIDARG;
    widget->show();
    widget->raise();
    widget->activateWindow();
    return S_OK;
}

HRESULT FileTimeToQDateTime(uint64_t fileTime, QDateTime* dateTime) {
    if (dateTime == nullptr)
        return E_INVALIDARG;
    int64_t seconds = 0;
    // A conversion failure is passed on, and *dateTime stays untouched.
    HRESULT hr = FileTimeToUnixTime(fileTime, &seconds);
    if (FAILED(hr))
        return hr;
    *dateTime = QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime);
    return S_OK;
}

uint32_t ScaleForScreen(uint32_t pixels) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    // The remembered density changes only when a screen exists; before the first read it is 0, so
    // the result is 0.
    if (!screens.isEmpty())
        g_screenDpi = static_cast<float>(screens.first()->physicalDotsPerInchX());
    const float factor = g_screenDpi / 96.0f;
    // For example, 144 dpi gives a factor of 1.5, so 20 becomes 30; 100 dpi turns 10 into 10.41,
    // truncated to 10.
    return static_cast<uint32_t>(factor * static_cast<float>(pixels));
}

HRESULT CenterOnScreen(QWidget* widget) {
    if (widget == nullptr)
        return E_INVALIDARG;
    const QList<QScreen*> screens = QGuiApplication::screens();
    // The widget is left unchanged when there is no screen.
    if (screens.isEmpty())
        return E_UNEXPECTED;
    // setGeometry also applies the clamped size, so a widget larger than the screen shrinks.
    widget->setGeometry(vynui::CenteredOnScreenRect(screens.first()->geometry(), widget->size()));
    return S_OK;
}

HRESULT CenterOnWidget(QWidget* widget, QWidget* reference) {
    if (widget == nullptr)
        return E_INVALIDARG;
    if (reference == nullptr)
        return CenterOnScreen(widget);
    // Frame geometries include the window decorations, so whole windows are centred.
    const QRect r = reference->frameGeometry();
    const QRect f = widget->frameGeometry();
    // QRect's right() and bottom() are left + width - 1 and top + height - 1.
    const int cx = (r.left() + r.right()) / 2;
    const int cy = (r.top() + r.bottom()) / 2;
    // A reference with left 100 and width 400 has right 499, so cx = 299; a frame 200 wide then
    // moves to x = 199. The divisions truncate.
    widget->move(cx - f.width() / 2, cy - f.height() / 2);
    return S_OK;
}
