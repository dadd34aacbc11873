/*
 * Builds the read-only mail page from the first display record of a mail model. Build makes
 * everything once: a title bar with the subject and an optional Reply button, an attachments bar
 * with a flow of read-only tiles when there are attachments, and a scroll area holding the sender,
 * date, To and Cc views and the body. Tile and link actions leave as signals or go through a
 * confirming question. After each resize, a 20 ms timer fixes every body and person view to its
 * document's height, so only the outer scroll area scrolls.
 */
#include "mail/MHTViewerWidget.h"

#include <QDesktopServices>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <string>

#include "mail/FlowLayout.h"
#include "mail/internal/mailhtml.h"
#include "mail/internal/viewerparts.h"
#include "runtime/catalogue.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"

namespace {

// Texts of the mail go into labels as plain text: a name such as
// "<a href=...>Bank</a>" is shown as written, never as a link.
QLabel* PlainLabel(const QString& text, const char* styleClass, QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    if (styleClass != nullptr)
        label->setProperty("class", QLatin1String(styleClass));
    label->setContentsMargins(0, 0, 0, 0);
    return label;
}

} // namespace

CMHTViewerWidget::CMHTViewerWidget(QWidget* parent) : QWidget(parent) {}

CMHTViewerWidget::~CMHTViewerWidget() = default;

HRESULT CMHTViewerWidget::Build(MailModel* model, const QList<MailAttachmentEntry>& attachments,
                                uint32_t flags) {
    if (model == nullptr)
        return E_INVALIDARG;
    // The timer is made only here, so a non-null timer marks a viewer that was already built. It
    // stays set after a failed build, so a second Build still returns E_UNEXPECTED.
    if (m_resizeTimer != nullptr)
        return E_UNEXPECTED;
    m_attachments = attachments;
    m_resizeTimer = new QTimer(this);
    connect(m_resizeTimer, &QTimer::timeout, this, &CMHTViewerWidget::_ResizeTimeout);

    QString styleSheet;
    HRESULT hr = LoadStyleSheetById(kResViewerStyleSheet, &styleSheet);
    if (FAILED(hr))
        return hr;

    // The display record as the model holds it, with its images' tokens: the
    // body browser puts each image's data in where it prepares the image.
    const MailRecord record =
        model->displayRecords.isEmpty() ? MailRecord() : model->displayRecords.first();

    auto* rootLayout = new QVBoxLayout;
    rootLayout->setContentsMargins(0, 12, 0, 0);
    rootLayout->setSpacing(0);
    // Owns the layouts until the mail widget takes them, also on a failure.
    QWidget* mailWidget = new QWidget(this);
    mailWidget->setProperty("class", QStringLiteral("mailWidget"));
    mailWidget->setContentsMargins(0, 0, 0, 0);
    mailWidget->setLayout(rootLayout);

    auto* titleBar = new QHBoxLayout;
    titleBar->setContentsMargins(15, 0, 15, 0);
    titleBar->setSpacing(0);
    // Made without a parent, as the other labels: the layout gives it the mail
    // widget, and only then does it join what a screen reader sees.
    QLabel* subject = PlainLabel(record.subject, nullptr);
    // Point size 14 in the application's font family.
    QFont subjectFont(QGuiApplication::font().family(), 14, 57);
    subject->setFont(subjectFont);
    titleBar->addWidget(subject, 1);
    titleBar->addStretch(2);
    if (flags & kViewerShowReply) {
        m_replyButton = new _CTextIconButton(kTextViewerReply, kResViewerReplyIcon);
        QWidget* tab = parentWidget();
        // The mail tab's slot switches to the writer; the viewer knows the tab
        // only by that slot, which keeps the tab's class out of this module.
        if (tab != nullptr && tab->metaObject()->indexOfSlot("on_modeSwitch()") >= 0)
            connect(m_replyButton, SIGNAL(clicked()), tab, SLOT(on_modeSwitch()));
        titleBar->addWidget(m_replyButton);
    }
    // Item 0 is the subject and item 1 the stretch, so only the Reply button can be reached. With
    // one button, count is 3 and i == 2 matches both ends; the head class wins because it is
    // tested first.
    for (int i = 2; i < titleBar->count(); ++i) {
        QWidget* item = titleBar->itemAt(i)->widget();
        if (item == nullptr)
            continue;
        const char* styleClass = i == 2                       ? "mailActionButtonHead"
                                 : i == titleBar->count() - 1 ? "mailActionButtonTail"
                                                              : "mailActionButton";
        item->setProperty("class", QLatin1String(styleClass));
    }
    rootLayout->addLayout(titleBar);

    // The attachments area sets the root spacing to 5. Without attachments, 12 pixels separate the
    // title bar from the content instead.
    if (!m_attachments.isEmpty()) {
        hr = BuildAttachmentsArea(rootLayout);
        if (FAILED(hr))
            return hr;
    } else {
        rootLayout->setSpacing(12);
    }

    QScrollArea* area = nullptr;
    // The image lookup lives only while the content is built, where the HTML body's PrepareImages
    // uses it. It is cleared before the status is checked, so it is never kept past Build.
    m_imageData = mailhtml::ImageDataOf(model);
    hr = BuildContentScrollArea(record, &area);
    m_imageData = nullptr;
    if (FAILED(hr))
        return hr;
    // Stretch 1 gives the scroll area all the height that is left.
    rootLayout->addWidget(area, 1);

    // Installs the grid on the viewer itself, with the mail widget as its only item filling it.
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(mailWidget);
    // The viewer's style sheet reaches the children through their "class" properties.
    setStyleSheet(styleSheet);
    return S_OK;
}

