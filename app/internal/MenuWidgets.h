// The widgets of the view stack: the three slide-in menus (container,
// settings, help) over one base class, the start page with its two buttons
// and drop zone, and the event filter that closes an open menu on a click
// beside it. The menus do nothing themselves: every button press becomes a
// signal that the main window connects to its own actions.
#pragma once
#ifndef VYN_INTERNAL_APP
#error "this header is internal to vyn_app"
#endif

#include <QObject>
#include <QPoint>
#include <QStringList>
#include <QWidget>

#include "runtime/types.h"

class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QToolBar;

// One language the settings menu offers.
struct UiLanguageEntry {
    int flagIconId;
    int translationId; // 0: none (the program's own texts)
    uint32_t nameTextId;
    uint32_t languageId;
};

extern const UiLanguageEntry UiLanguageList[];
extern const int UiLanguageCount;

// A menu is a transparent widget as large as the view stack holding one
// vertical tool bar, placed beside the left tool bar button that opened it.
class CAbstractMenuWidget : public QWidget {
    Q_OBJECT

public:
    explicit CAbstractMenuWidget(QWidget* parent = nullptr);
    ~CAbstractMenuWidget() override;

    virtual HRESULT ReloadTexts() = 0;
    virtual HRESULT MoveToolBarTo(int y);
    // The tool bar's width plus 30 (the width of the drop shadow).
    virtual HRESULT GetSlideWidth(int* width);
    virtual HRESULT GetToolBarLeft(int* left);
    virtual HRESULT AdjustToolBar();
    // Edges included.
    virtual HRESULT ContainsPoint(const QPoint& point, BOOL* contains);
    virtual HRESULT AddDropShadow();
    // A button with the catalogue text whose pressed() goes to member of
    // receiver (a SIGNAL() or SLOT() text), added to the tool bar.
    virtual HRESULT AddButton(uint32_t textId, QObject* receiver, const char* member,
                              QPushButton** button);

    QToolBar* GetToolBar() const { return m_toolBar; }
    QLabel* GetTitle() const { return m_title; }

protected:
    // The set-up the three menus share, up to their own buttons: style sheet,
    // tool bar and title. utf8: decode the style sheet as UTF-8.
    HRESULT SetupFrame(uint32_t titleId, bool utf8);
    // The drop shadow and the tool bar's size.
    HRESULT FinishSetup();
    HRESULT SetTitleText(uint32_t titleId);
    static HRESULT SetButtonText(QPushButton* button, uint32_t textId);

    QToolBar* m_toolBar = nullptr;
    QLabel* m_title = nullptr;
};

class MenuContainerWidget : public CAbstractMenuWidget {
    Q_OBJECT

public:
    explicit MenuContainerWidget(QWidget* parent = nullptr);
    HRESULT Init();
    HRESULT ReloadTexts() override;

signals:
    void newContainerButtonPressed();
    void openContainerButtonPressed();

private slots:
    void _on_openContainerButtonPressed();

private:
    QPushButton* m_openButton = nullptr;
    QPushButton* m_newButton = nullptr;
};

class SettingsMenuWidget : public CAbstractMenuWidget {
    Q_OBJECT

public:
    explicit SettingsMenuWidget(QWidget* parent = nullptr);
    // languageId: the language in use, preselected in the list.
    HRESULT Init(uint32_t languageId);
    HRESULT ReloadTexts() override;

    QComboBox* GetLanguageBox() const { return m_languageBox; }

signals:
    void personalAccessButtonPressed();
    void advancedButtonPressed();
    void languageSelectionChanged(unsigned int iddataLang, unsigned int nLangCode);

private slots:
    void _on_currentIndexChanged(int index);

private:
    HRESULT AddLanguageBox(uint32_t languageId);

    QPushButton* m_personalAccessButton = nullptr;
    QPushButton* m_advancedButton = nullptr;
    QComboBox* m_languageBox = nullptr;
};

class HelpMenuWidget : public CAbstractMenuWidget {
    Q_OBJECT

public:
    explicit HelpMenuWidget(QWidget* parent = nullptr);
    HRESULT Init();
    HRESULT ReloadTexts() override;

signals:
    void userManualButtonPressed();
    // Declared for the main window's connection; no button emits it.
    void faqButtonPressed();
    void checkUpdatesButtonPressed();
    void licensesButtonPressed();
    void aboutButtonPressed();
    void howToOpenAContainerButtonPressed();
    void showVideoButtonPressed();

private:
    QPushButton* m_videoButton = nullptr;
    QPushButton* m_userManualButton = nullptr;
    QPushButton* m_checkUpdatesButton = nullptr;
    QPushButton* m_howToOpenButton = nullptr;
    QPushButton* m_aboutButton = nullptr;
    QPushButton* m_licensesButton = nullptr;
};

// The start page: two large buttons (open a container, open a mail) and a
// drop zone for container files from outside the application.
class DefaultViewWidget : public QWidget {
    Q_OBJECT

public:
    explicit DefaultViewWidget(QWidget* parent = nullptr);
    // 0x80620021 when the form lacks "imageLeft" or "imageRight".
    HRESULT Init();
    HRESULT ReloadTexts();

signals:
    void openContainerButtonPressed();
    void openMailButtonPressed();
    void executeDropAsked(const QStringList& paths);

public slots:
    void executeDrop();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QStringList m_dropped;
};

// Watches the view stack: a mouse button release outside the open menu's
// tool bar asks for the menu to close. Every release is taken as handled.
class _CViewsManagerEventFilter : public QObject {
    Q_OBJECT

public:
    explicit _CViewsManagerEventFilter(QObject* parent = nullptr);
    void SetMenus(QStackedWidget* menus) { m_menus = menus; }

signals:
    void userWantsToCloseMenu();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QStackedWidget* m_menus = nullptr;
};
