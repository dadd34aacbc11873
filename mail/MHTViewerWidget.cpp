#include "mail/MHTViewerWidget.h"

#include <QResizeEvent>
#include <QTimer>

CMHTViewerWidget::CMHTViewerWidget(QWidget* parent) : QWidget(parent) {}

CMHTViewerWidget::~CMHTViewerWidget() = default;

HRESULT CMHTViewerWidget::Build(MailModel* model, const QList<MailAttachmentEntry>& attachments,
                                uint32_t flags) {
    (void)flags;
    if (model == nullptr)
        return E_INVALIDARG;
    m_attachments = attachments;
    return S_OK;
}

HRESULT CMHTViewerWidget::ReloadTexts() {
    return S_OK;
}

void CMHTViewerWidget::_ResizeTimeout() {}

void CMHTViewerWidget::_AttachmentExtractAll() {
    QList<QString> names;
    for (const MailAttachmentEntry& entry : m_attachments)
        names.append(entry.name);
    emit AttachmentsExtractRequested(names);
}

void CMHTViewerWidget::_AttachmentExtract(QString filename) {
    emit AttachmentsExtractRequested(QList<QString>{filename});
}

void CMHTViewerWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
}

HRESULT CMHTViewerWidget::BuildAttachmentsArea(QBoxLayout*) {
    return E_NOTIMPL;
}

HRESULT CMHTViewerWidget::BuildContentScrollArea(const MailRecord&, QScrollArea**) {
    return E_NOTIMPL;
}

HRESULT CMHTViewerWidget::BuildMailContent(const MailRecord&, QWidget**) {
    return E_NOTIMPL;
}

_CTextEdit* CMHTViewerWidget::BuildPersonsView(const QList<MailPersonEntry>&, uint32_t) {
    return nullptr;
}
