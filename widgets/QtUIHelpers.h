// The helpers every dialog, page and window of the application builds itself
// with: catalogue texts put on the children of a form by object name, forms
// (".ui" files) built at run time from the resource folder by resource id,
// icons and images from the same folder, a few widget utilities (standard
// icons, window titles, tool tips with a heading, sizes scaled to the screen,
// centring) and an icon-file writer.
//
// Everything here runs on the GUI thread only. Texts are fetched from the
// catalogue at every call; an id without text shows as "[RESID<id>]". A child
// is found among all descendants of its parent by object name AND class: a
// child of that name but of another class counts as missing
// (E_QT_OBJECT_NOT_FOUND, and nothing changes). Read failures of a resource
// (E_NOTFOUND for an id the table does not hold) change nothing; an image that
// does not decode is never an error: it shows as an empty pixmap.
#pragma once

#include <QIcon>
#include <QList>
#include <QPixmap>
#include <QString>
#include <QStyle>
#include <Qt>

#include <cstdint>

#include "runtime/types.h"

class QAbstractButton;
class QAbstractScrollArea;
class QColor;
class QComboBox;
class QDateTime;
class QLabel;
class QMainWindow;
class QMenu;
class QObject;
class QSize;
class QWidget;
class QWizard;

// ---- Texts on labels and children (object names are those of the form) ----

// Removes mnemonic ampersands ("&" before a non-blank), elides to the label's
// current width with its font, sets the text, then the style sheet when one is
// given (null: unchanged; empty: cleared).
HRESULT SetLabelTextElided(const QString& text, QLabel* label, const QString* styleSheet,
                           Qt::TextElideMode mode);
HRESULT SetLabelTextById(uint32_t textId, QLabel* label, const QString* styleSheet,
                         Qt::TextElideMode mode);
HRESULT SetChildLabelText(const WCHAR* text, QObject* parent, const char* name,
                          const QString* styleSheet, Qt::TextElideMode mode);
HRESULT SetChildLabelTextById(uint32_t textId, QObject* parent, const char* name,
                              const QString* styleSheet, Qt::TextElideMode mode);

HRESULT SetChildActionTextById(uint32_t textId, QObject* parent, const char* name);
HRESULT SetChildActionIconTextById(uint32_t textId, QObject* parent, const char* name);
HRESULT SetChildActionEnabled(int enabled, QObject* parent, const char* name);
HRESULT SetChildActionVisible(int visible, QObject* parent, const char* name);
HRESULT SetChildActionStdIcon(QStyle::StandardPixmap pixmap, QObject* parent, const char* name);
HRESULT SetChildToolButtonStdIcon(QStyle::StandardPixmap pixmap, QObject* parent, const char* name);
HRESULT SetChildMenuTitleById(uint32_t textId, QObject* parent, const char* name);
HRESULT SetChildButtonTextById(uint32_t textId, QObject* parent, const char* name);
HRESULT SetChildGroupBoxTitleById(uint32_t textId, QObject* parent, const char* name);
HRESULT SetChildPlaceholderById(uint32_t textId, QObject* parent, const char* name);
HRESULT SetChildToolTipById(uint32_t textId, QObject* parent, const char* name);
HRESULT SetChildToolTip(const WCHAR* text, QObject* parent, const char* name);
// E_INVALIDARG without a parent (the other child setters answer
// E_QT_OBJECT_NOT_FOUND for a null parent).
HRESULT SetChildVisible(QObject* parent, const char* name, int visible);

// ---- Widgets and windows ----

HRESULT GetStdIcon(QStyle::StandardPixmap pixmap, QIcon* icon);
// "<h4>title</h4><p>text</p>" as rich text, or the text alone without a title.
// A screen reader reads a tool tip as the widget's description, markup and
// all: the description is set to the tip's plain text.
HRESULT SetToolTipWithTitle(QWidget* widget, const WCHAR* title, const WCHAR* text);
// The edit inside an editable list is a child of the list, which the label
// naming the list (its buddy) does not name: the edit takes that label's
// text as its accessible name. Call once the label shows its text; nothing
// for a list that is not editable or has no such label.
void NameListEditByLabel(QComboBox* list);
HRESULT SetWindowTitleById(uint32_t textId, QWidget* widget);
void SetWindowTitleById(QWidget* widget, uint32_t textId);
// Appends an action with the catalogue text to the menu and connects its
// "triggered(bool)" to `slot`, a text made by Qt's SLOT() macro. An empty
// text adds nothing (E_INVALID_DATA).
HRESULT AddMenuActionById(QObject* receiver, QMenu* menu, uint32_t textId, const char* slot,
                          int disabled);
// The first widget on the chain of parents, starting with the widget itself,
// that is a window; null when there is none.
QWidget* GetWindowWidget(QWidget* widget);
HRESULT ShowAndActivate(QWidget* widget);
// A file time (100 ns units since 1601) as a local date-time to the second.
HRESULT FileTimeToQDateTime(uint64_t fileTime, QDateTime* dateTime);
// pixels x (physical dpi of the primary screen / 96), truncated. The density
// is remembered, so a call without any screen uses the last one read (0
// before the first).
uint32_t ScaleForScreen(uint32_t pixels);
// Clamps the widget's size to the primary screen and centres it within that
// screen's own rectangle (which need not start at the origin when several
// monitors are arranged). E_UNEXPECTED when there is no screen.
HRESULT CenterOnScreen(QWidget* widget);
// Centres the widget's frame on the reference's frame, or on the screen
// without a reference.
HRESULT CenterOnWidget(QWidget* widget, QWidget* reference);

