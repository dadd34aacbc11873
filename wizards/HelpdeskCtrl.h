// The helpdesk list: the contact data of the helpdesk that can rescue a
// user's access, as the administrator sets it in the policy string
// SosHelpInfo ("name=value;name=value..."; names without regard to case, the
// last occurrence winning). Lines, in order: a heading ("title", else a
// default text), the helpdesk's "name", a web link ("url", shown as
// "urlname" when given), "mail", "tel", "fax" and a free "msg"; a
// placeholder line stands in when there is neither name, link nor mail
// address. A click on the link opens it with the desktop's browser
// (QDesktopServices::openUrl); the other lines are only shown.
#pragma once

#include <QListWidget>

#include "runtime/types.h"

class QLayout;
class QListWidgetItem;

class CHelpdeskCtrl : public QListWidget {
    Q_OBJECT

public:
    explicit CHelpdeskCtrl(QWidget* parent = nullptr);

public slots:
    // Opens the link line's URL (QUrl::fromUserInput of its text).
    void _on_item_clicked(QListWidgetItem* item);
    // The pointing hand over a link whose URL is valid, the arrow elsewhere.
    void _on_item_entered(QListWidgetItem* item);
};

enum : uint32_t {
    kHelpdeskNoContactText = 393598,
    kHelpdeskDefaultTitle = 393599,
};
enum : int {
    kResImageHelpdeskStrip = 188, // 16 x 16 tiles
    kHelpdeskTileName = 58,
    kHelpdeskTileUrl = 59,
    kHelpdeskTileMail = 60,
    kHelpdeskTileTel = 61,
    kHelpdeskTileFax = 62,
    kHelpdeskTileMsg = 63,
    kHelpdeskUrlRole = Qt::UserRole, // the link's URL text (QString)
};

// Makes a list and runs InitHelpdeskCtrl; a failure deletes the list. A list
// hidden for want of contact data (S_FALSE) is kept, hidden, as a child of the
// layout's widget, or deleted when the layout has none.
HRESULT CreateHelpdeskCtrl(QLayout* layout, BOOL hideIfEmpty, int* hasInformation);
// Connects the list's signals, switches mouse tracking on and fills it. When
// hideIfEmpty is clear or the list has contact data: adds it to the layout,
// stores the answer and returns S_OK. Otherwise stores 0, hides the list and
// returns S_FALSE without adding it anywhere.
HRESULT InitHelpdeskCtrl(CHelpdeskCtrl* list, QLayout* layout, BOOL hideIfEmpty,
                         int* hasInformation);
// Appends the lines; 1 when a name, link or mail address is given, else 0.
int FillHelpdeskCtrl(QListWidget* list);
