#include "mail/MHTTabWidget.h"

#include <cstdlib>

#include <QtCore/QPointer>
#include <QtGui/QCloseEvent>

#include "config/settings.h"
#include "mail/MHTViewerWidget.h"
#include "mail/MHTWriterWidget.h"
#include "mail/MailModel.h"
#include "mail/VynMailController.h"
#include "mail/internal/mailhtml.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "widgets/MessageBox.h"

namespace {
constexpr unsigned kWarningType = 0x30; // warning, OK
} // namespace

CMHTTabWidget::CMHTTabWidget(QWidget* parent) : QStackedWidget(parent) {}

CMHTTabWidget::~CMHTTabWidget() {
    if (m_model != nullptr) {
        FreeMailModel(m_model);
        delete m_model;
    }
}

HRESULT CMHTTabWidget::Build(QWidget* owner, CContainerInstance* instance, uint32_t replyFlag) {
    m_owner = owner;
    auto* controller = new CVynMailController(this);
    HRESULT hr = controller->Init(owner, instance); // owns the instance from here
    if (m_controller != nullptr || m_model != nullptr)
        hr = E_UNEXPECTED;

    CountedString message = nullptr;
    QList<MailAttachmentEntry> attachments;
    MailModel* model = nullptr;
    CMHTViewerWidget* viewer = nullptr;
    CMHTWriterWidget* writer = nullptr;
    if (SUCCEEDED(hr))
        hr = controller->ReadMessage(&message);
    if (SUCCEEDED(hr))
        hr = controller->ListAttachments(&attachments);
    if (SUCCEEDED(hr)) {
        model = new MailModel;
        InitMailModel(model);
        uint32_t charsetUndecoded = 0;
        // A large mail is prepared off the GUI thread, behind a wait
        // indicator. The tab refuses to close meanwhile; should anything
        // delete it all the same, nothing of it is touched after the wait
        // (the controller, its child, went with it).
        const QPointer<CMHTTabWidget> alive(this);
        m_preparing = true;
        hr = mailhtml::PrepareMailShowingWait(this, model, message, &charsetUndecoded);
        if (alive.isNull()) {
            CountedStringFree(message);
            FreeMailModel(model);
            delete model;
            return E_CANCEL;
        }
        m_preparing = false;
        if (SUCCEEDED(hr) && charsetUndecoded)
            MessageBoxById(this, kMsgMailCharsetWarning, kMsgMailCharsetCaption, kWarningType);
    }
    if (SUCCEEDED(hr)) {
        viewer = new CMHTViewerWidget(this);
        hr = viewer->Build(model, attachments, replyFlag);
    }
    if (SUCCEEDED(hr)) {
        connect(viewer, &CMHTViewerWidget::AttachmentOpenRequested, controller,
                &CVynMailController::on_attachmentOpenRequested);
        connect(viewer, &CMHTViewerWidget::AttachmentsExtractRequested, controller,
                &CVynMailController::on_attachmentsExtractRequested);
        if (!GetPolicyBool(kSettingVYN_DisableMailReply)) {
            writer = new CMHTWriterWidget(this);
            hr = writer->Setup(owner, model, controller);
        }
    }
    CountedStringFree(message);
    if (FAILED(hr)) {
        if (hr != E_CANCEL)
            ShowHResultMessage(hr, owner, kMsgMailTabErrorCaption, L"", kMsgMailTabError);
        // The controller goes at once, and with it the container instance.
        delete controller;
        if (model != nullptr) {
            FreeMailModel(model);
            delete model;
        }
        if (viewer != nullptr)
            viewer->deleteLater();
        if (writer != nullptr)
            writer->deleteLater();
        return hr;
    }
    m_model = model;
    m_controller = controller;
    m_viewer = viewer;
    m_writer = writer;
    addWidget(m_viewer);
    if (m_writer != nullptr)
        addWidget(m_writer);
    setCurrentIndex(0);
    setEnabled(true);
    return S_OK;
}

HRESULT CMHTTabWidget::GetMailController(QObject** controller) {
    if (controller == nullptr)
        return E_INVALIDARG;
    *controller = m_controller;
    return S_OK;
}

HRESULT CMHTTabWidget::GetTitle(WCHAR** title) {
    if (title == nullptr)
        return E_INVALIDARG;
    // Read in place: a copy of the records would put the images' data into
    // the body only to take the subject.
    if (m_model == nullptr)
        return E_INVALIDARG;
    if (m_model->records.isEmpty())
        return E_UNEXPECTED;
    return QStringToWide(m_model->records.first().subject, title);
}

HRESULT CMHTTabWidget::ReloadTexts() {
    HRESULT hr = m_viewer ? m_viewer->ReloadTexts() : S_OK;
    if (SUCCEEDED(hr) && m_writer != nullptr)
        hr = m_writer->ReloadTexts();
    return FAILED(hr) ? hr : S_OK;
}

void CMHTTabWidget::closeEvent(QCloseEvent* event) {
    if (m_preparing)
        event->ignore();
    else
        QStackedWidget::closeEvent(event);
}

void CMHTTabWidget::on_modeSwitch() {
    if (currentIndex() == 1) {
        setCurrentIndex(0);
    } else if (m_writer != nullptr) {
        // Without a composer (replies forbidden) there is nothing to show.
        setCurrentIndex(1);
        m_writer->setFocus(Qt::OtherFocusReason);
    }
}
