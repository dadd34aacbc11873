// The mail tab: what the container tabs show for a container that holds a
// secure mail, in place of a container browser tab. A stacked widget with the
// mail viewer at index 0 and, unless the machine policy forbids replies
// (VYN_DisableMailReply), the reply composer at index 1. The tab owns the
// mail model and, through its mail controller, the open container.
// Everything runs on the GUI thread.
#pragma once

#include <QStackedWidget>

#include <cstdint>

#include "runtime/types.h"

class CContainerInstance;
class CMHTViewerWidget;
class CMHTWriterWidget;
class CVynMailController;
struct MailModel;

// Catalogue texts of the tab.
enum : uint32_t {
    kMsgMailCharsetCaption = 0x1100A5,
    kMsgMailCharsetWarning = 0x1100A6,
    kMsgMailTabErrorCaption = 0x11008D,
    kMsgMailTabError = 0x11008E,
};

class CMHTTabWidget : public QStackedWidget {
    Q_OBJECT

public:
    explicit CMHTTabWidget(QWidget* parent = nullptr);
    // Frees the model; the children go with the tab: the viewer, the
    // composer (which removes its writer folder) and the controller (which
    // closes the container).
    ~CMHTTabWidget() override;

    // Builds the whole tab from an open container. The tab takes over the
    // instance whether or not the build succeeds; on a failure the error is
    // shown (unless cancelled), the controller and with it the instance are
    // deleted at once and the tab is left empty. replyFlag 1 shows the
    // viewer's Reply button. While a large mail is prepared the tab refuses
    // to close; E_CANCEL when it was deleted during that wait.
    HRESULT Build(QWidget* owner, CContainerInstance* instance, uint32_t replyFlag);
    // E_INVALIDARG for a null out; null before a successful build.
    HRESULT GetMailController(QObject** controller);
    // A heap copy (free with free()) of the subject of the mail as read.
    HRESULT GetTitle(WCHAR** title);
    HRESULT ReloadTexts();

    CMHTViewerWidget* Viewer() const { return m_viewer; }
    CMHTWriterWidget* Writer() const { return m_writer; }

public slots:
    // Viewer to composer and back.
    void on_modeSwitch();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool m_preparing = false;
    QWidget* m_owner = nullptr;
    CVynMailController* m_controller = nullptr;
    MailModel* m_model = nullptr;
    CMHTViewerWidget* m_viewer = nullptr;
    CMHTWriterWidget* m_writer = nullptr;
};