// ---- Forms, style sheets and translations ----

// Builds the form and moves its top-level layout onto the target, whose
// children then carry the form's object names. A target that already has a
// layout keeps it; the form's widgets then stay inside the form widget, itself
// a child of the target. A dialog whose form gave its layout no margins at all
// gets the style's default margins. E_QT_OBJECT_NOT_FOUND when the file is not
// a form.
HRESULT LoadUiById(int resourceId, QWidget* target);
// Builds the form as the only item of a new margin-less vertical layout.
HRESULT LoadUiIntoLayoutById(int resourceId, QWidget* target);
// Moves the pages of a wizard form, ids 0, 1, 2... up to the first gap, into
// the target under the same ids.
HRESULT LoadWizardPagesById(int resourceId, QWizard* target);
// The form's main window (the caller owns it); null, with S_OK, when the
// form's top-level widget is not a main window.
HRESULT LoadMainWindowUiById(int resourceId, QMainWindow** mainWindow);
// A frameless tool-tip window (form "ToolTipWidget") over the parent, with a
// bold underlined title, a text and a 32-pixel standard icon. The caller
// shows, places, hides and deletes it.
HRESULT CreateToolTipWidget(uint32_t titleId, uint32_t textId, QStyle::StandardPixmap pixmap,
                            QWidget* parent, QWidget** widget);
// Installs Qt's French translation, owned by parent, when the user-interface
// language is French (1036); nothing otherwise.
HRESULT InstallQtTranslator(QObject* parent);

enum : int {
    kResFormToolTip = 0x96,
    kResQtTranslationFrench = 0x06,
};

// Replaces every (case-sensitive) font-size placeholder of a style sheet:
// "_fontsize_smaller_" 9pt, "_small_" 10pt, "_medium_" 11pt, "_large_" 12pt,
// "_larger_" 14pt.
void ReplaceFontSizePlaceholders(QString* styleSheet);
// A style-sheet resource read whole, decoded from the locale's encoding, its
// placeholders replaced.
HRESULT LoadStyleSheetById(int resourceId, QString* styleSheet);

// ---- Icons and images ----

// Every image of the resource (all sizes of an ".ico") in one icon; images
// that do not decode are traced and left out.
HRESULT LoadIconFromResource(int resourceId, QIcon* icon);
HRESULT SetButtonIconById(int resourceId, QAbstractButton* button);
HRESULT SetButtonIconById(int resourceId, QAbstractButton* button, const QSize& iconSize);
// The icon rendered at size x size as the label's pixmap; the label is fixed
// at that size.
HRESULT SetLabelIconById(int resourceId, QLabel* label, int size);
HRESULT SetWidgetIconBackground(int resourceId, QWidget* widget, int size);
// The first image of the resource.
HRESULT SetLabelImageById(int resourceId, QLabel* label);
HRESULT SetChildLabelImageById(int resourceId, QObject* parent, const char* name);
// The resource image drawn at (0, 0) over the label's pixmap, cut to it.
HRESULT SetLabelOverlayById(int resourceId, QLabel* label);
HRESULT SetChildLabelOverlayById(int resourceId, QObject* parent, const char* name);
HRESULT SetChildButtonImageById(int resourceId, QObject* parent, const char* name);
HRESULT SetChildActionImageById(int resourceId, QObject* parent, const char* name);
HRESULT SetApplicationIconById(QObject* owner, int resourceId);
// The widget should fill its background automatically.
HRESULT SetBackgroundImage(int resourceId, QWidget* widget);
HRESULT SetChildBackgroundImage(int resourceId, QObject* parent, const char* name);
HRESULT SetBackgroundTile(int resourceId, int tileWidth, int tileHeight, int tileIndex,
                          QWidget* widget);
// Paints the image 50 pixels in from the bottom-right corner of the area onto
// its viewport; call it from the viewport's paint handling.
HRESULT PaintCornerImage(int resourceId, QAbstractScrollArea* area);

// Equal tiles side by side in one row of one image; tile n is at x = n x width.
class CImageStrip {
public:
    CImageStrip();
    ~CImageStrip();
    // A read failure leaves the strip as it was.
    HRESULT Load(int resourceId, int tileWidth, int tileHeight);
    // A tile partly outside the strip is cut; one wholly outside is empty.
    HRESULT GetTile(int tileIndex, QPixmap* tile) const;

private:
    QPixmap strip_;
    int tileWidth_ = 0;
    int tileHeight_ = 0;
};

// The round indicator light of a password-strength pad in the colour.
HRESULT PaintStrengthPad(const QColor& colour, QWidget* widget);

// The desktop's icon for the type of a file (by its suffix) or for a folder.
// The suffix of a file is asked about through an empty file "IconFile.<suffix>"
// in the private temporary folder "VQIcons". Item names come from containers:
// the suffix loses any path separator and NUL and is cut to
// kMaxIconSuffixLength characters before it names anything.
HRESULT LoadFileTypeIcon(const WCHAR* path, int isFile, int useCache, QIcon* icon);
enum : int { kMaxIconSuffixLength = 48 };

// The byte count of the pixmap encoded as PNG.
HRESULT GetPngSize(const QPixmap& pixmap, uint32_t* size);
// Writes an icon file of the pixmaps (those of at most 256 x 256 pixels, in
// list order) as PNG-compressed images.
HRESULT SaveIconFile(const QList<QPixmap>& pixmaps, const WCHAR* path);
