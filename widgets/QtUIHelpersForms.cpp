// Forms, style sheets and translations of QtUIHelpers, read from the resource
// folder by resource id. Forms are interpreted at run time by QUiLoader, a
// fresh one per call, so nothing is cached between calls.
#include <QApplication>
#include <QBrush>
#include <QBuffer>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPalette>
#include <QTranslator>
#include <QUiLoader>
#include <QVBoxLayout>
#include <QWizard>

#include <cstdlib>
#include <memory>

#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/runtimeinit.h"
#include "runtime/status.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/internal/UiHelpersInternal.h"

namespace vynui {

ResourceBytes::~ResourceBytes() {
    free(data);
}

HRESULT ReadResource(int resourceId, ResourceBytes* bytes) {
    BYTE* data = nullptr;
    uint32_t size = 0;
    HRESULT hr = LoadResourceData(resourceId, &data, &size);
    if (FAILED(hr))
        return hr;
    free(bytes->data);
    bytes->data = data;
    bytes->size = size;
    return S_OK;
}

} // namespace vynui

namespace {

// Reads the form of resourceId and builds it under parent (may be null).
HRESULT BuildForm(int resourceId, QWidget* parent, QWidget** form) {
    vynui::ResourceBytes bytes;
    HRESULT hr = vynui::ReadResource(resourceId, &bytes);
    if (FAILED(hr))
        return hr;
    QByteArray content(reinterpret_cast<const char*>(bytes.data), static_cast<int>(bytes.size));
    QBuffer device(&content);
    if (!device.open(QIODevice::ReadOnly))
        return E_FAIL;
    // The form is built without a parent and only then put under it: a widget
    // made straight under a shown window announces itself to the accessibility
    // layer while still being constructed, which then keeps it as a plain
    // widget (no role, no text) for a screen reader.
    QUiLoader loader;
    QWidget* built = loader.load(&device, nullptr);
    if (built == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // Built without a parent, every form is a window; under its parent only a
    // dialog or a main window stays one, a plain widget form becomes a child.
    if (parent != nullptr) {
        const bool window = qobject_cast<QDialog*>(built) != nullptr ||
                            qobject_cast<QMainWindow*>(built) != nullptr;
        built->setParent(parent, window ? built->windowFlags() : Qt::WindowFlags(Qt::Widget));
    }
    *form = built;
    return S_OK;
}

} // namespace

HRESULT LoadUiById(int resourceId, QWidget* target) {
    VQ_RUNTIME_CHECK(target != nullptr);
    if (target == nullptr)
        return E_INVALIDARG;
    QWidget* form = nullptr;
    HRESULT hr = BuildForm(resourceId, target, &form);
    if (FAILED(hr))
        return hr;
    // setLayout re-parents the layout's widgets to the target. A target with a
    // layout of its own keeps it (Qt would refuse with a warning), and the
    // form's widgets stay inside the form widget, still below the target.
    QLayout* layout = form->layout();
    if (layout == nullptr || target->layout() != nullptr)
        return S_OK;
    target->setLayout(layout);
    // The form builder leaves the top layout of a plain widget form without
    // margins, as for a widget inside a window. On a dialog that puts the
    // contents on the window's frame: the style's defaults then apply (-1).
    if (qobject_cast<QDialog*>(target) != nullptr && !form->isWindow() &&
        layout->contentsMargins().isNull())
        layout->setContentsMargins(-1, -1, -1, -1);
    return S_OK;
}

HRESULT LoadUiIntoLayoutById(int resourceId, QWidget* target) {
    VQ_RUNTIME_CHECK(target != nullptr);
    if (target == nullptr)
        return E_INVALIDARG;
    QWidget* form = nullptr;
    HRESULT hr = BuildForm(resourceId, target, &form);
    if (FAILED(hr))
        return hr;
    // A target that already has a layout keeps it; the form then stays a plain
    // child, as LoadUiById leaves it.
    if (target->layout() != nullptr)
        return S_OK;
    auto* layout = new QVBoxLayout;
    layout->addWidget(form);
    target->setLayout(layout);
    layout->setContentsMargins(0, 0, 0, 0);
    return S_OK;
}

HRESULT LoadWizardPagesById(int resourceId, QWizard* target) {
    VQ_RUNTIME_CHECK(target != nullptr);
    if (target == nullptr)
        return E_INVALIDARG;
    QWidget* form = nullptr;
    HRESULT hr = BuildForm(resourceId, nullptr, &form);
    if (FAILED(hr))
        return hr;
    std::unique_ptr<QWidget> holder(form);
    auto* wizard = qobject_cast<QWizard*>(form);
    if (wizard == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // setPage takes the page over, so the loaded wizard loses it; only the
    // emptied wizard is deleted.
    for (int id = 0; wizard->page(id) != nullptr; ++id)
        target->setPage(id, wizard->page(id));
    return S_OK;
}

HRESULT LoadMainWindowUiById(int resourceId, QMainWindow** mainWindow) {
    if (mainWindow == nullptr)
        return E_INVALIDARG;
    QWidget* form = nullptr;
    HRESULT hr = BuildForm(resourceId, nullptr, &form);
    if (FAILED(hr))
        return hr;
    *mainWindow = qobject_cast<QMainWindow*>(form);
    if (*mainWindow == nullptr)
        delete form;
    return S_OK;
}

HRESULT CreateToolTipWidget(uint32_t titleId, uint32_t textId, QStyle::StandardPixmap pixmap,
                            QWidget* parent, QWidget** widget) {
    if (widget == nullptr)
        return E_INVALIDARG;
    std::unique_ptr<QWidget> tip(new QWidget);
    HRESULT hr = LoadUiById(kResFormToolTip, tip.get());
    if (FAILED(hr))
        return hr;
    tip->setParent(parent, Qt::ToolTip);
    hr = SetChildLabelTextById(titleId, tip.get(), "TitleLabel", nullptr, Qt::ElideNone);
    if (FAILED(hr))
        return hr;
    QLabel* title = vynui::FindChildOf<QLabel>(tip.get(), "TitleLabel");
    QFont font = title->font();
    font.setWeight(75);
    font.setUnderline(true);
    font.setPointSizeF(font.pointSizeF() + 2);
    title->setFont(font);
    hr = SetChildLabelTextById(textId, tip.get(), "TextLabel", nullptr, Qt::ElideNone);
    if (FAILED(hr))
        return hr;
    QWidget* iconWidget = vynui::FindChildOf<QWidget>(tip.get(), "IconWidget");
    if (iconWidget == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    QPalette palette;
    palette.setBrush(iconWidget->backgroundRole(),
                     QBrush(QApplication::style()->standardIcon(pixmap).pixmap(32, 32)));
    iconWidget->setPalette(palette);
    *widget = tip.release();
    return S_OK;
}

namespace {

// The bytes a translator reads must live as long as the translator.
class ResourceTranslator : public QTranslator {
public:
    explicit ResourceTranslator(QObject* parent) : QTranslator(parent) {}
    QByteArray bytes;
};

} // namespace

HRESULT InstallQtTranslator(QObject* parent) {
    uint32_t lcid = 0;
    GetRuntimeLcid(&lcid);
    if (lcid != 1036)
        return S_OK;
    vynui::ResourceBytes file;
    HRESULT hr = vynui::ReadResource(kResQtTranslationFrench, &file);
    if (FAILED(hr))
        return hr;
    auto* translator = new ResourceTranslator(parent);
    translator->bytes =
        QByteArray(reinterpret_cast<const char*>(file.data), static_cast<int>(file.size));
    // A file that is not a translation only leaves the texts untranslated.
    (void)translator->load(reinterpret_cast<const uchar*>(translator->bytes.constData()),
                           translator->bytes.size());
    QCoreApplication::installTranslator(translator);
    return S_OK;
}

void ReplaceFontSizePlaceholders(QString* styleSheet) {
    if (styleSheet == nullptr)
        return;
    static const struct {
        const char* placeholder;
        const char* size;
    } kSizes[] = {
        {"_fontsize_smaller_", "9pt"}, {"_fontsize_small_", "10pt"},  {"_fontsize_medium_", "11pt"},
        {"_fontsize_large_", "12pt"},  {"_fontsize_larger_", "14pt"},
    };
    for (const auto& entry : kSizes)
        styleSheet->replace(QLatin1String(entry.placeholder), QLatin1String(entry.size),
                            Qt::CaseSensitive);
}

HRESULT LoadStyleSheetById(int resourceId, QString* styleSheet) {
    if (styleSheet == nullptr)
        return E_INVALIDARG;
    vynui::ResourceBytes file;
    HRESULT hr = vynui::ReadResource(resourceId, &file);
    if (FAILED(hr))
        return hr;
    QString sheet = QString::fromLocal8Bit(reinterpret_cast<const char*>(file.data),
                                           static_cast<int>(file.size));
    ReplaceFontSizePlaceholders(&sheet);
    *styleSheet = sheet;
    return S_OK;
}