HRESULT CMHTViewerWidget::ReloadTexts() {
    if (m_replyButton != nullptr) {
        QString text;
        LoadResQString(kTextViewerReply, &text);
        m_replyButton->setText(text);
    }
    return S_OK;
}

void CMHTViewerWidget::_ResizeTimeout() {
    m_resizeTimer->stop();
    // Each view gets a fixed height equal to its document height, so the views never scroll
    // themselves. For example, a body document 312.6 high is rounded to 313, and the view becomes
    // 333 high. Person views truncate the height and add 2.
    for (_CTextBrowser* view : m_bodyViews)
        view->setFixedHeight(static_cast<int>(std::lround(view->document()->size().height())) + 20);
    for (const QList<_CTextEdit*>* views : {&m_toViews, &m_ccViews})
        for (_CTextEdit* view : *views)
            view->setFixedHeight(static_cast<int>(view->document()->size().height()) + 2);
}

void CMHTViewerWidget::_LinkClicked(const QUrl& url) {
    switch (mailviewer::ClassifyLink(url)) {
    case mailviewer::LinkAction::ScrollToName:
        // Only the first body view is searched for the anchor; with no body view nothing happens.
        if (!m_bodyViews.isEmpty())
            m_bodyViews.first()->scrollToAnchor(url.fragment());
        return;
    case mailviewer::LinkAction::Ignore:
        return;
    case mailviewer::LinkAction::Ask:
        break;
    }
    // The real target, as it goes to the desktop (not the text the link
    // shows).
    const QString target = url.toString(QUrl::FullyEncoded);
    QString text, caption;
    LoadResQString(kTextViewerOpenLink, &text);
    LoadResQString(kTextViewerOpenLinkCaption, &caption);
    // The catalogue text holds a "%ls" placeholder that the target fills.
    text.replace(QLatin1String("%ls"), target);
    const std::wstring wideText = text.toStdWString();
    const std::wstring wideCaption = caption.toStdWString();
    // The second button is the default, so Enter refuses. Only an explicit Yes opens the URL.
    if (MessageBoxThreadSafe(this, wideText.c_str(), wideCaption.c_str(),
                             kMbYesNo | kMbIconQuestion | kMbDefaultButton2) == kIdYes)
        QDesktopServices::openUrl(url);
}

// Requests every attachment by its entry name, in list order.
void CMHTViewerWidget::_AttachmentExtractAll() {
    QList<QString> names;
    for (const MailAttachmentEntry& entry : m_attachments)
        names.append(entry.name);
    emit AttachmentsExtractRequested(names);
}

// A tile's extractRequested is connected here, so filename is that tile's path, sent as a
// one-entry list.
void CMHTViewerWidget::_AttachmentExtract(QString filename) {
    emit AttachmentsExtractRequested(QList<QString>{filename});
}

// Each resize restarts the 20 ms wait, so heights are recomputed once after resizing pauses.
// Before Build there is no timer and nothing happens.
void CMHTViewerWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_resizeTimer != nullptr)
        m_resizeTimer->start(20);
}

// Adds a bar with the "Attachments - " label, an Extract All link and a stretching separator line,
// then a flow layout of one tile per entry. On a tile's failure that tile is deleted and its
// status returned; the layouts already added stay with the mail widget.
HRESULT CMHTViewerWidget::BuildAttachmentsArea(QBoxLayout* rootLayout) {
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(15, 0, 15, 0);
    bar->setSpacing(0);
    rootLayout->addLayout(bar);

    QString text;
    LoadResQString(kTextViewerAttachments, &text);
    QLabel* label = PlainLabel(text + QLatin1String(" - "), nullptr);
    label->setContentsMargins(QMargins());
    label->setStyleSheet(QStringLiteral("font-size: 12pt; color: #666;"));
    bar->addWidget(label);

    LoadResQString(kTextViewerExtractAll, &text);
    auto* link = new _CLabelTextLink(text);
    connect(link, &_CLabelTextLink::clicked, this, &CMHTViewerWidget::_AttachmentExtractAll);
    bar->addWidget(link);

    auto* rule = new QFrame;
    rule->setProperty("class", QStringLiteral("separatorLine"));
    rule->setContentsMargins(5, 3, 0, 0);
    rule->setFrameShape(QFrame::HLine);
    rule->setLineWidth(1);
    bar->addWidget(rule, 1);

    auto* flow = new FlowLayout(5, 5);
    flow->setContentsMargins(15, 0, 15, 3);
    rootLayout->setSpacing(5);
    rootLayout->addLayout(flow);
    rootLayout->setSpacing(5);
    for (const MailAttachmentEntry& entry : m_attachments) {
        auto* tile = new CWidgetAttachment(this);
        // Read-only tiles have no close button, offer the Open/Extract context menu and open with
        // the read-only flag set.
        HRESULT hr = tile->Setup(&entry, kAttachmentReadOnly);
        if (FAILED(hr)) {
            delete tile;
            return hr;
        }
        flow->addWidget(tile);
        connect(tile, &CWidgetAttachment::openRequested, this,
                &CMHTViewerWidget::AttachmentOpenRequested);
        connect(tile, &CWidgetAttachment::extractRequested, this,
                &CMHTViewerWidget::_AttachmentExtract);
    }
    return S_OK;
}

