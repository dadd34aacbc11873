/*
 * Builds a list widget of helpdesk contact lines read from the policy property list and wires it
 * for clicks and hover. CreateHelpdeskCtrl allocates a CHelpdeskCtrl and passes it to
 * InitHelpdeskCtrl. That function connects the click and hover signals to the control's slots,
 * turns on mouse tracking and calls FillHelpdeskCtrl. FillHelpdeskCtrl reads every value through
 * one PolicyProps holder and stores the link's URL under kHelpdeskUrlRole. Both slots read only
 * that role, so only the link line reacts. The fill's return value decides whether the list goes
 * into the layout or is hidden.
 */
#include "wizards/HelpdeskCtrl.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QCursor>
#include <QDesktopServices>
#include <QFont>
#include <QLayout>
#include <QListWidgetItem>
#include <QPixmap>
#include <QUrl>

#include <new>

#include "config/settings.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/QtUIHelpers.h"

namespace {

// The same value is passed as tile width and height when the image strip is loaded.
constexpr int kTileSize = 16;

// The policy's property list, freed when the holder goes.
class PolicyProps {
public:
    // The list is fetched once here and freed once in the destructor. Copying is deleted because
    // two holders would free the same list twice.
    PolicyProps() : list_(GetPolicyPropertyList(kSettingSosHelpInfo, 0, 1, nullptr)) {}
    ~PolicyProps() { FreePolicyPropertyList(list_); }
    PolicyProps(const PolicyProps&) = delete;
    PolicyProps& operator=(const PolicyProps&) = delete;
    // The pointer refers into the held list, so it is only usable while this holder lives. Callers
    // treat null as an absent property.
    const WCHAR* Get(const WCHAR* name) const { return PolicyPropertyListGet(list_, name); }

private:
    PropList* list_;
};

// A negative tile means no icon. A tile that fails to load, or loads as a null pixmap, also leaves
// the line without an icon. The item is built with the list as its parent, which appends it to the
// list.
QListWidgetItem* AddLine(QListWidget* list, const QString& text, const CImageStrip& strip, int tile,
                         Qt::ItemFlags flags) {
    QListWidgetItem* item = new QListWidgetItem(text, list);
    if (tile >= 0) {
        QPixmap pixmap;
        if (SUCCEEDED(strip.GetTile(tile, &pixmap)) && !pixmap.isNull())
            item->setIcon(QIcon(pixmap));
    }
    // The heading passes Qt::NoItemFlags, so it cannot be selected or enabled. Only the link line
    // gets Qt::ItemIsSelectable.
    item->setFlags(flags);
    return item;
}

QString Text(const WCHAR* value) {
    return QString::fromWCharArray(value);
}

} // namespace

CHelpdeskCtrl::CHelpdeskCtrl(QWidget* parent) : QListWidget(parent) {}

// Items without URL data, which is every line but the link, are ignored. fromUserInput also
// accepts text without a scheme.
void CHelpdeskCtrl::_on_item_clicked(QListWidgetItem* item) {
    if (item == nullptr)
        return;
    const QVariant url = item->data(kHelpdeskUrlRole);
    if (url.isNull())
        return;
    QDesktopServices::openUrl(QUrl::fromUserInput(url.toString()));
}

// itemEntered is only emitted with mouse tracking on, which InitHelpdeskCtrl sets. The hand cursor
// needs both URL data and a URL that parses as valid.
void CHelpdeskCtrl::_on_item_entered(QListWidgetItem* item) {
    const QVariant url = item != nullptr ? item->data(kHelpdeskUrlRole) : QVariant();
    const bool link = !url.isNull() && QUrl::fromUserInput(url.toString()).isValid();
    setCursor(QCursor(link ? Qt::PointingHandCursor : Qt::ArrowCursor));
}