// Wraps the content in a frameless scroll area with no horizontal bar. widgetResizable makes the
// content follow the area's width; vertical overflow scrolls.
HRESULT CMHTViewerWidget::BuildContentScrollArea(const MailRecord& record, QScrollArea** area) {
    QWidget* content = nullptr;
    HRESULT hr = BuildMailContent(record, &content);
    if (FAILED(hr))
        return hr;
    auto* scroll = new QScrollArea;
    scroll->setProperty("class", QStringLiteral("contentScrollArea"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFrameShadow(QFrame::Plain);
    scroll->setLineWidth(0);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    content->setContentsMargins(35, 20, 35, 30);
    scroll->setWidget(content);
    *area = scroll;
    return S_OK;
}

// The header shows the name and "<address>" when both exist, or whichever one exists, and always
// the date. The To view is always added, even for an empty list; the Cc view only for a non-empty
// one.
HRESULT CMHTViewerWidget::BuildMailContent(const MailRecord& record, QWidget** result) {
    auto* content = new QWidget;
    content->setProperty("class", QStringLiteral("widgetContent"));
    content->setContentsMargins(0, 0, 0, 0);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(0);
    header->setContentsMargins(0, 0, 0, 0);
    if (!record.senderName.isEmpty())
        header->addWidget(PlainLabel(record.senderName, "personLabel"));
    if (!record.senderAddress.isEmpty()) {
        if (!record.senderName.isEmpty())
            header->addWidget(
                PlainLabel(QStringLiteral("<%1>").arg(record.senderAddress), "personLabel_2"));
        else
            header->addWidget(PlainLabel(record.senderAddress, "personLabel"));
    }
    header->addStretch(2);
    header->addWidget(PlainLabel(record.dateText, "dateLabel"));
    layout->addLayout(header);

    _CTextEdit* to = BuildPersonsView(record.to, kTextViewerTo);
    m_toViews.append(to);
    layout->addWidget(to);
    if (!record.cc.isEmpty()) {
        _CTextEdit* cc = BuildPersonsView(record.cc, kTextViewerCc);
        m_ccViews.append(cc);
        layout->addWidget(cc);
        // Pads the view with the narrower label so both lines start at the same place. For
        // example, a To label 30 wide and a Cc label 45 wide give To a padding of 15.
        const int w1 = to->LabelWidth();
        const int w2 = cc->LabelWidth();
        if (w1 < w2)
            to->setStyleSheet(QStringLiteral("padding-left: %1").arg(w2 - w1));
        else
            cc->setStyleSheet(QStringLiteral("padding-left: %1").arg(w1 - w2));
    }

    auto* body = new _CTextBrowser;
    // Listed for the resize timer and for anchor scrolling, which uses the first entry.
    m_bodyViews.append(body);
    // Only isHtml == 1 takes the HTML path with image preparation; any other value shows the body
    // as plain text.
    if (record.isHtml == 1) {
        body->setHtml(record.body);
        body->PrepareImages(m_imageData);
    } else
        body->setPlainText(record.body);
    // Links are the viewer's to open (_LinkClicked): Qt would open any
    // scheme at once, and follow a relative link into an empty body.
    body->setOpenExternalLinks(false);
    body->setOpenLinks(false);
    connect(body, &QTextBrowser::anchorClicked, this, &CMHTViewerWidget::_LinkClicked);
    body->setFrameShape(QFrame::NoFrame);
    body->setFrameShadow(QFrame::Plain);
    body->setLineWidth(0);
    body->setReadOnly(true);
    body->setProperty("class", QStringLiteral("textMailContent"));
    body->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(body, 1);
    layout->addStretch(9);
    *result = content;
    return S_OK;
}

// The catalogue label goes both into the view's label and into the HTML built from the person
// list.
_CTextEdit* CMHTViewerWidget::BuildPersonsView(const QList<MailPersonEntry>& persons,
                                               uint32_t labelId) {
    auto* view = new _CTextEdit;
    QString label;
    LoadResQString(labelId, &label);
    view->SetLabelText(label);
    view->setHtml(mailviewer::PersonsHtml(label, persons));
    return view;
}