// Returns 1 only when name, url or mail is set. Tel, fax and msg lines are shown but do not count.
// Example: only "tel" set gives the heading, a placeholder line with the name tile, the tel line,
// and a result of 0.
int FillHelpdeskCtrl(QListWidget* list) {
    QString noContact;
    QString defaultTitle;
    LoadResQString(kHelpdeskNoContactText, &noContact);
    LoadResQString(kHelpdeskDefaultTitle, &defaultTitle);
    // The load result is ignored, so a missing strip only costs the icons.
    CImageStrip strip; // an image that does not load leaves the lines without icons
    (void)strip.Load(kResImageHelpdeskStrip, kTileSize, kTileSize);
    const PolicyProps props;

    const WCHAR* title = props.Get(L"title");
    QListWidgetItem* heading =
        AddLine(list, title != nullptr ? Text(title) : defaultTitle, strip, -1, Qt::NoItemFlags);
    heading->setForeground(QBrush(QColor(42, 85, 127), Qt::SolidPattern));
    // Qt names a list by its accessible name alone: a screen reader names it
    // by its heading line, which says whose contact data it holds.
    list->setAccessibleName(heading->text());

    const WCHAR* name = props.Get(L"name");
    const WCHAR* url = props.Get(L"url");
    const WCHAR* mail = props.Get(L"mail");
    if (name != nullptr)
        AddLine(list, Text(name), strip, kHelpdeskTileName, Qt::ItemIsEnabled);
    int answer = 0;
    if (name == nullptr && url == nullptr && mail == nullptr) {
        // These properties only decide whether the placeholder line gets the name tile. Their own
        // lines are added after this block.
        const bool other = props.Get(L"tel") != nullptr || props.Get(L"fax") != nullptr ||
                           props.Get(L"msg") != nullptr;
        AddLine(list, noContact, strip, other ? kHelpdeskTileName : -1, Qt::ItemIsEnabled);
    } else {
        answer = 1;
        if (url != nullptr) {
            const WCHAR* urlName = props.Get(L"urlname");
            // The visible text is "urlname" when present, but the stored role data is always the
            // raw "url" value that the slots open.
            QListWidgetItem* link =
                AddLine(list, Text(urlName != nullptr ? urlName : url), strip, kHelpdeskTileUrl,
                        Qt::ItemIsSelectable | Qt::ItemIsEnabled);
            link->setForeground(QBrush(QColor(0, 0, 255), Qt::SolidPattern));
            QFont font = link->font();
            font.setUnderline(true);
            link->setFont(font);
            link->setData(kHelpdeskUrlRole, Text(url));
        }
        if (mail != nullptr)
            AddLine(list, Text(mail), strip, kHelpdeskTileMail, Qt::ItemIsEnabled);
    }
    // The trailing lines are appended in a fixed order after either branch, each only when its
    // property exists.
    static const struct {
        const WCHAR* name;
        int tile;
    } kTrailing[] = {
        {L"tel", kHelpdeskTileTel}, {L"fax", kHelpdeskTileFax}, {L"msg", kHelpdeskTileMsg}};
    for (const auto& line : kTrailing) {
        if (const WCHAR* value = props.Get(line.name))
            AddLine(list, Text(value), strip, line.tile, Qt::ItemIsEnabled);
    }
    return answer;
}

HRESULT InitHelpdeskCtrl(CHelpdeskCtrl* list, QLayout* layout, BOOL hideIfEmpty,
                         int* hasInformation) {
    // A null list is rejected before any signal is connected.
    if (list == nullptr)
        return E_INVALIDARG;
    QObject::connect(list, &QListWidget::itemClicked, list, &CHelpdeskCtrl::_on_item_clicked);
    QObject::connect(list, &QListWidget::itemEntered, list, &CHelpdeskCtrl::_on_item_entered);
    list->setMouseTracking(true);
    const int answer = FillHelpdeskCtrl(list);
    // With hideIfEmpty clear, a list with no contact data is still added and reported as 0 with
    // S_OK.
    if (!hideIfEmpty || answer != 0) {
        if (layout != nullptr)
            layout->addWidget(list);
        if (hasInformation != nullptr)
            *hasInformation = answer;
        return S_OK;
    }
    if (hasInformation != nullptr)
        *hasInformation = 0;
    // The hidden list is not added to the layout, so its lifetime is left to the caller.
    list->hide();
    return S_FALSE;
}

HRESULT CreateHelpdeskCtrl(QLayout* layout, BOOL hideIfEmpty, int* hasInformation) {
    // With nothrow new, an allocation failure yields null instead of throwing.
    CHelpdeskCtrl* list = new (std::nothrow) CHelpdeskCtrl();
    if (list == nullptr)
        return E_OUTOFMEMORY;
    const HRESULT hr = InitHelpdeskCtrl(list, layout, hideIfEmpty, hasInformation);
    if (hr == S_FALSE && layout != nullptr && layout->parentWidget() != nullptr) {
        // Kept hidden under the layout's widget, which frees it; nobody else
        // holds it.
        list->setParent(layout->parentWidget());
        list->hide();
    } else if (hr != S_OK) {
        delete list;
    }
    return hr;
}
