/*
 * Builds and runs the reply writer of a mail tab. Setup takes the mail model, collects the mail's
 * inline images, creates a temp folder named after the container, and hands a pre-filled recipient
 * list, subject and quoted body to BuildForm, which makes the whole form once. Each attachment is
 * copied into that folder and shown as a CWidgetAttachment tile in a flow layout; removing a tile
 * wipes its copy. The subject and body captured when the form is filled are the reference that the
 * close button compares against, to decide whether to ask before switching back to the viewer.
 * Reset and the destructor wipe the folder, and adding a file recreates it when it is gone.
 */
#include "mail/MHTWriterWidget.h"

#include <QBoxLayout>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOption>
#include <QToolButton>
#include <QUrl>

#include <cstdlib>
#include <sys/stat.h>
#include <utility>

#include "container/manager/ContainerInstance.h"
#include "mail/FlowLayout.h"
#include "mail/MHTTabWidget.h"
#include "mail/MHTWidgetAttachment.h"
#include "mail/VynMailController.h"
#include "mail/internal/mailhtml.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "runtime/fslayer.h"
#include "runtime/paths.h"
#include "runtime/securewipe.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/tempfiles.h"
#include "widgets/FileDialog.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/VQTextEdit.h"

namespace {

// Frees a malloc'ed wide text at the end of a scope.
struct WideHolder {
    // Owned by the holder and freed with free when the scope ends; callers pass &text to functions
    // that allocate the result.
    WCHAR* text = nullptr;
    ~WideHolder() { free(text); }
};

// The value MessageBoxById returns that _onSwitchRequested takes as the Yes answer.
constexpr int kMessageBoxYes = 6;
constexpr unsigned kQuestionType = 0x34; // warning, Yes and No
constexpr unsigned kWarningOkType = 0x30;

// The body is read as a counted byte buffer, not as wide characters: its CountedStringByteLen
// bytes are decoded as UTF-8. A null body gives an empty string.
QString BodyBytesAsUtf8(const WCHAR* body) {
    if (body == nullptr)
        return QString();
    return QString::fromUtf8(reinterpret_cast<const char*>(body),
                             static_cast<int>(CountedStringByteLen(body)));
}

// A nonzero html flag escapes the text for HTML with toHtmlEscaped; zero returns it unchanged.
QString Escaped(const QString& text, uint32_t html) {
    return html ? text.toHtmlEscaped() : text;
}

// Index of the ">" that closes the first "<body" tag, or -1.
int BodyTagEnd(const QString& html, int* bodyStart) {
    *bodyStart = html.indexOf(QLatin1String("<body"), 0, Qt::CaseInsensitive);
    // The search ignores case, so "<BODY" also matches. With no body tag, *bodyStart is left
    // negative and -1 is returned.
    if (*bodyStart < 0)
        return -1;
    // For example, "<html><body class=a>" sets *bodyStart to 6 and returns 19, the index of the
    // tag's ">".
    return html.indexOf(QLatin1Char('>'), *bodyStart);
}

} // namespace

// ===================================================================
// Person texts
// ===================================================================

HRESULT FormatMailPerson(const MailPersonEntry* person, QString* text, uint32_t html) {
    if (person == nullptr || text == nullptr)
        return E_INVALIDARG;
    // The name gets a trailing space so that it sits before the address: name "Ann" and address
    // "a@b" give "Ann <a@b>", or "Ann &lt;a@b&gt;" in HTML. With no name the result is "<a@b>".
    const QString display =
        person->name.isEmpty() ? QString() : Escaped(person->name, html) + QLatin1Char(' ');
    if (!person->address.isEmpty()) {
        const QString address = Escaped(person->address, html);
        *text = html ? QStringLiteral("%1&lt;%2&gt;").arg(display, address)
                     : QStringLiteral("%1<%2>").arg(display, address);
        return S_OK;
    }
    // With neither a name nor an address, *text is left untouched and E_INVALID_DATA is returned.
    // InsertQuoteBlock and Setup treat this as an empty person.
    if (display.isEmpty())
        return E_INVALID_DATA;
    *text = display;
    return S_OK;
}

HRESULT AppendMailPersons(const QList<MailPersonEntry>& persons, QString* text, uint32_t html) {
    if (text == nullptr)
        return E_INVALIDARG;
    // Persons are gathered in a local copy, so a failing entry leaves *text as it was. A non-empty
    // *text first gets a "; " separator, even when the list is empty.
    QString local = text->isEmpty() ? QString() : QStringLiteral("; ");
    for (const MailPersonEntry& person : persons) {
        QString one;
        const HRESULT hr = FormatMailPerson(&person, &one, html);
        if (FAILED(hr))
            return hr;
        // Every person is followed by "; ", so the result keeps a trailing separator. For example,
        // text "A <a>" plus person "B <b>" gives "A <a>; B <b>; ".
        local += one + QStringLiteral("; ");
    }
    *text += local;
    return S_OK;
}

HRESULT InsertReplyFontStyle(QString* html) {
    if (html == nullptr)
        return E_INVALIDARG;
    int start = -1;
    const int end = BodyTagEnd(*html, &start);
    // A text without a body tag returns E_NOTFOUND; Setup lets the reply go ahead without the
    // style.
    if (end < 0)
        return E_NOTFOUND;
    const int style = html->indexOf(QLatin1String("style="), start, Qt::CaseInsensitive);
    if (end < style) {
        const QFont font = QGuiApplication::font();
        // start + 5 is just past "<body", so the style attribute comes before the tag's other
        // attributes. For example, "<body>" becomes "<body
        // style=\"font-size:10pt;font-family:...\" >", using the application font's point size and
        // its escaped family name.
        html->insert(start + 5,
                     QStringLiteral(" style=\"font-size:%1pt;font-family:%2, Arial,Sans-Serif;\" ")
                         .arg(font.pointSize())
                         .arg(font.family().toHtmlEscaped()));
    }
    return S_OK;
}

HRESULT WipeWriterPath(const QString& path) {
    // Returns S_OK when the path is gone or was overwritten, and S_FALSE when it was only removed
    // or could not be removed. Other failures come from the name conversion, the folder wipe or
    // the wipe pattern.
    if (path.isEmpty())
        return E_INVALIDARG;
    WideHolder wide;
    HRESULT hr = QStringToWide(path, &wide.text);
    if (FAILED(hr))
        return hr;
    const QFileInfo info(path);
    // The link is checked before isDir and exists, because those follow a link. A link to a folder
    // is removed as a link, so the folder it points at is never wiped.
    if (info.isSymLink()) {
        hr = RemovePathRecursive(wide.text);
        return FAILED(hr) ? S_FALSE : S_OK;
    }
    if (info.isDir())
        return WipeFolderTree(wide.text, TRUE);
    // Nothing is left to wipe, so a missing path counts as done.
    if (!info.exists())
        return S_OK;
    const BYTE* pattern = nullptr;
    DWORD length = 0;
    hr = GetDefaultWipePattern(&pattern, &length);
    if (FAILED(hr))
        return hr;
    const WipeSyncOptions options = {0, nullptr, TRUE};
    hr = SecureWipeFileSync(wide.text, pattern, length, nullptr, nullptr, &options);
    if (SUCCEEDED(hr))
        return S_OK;
    // A file that cannot be overwritten is still not left behind.
    RemovePathRecursive(wide.text);
    return S_FALSE;
}

// ===================================================================
// _CDropWidget
// ===================================================================

_CDropWidget::_CDropWidget(QWidget* parent) : QWidget(parent) {
    // Without this, Qt sends none of the drag and drop events below.
    setAcceptDrops(true);
}

void _CDropWidget::paintEvent(QPaintEvent*) {
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    // Drawing PE_Widget lets a plain QWidget subclass paint the background that the "HeaderWriter"
    // rules of its style sheet give it.
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

void _CDropWidget::dragEnterEvent(QDragEnterEvent* event) {
    // Any drag is accepted on entry so that move events follow; the move handler then decides
    // whether a drop is allowed.
    event->accept();
}

void _CDropWidget::dragMoveEvent(QDragMoveEvent* event) {
    const QMimeData* data = event->mimeData();
    // A drop is allowed as a copy when at least one URL is a local file; otherwise the drag is
    // refused.
    if (data != nullptr)
        for (const QUrl& url : data->urls())
            if (url.isLocalFile()) {
                event->setDropAction(Qt::CopyAction);
                event->accept();
                return;
            }
    event->ignore();
}

void _CDropWidget::dropEvent(QDropEvent* event) {
    event->accept();
    // The mime data lives only as long as the event. The receiver, connected in BuildForm, runs
    // inside this emit and reads the URLs at once.
    emit dropEventSignal(event->mimeData());
}

// ===================================================================
// CMHTWriterWidget
// ===================================================================

CMHTWriterWidget::CMHTWriterWidget(QWidget* parent) : QWidget(parent) {}

CMHTWriterWidget::~CMHTWriterWidget() {
    // m_folder stays empty until PrepareFolder succeeds, so a writer that was never set up wipes
    // nothing.
    if (!m_folder.isEmpty())
        WipeWriterPath(m_folder);
}

// Runs from Setup after m_model is set. Only image parts with a non-empty content id are kept, and
// each record is appended to m_images.
HRESULT CMHTWriterWidget::PrepareImages() {
    iVQMHTParser* parser = nullptr;
    HRESULT hr = GetMailModelParser(m_model, &parser);
    if (FAILED(hr))
        return hr;
    if (parser == nullptr)
        return E_UNEXPECTED;
    for (iVQMHTFile* part : parser->GetParts()) {
        if (part == nullptr)
            continue;
        const WCHAR* type = part->GetContentType();
        const WCHAR* id = part->GetContentId();
        const WCHAR* body = part->GetBody();
        if (type == nullptr || id == nullptr || body == nullptr)
            continue;
        const QString contentType = QString::fromWCharArray(type);
        if (!contentType.startsWith(QLatin1String("image/")) || *id == 0)
            continue;
        MailImageRecord record;
        // For example, the content type "image/png" becomes the name "image.png", the same form
        // _onAddImage builds.
        record.name = QString(contentType).replace(QLatin1Char('/'), QLatin1Char('.'));
        record.data = BodyBytesAsUtf8(body).remove(QStringLiteral("\r\n"));
        // As the reply's HTML refers to it ("cid:" and the id).
        record.contentId = mailhtml::BareContentId(QString::fromWCharArray(id));
        // The hash is taken after the line breaks are removed, so equal data hashes the same here
        // and in _onAddImage.
        record.hash = QCryptographicHash::hash(record.data.toUtf8(), QCryptographicHash::Md5);
        m_images.append(record);
    }
    return S_OK;
}

HRESULT CMHTWriterWidget::PrepareFolder() {
    // The controller must be a CVynMailController; any other object gives E_INVALID_DATA.
    auto* controller = qobject_cast<CVynMailController*>(m_controller);
    if (controller == nullptr)
        return E_INVALID_DATA;
    CContainerInstance* instance = nullptr;
    HRESULT hr = controller->GetContainerInstance(&instance);
    if (SUCCEEDED(hr) && instance == nullptr)
        hr = E_UNEXPECTED;
    GUID id = {};
    if (SUCCEEDED(hr))
        hr = instance->GetContainerId(&id);
    if (FAILED(hr))
        return hr;
    WCHAR braced[40] = {};
    // A braced GUID text "{...}" is required; any other count from FormatGuid ends with
    // E_UNEXPECTED.
    if (FormatGuid(id, braced, sizeof braced / sizeof braced[0]) != 39)
        return E_UNEXPECTED;
    // Index 37 holds the closing brace, and braced + 1 below skips the opening one. The folder
    // name then depends only on the container id.
    braced[37] = 0; // the 36 characters between the braces
    WideHolder temp, replies, folder;
    hr = GetPrivateTempDir(&temp.text);
    // The result is <private temp dir>/MailReplyTmp/<container id>, and the whole tree is created.
    if (SUCCEEDED(hr))
        hr = PathJoin(temp.text, L"MailReplyTmp", &replies.text);
    if (SUCCEEDED(hr))
        hr = PathJoin(replies.text, braced + 1, &folder.text);
    if (SUCCEEDED(hr))
        hr = EnsureDirTree(folder.text);
    if (SUCCEEDED(hr))
        m_folder = QString::fromWCharArray(folder.text);
    return hr;
}

HRESULT CMHTWriterWidget::InsertQuoteBlock(const MailRecord& record, QString* body) const {
    const uint32_t html = record.isHtml;
    QString sender, to, cc;
    const MailPersonEntry from{record.senderName, record.senderAddress};
    HRESULT hr = FormatMailPerson(&from, &sender, html);
    // E_INVALID_DATA means a person with neither name nor address; the matching line is then left
    // out of the block instead of failing the reply.
    if (FAILED(hr) && hr != E_INVALID_DATA)
        return hr;
    hr = AppendMailPersons(record.to, &to, html);
    if (FAILED(hr) && hr != E_INVALID_DATA)
        return hr;
    if (FAILED(hr))
        to.clear();
    hr = AppendMailPersons(record.cc, &cc, html);
    if (FAILED(hr) && hr != E_INVALID_DATA)
        return hr;
    if (FAILED(hr))
        cc.clear();
    QString subject = record.subject;
    QString prefix;
    LoadResQString(kMsgWriterReplyPrefix, &prefix);
    // One leading reply prefix is removed so that the quoted subject shows the mail's own subject.
    if (!prefix.isEmpty() && subject.startsWith(prefix))
        subject.remove(0, prefix.size());

    // Values are escaped before they reach this template: persons by FormatMailPerson, and the
    // date and subject by Escaped. Only the label is escaped here.
    const QString line = html ? QStringLiteral("<b>%1 : </b>%2<br>") : QStringLiteral("%1 : %2\n");
    QString block = html ? QStringLiteral("<br>-------------------<br>")
                         : QStringLiteral("\n-------------------\n");
    const struct {
        uint32_t label;
        QString value;
    } lines[] = {
        {kMsgWriterSenderLabel, sender},
        {kMsgWriterDateLabel, Escaped(record.dateText, html)},
        {kMsgWriterToLabel, to},
        {kMsgWriterCcLabel, cc},
        {kMsgWriterSubjectLabel, Escaped(subject, html)},
    };
    for (const auto& entry : lines) {
        // Empty values give no line, so a mail without Cc has no Cc label in the quote.
        if (entry.value.isEmpty())
            continue;
        QString label;
        LoadResQString(entry.label, &label);
        block += line.arg(Escaped(label, html), entry.value);
    }
    // In plain text the block reads like "\n-------------------\n<label> : Ann <a@b>\n...\n"
    // followed by one more line break.
    block += html ? QStringLiteral("<br>") : QStringLiteral("\n");

    int at = 0;
    if (html) {
        // An HTML text without a body tag gets the block at its start.
        int start = -1;
        const int end = BodyTagEnd(*body, &start);
        // The block goes right after the body tag's ">", so it comes first in the visible text.
        if (end >= 0)
            at = end + 1;
    }
    body->insert(at, block);
    return S_OK;
}

HRESULT CMHTWriterWidget::Setup(QWidget* owner, MailModel* model, QObject* controller) {
    if (model == nullptr)
        return E_INVALIDARG;
    // The three members are set before PrepareImages and PrepareFolder, which read m_model and
    // m_controller.
    m_owner = owner;
    m_controller = controller;
    m_model = model;

    HRESULT hr = PrepareImages();
    if (FAILED(hr))
        return hr;
    hr = PrepareFolder();
    if (FAILED(hr))
        return hr;
    // An empty "message.mht" holds its name in the folder while the reply is
    // prepared, so that an attachment of that name gets a unique one.
    FileHandle* placeholder = nullptr;
    {
        WideHolder folder, message;
        hr = QStringToWide(m_folder, &folder.text);
        if (SUCCEEDED(hr))
            hr = PathJoin(folder.text, L"message.mht", &message.text);
        if (SUCCEEDED(hr))
            hr = FileOpen(message.text, eFileGenericRead, 0, eFileCreateAlways,
                          eFileAttributeNormal, &placeholder);
        if (FAILED(hr))
            return hr;
    }
    // Closes the placeholder's handle on every return from here on, including the failures below;
    // the empty file stays in the folder.
    struct HandleCloser {
        FileHandle* handle;
        ~HandleCloser() { FileClose(handle); }
    } closer{placeholder};

    // The writer must already have its tab as parent; otherwise switchToViewer reaches no one.
    if (auto* tab = qobject_cast<CMHTTabWidget*>(parentWidget()))
        connect(this, &CMHTWriterWidget::switchToViewer, tab, &CMHTTabWidget::on_modeSwitch);

    QList<MailRecord> records;
    hr = GetDisplayRecords(model, &records);
    if (FAILED(hr))
        return hr;
    if (records.isEmpty())
        return E_UNEXPECTED;
    // The first display record is the mail being answered.
    const MailRecord& record = records.first();
    QString prefix;
    LoadResQString(kMsgWriterReplyPrefix, &prefix);

    m_html = record.isHtml ? 1 : 0;
    m_referenceSubject = record.subject;
    // The prefix is added only once, so answering a reply does not stack prefixes. This value
    // fills the subject field and is what _onSwitchRequested compares against.
    if (!m_referenceSubject.startsWith(prefix))
        m_referenceSubject.prepend(prefix);

    QString toText, ccText;
    const MailPersonEntry sender{record.senderName, record.senderAddress};
    // To holds the sender followed by the mail's To list, as plain text for a line edit. For
    // example, sender "Ann <a@b>" and To "Bob <b@c>" give "Ann <a@b>; Bob <b@c>; ".
    hr = FormatMailPerson(&sender, &toText, 0);
    if (FAILED(hr) && hr != E_INVALID_DATA)
        return hr;
    hr = AppendMailPersons(record.to, &toText, 0);
    // Unlike the quote block, a blank entry in To or Cc makes the whole setup fail here.
    if (SUCCEEDED(hr))
        hr = AppendMailPersons(record.cc, &ccText, 0);
    if (FAILED(hr))
        return hr;

    QString body = record.body;
    if (m_html) {
        // A mail whose HTML has no body tag is answered without the font
        // style rather than not at all.
        hr = InsertReplyFontStyle(&body);
        if (FAILED(hr) && hr != E_NOTFOUND)
            return hr;
    }
    // The font style goes in before the quote block, because the block is placed after the body
    // tag that InsertReplyFontStyle rewrites.
    hr = InsertQuoteBlock(record, &body);
    if (SUCCEEDED(hr))
        hr = BuildForm(m_referenceSubject, toText, ccText, body);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CMHTWriterWidget::AddHeaderRow(QBoxLayout* row, QLabel* label, QLineEdit* edit,
                                       const QString& text, uint32_t textId, BOOL readOnly) {
    if (label == nullptr || edit == nullptr || row == nullptr)
        return E_INVALIDARG;
    // The label has a fixed width of 60, so the three rows line up and the edit takes the rest of
    // the row. The object names pick the style sheet's rules.
    row->setSpacing(5);
    const QString noStyle;
    HRESULT hr = SetLabelTextById(textId, label, &noStyle, Qt::ElideNone);
    if (FAILED(hr))
        return hr;
    QFont font(QFontDatabase::systemFont(QFontDatabase::GeneralFont).family(), 10, 57, false);
    label->setFont(font);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setFixedWidth(60);
    label->setMinimumHeight(25);
    label->setObjectName(QStringLiteral("MailWriterHeader"));
    row->addWidget(label, 1);
    edit->setText(text);
    edit->setReadOnly(readOnly != 0);
    edit->setMinimumHeight(25);
    edit->setObjectName(QStringLiteral("MailWriterFields"));
    row->addWidget(edit, 1);
    return S_OK;
}

HRESULT CMHTWriterWidget::BuildForm(const QString& subject, const QString& toText,
                                    const QString& ccText, const QString& body) {
    // An existing layout means the form was already built, so BuildForm runs only once per widget.
    if (layout() != nullptr)
        return E_UNEXPECTED;
    BYTE* data = nullptr;
    uint32_t size = 0;
    HRESULT hr = LoadResourceData(kResWriterStyleSheet, &data, &size);
    if (FAILED(hr))
        return hr;
    QString sheet =
        QString::fromLocal8Bit(reinterpret_cast<const char*>(data), static_cast<int>(size));
    // The text was copied into the QString by fromLocal8Bit, so the buffer can be freed at once.
    free(data);
    sheet.replace(QLatin1String("_fontsize_smaller_"), QLatin1String("9pt"))
        .replace(QLatin1String("_fontsize_small_"), QLatin1String("10pt"))
        .replace(QLatin1String("_fontsize_medium_"), QLatin1String("11pt"))
        .replace(QLatin1String("_fontsize_large_"), QLatin1String("12pt"));

    // Every widget is a child of the page from here on, so a failure leaves
    // nothing behind that the page does not free.
    auto* root = new QVBoxLayout;
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    setLayout(root);

    auto* header = new _CDropWidget(this);
    header->setObjectName(QStringLiteral("HeaderWriter"));
    header->setStyleSheet(sheet);
    root->addWidget(header, 0);
    m_editor = new CVQTextEdit(this);
    // The editor is put into the layout only after Init succeeds; on failure it is still freed
    // with the page.
    hr = m_editor->Init();
    if (FAILED(hr))
        return hr;
    root->addWidget(m_editor, 2);
    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("FooterWriter"));
    footer->setStyleSheet(sheet);
    footer->setMaximumHeight(24);
    root->addWidget(footer, 0);

    auto* headerLayout = new QVBoxLayout(header);
    auto* closeRow = new QHBoxLayout;
    closeRow->setContentsMargins(0, 0, 0, 0);
    closeRow->addStretch(5);
    m_closeButton = new QPushButton(header);
    hr = SetButtonIconById(kResWriterCloseIcon, m_closeButton, QSize(16, 16));
    if (FAILED(hr))
        return hr;
    m_closeButton->setObjectName(QStringLiteral("MailWriterTransparent"));
    m_closeButton->setFixedSize(16, 16);
    closeRow->addWidget(m_closeButton);
    headerLayout->addLayout(closeRow);

    auto* fieldRow = new QHBoxLayout;
    fieldRow->setContentsMargins(0, 0, 20, 5);
    fieldRow->setSpacing(10);
    m_sendButton = new QToolButton(header);
    m_sendButton->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    m_sendButton->setFixedWidth(90);
    m_sendButton->setObjectName(QStringLiteral("MailWriterSend"));
    QIcon sendIcon;
    hr = LoadIconFromResource(kResWriterSendIcon, &sendIcon);
    if (FAILED(hr))
        return hr;
    m_sendButton->setIcon(sendIcon);
    m_sendButton->setIconSize(QSize(64, 64));
    QString sendText;
    LoadResQString(kMsgWriterSend, &sendText);
    m_sendButton->setText(sendText);
    fieldRow->addWidget(m_sendButton, 1);
    auto* fields = new QVBoxLayout;
    fields->setSpacing(2);
    m_toLabel = new QLabel(header);
    m_ccLabel = new QLabel(header);
    m_subjectLabel = new QLabel(header);
    m_subjectEdit = new QLineEdit(header);
    auto* toEdit = new QLineEdit(header);
    auto* ccEdit = new QLineEdit(header);
    const struct {
        QLabel* label;
        QLineEdit* edit;
        const QString& text;
        uint32_t textId;
        BOOL readOnly;
    } rows[] = {
        {m_toLabel, toEdit, toText, kMsgWriterToLabel, 1},
        {m_ccLabel, ccEdit, ccText, kMsgWriterCcLabel, 1},
        {m_subjectLabel, m_subjectEdit, subject, kMsgWriterSubjectLabel, 0},
    };
    for (const auto& entry : rows) {
        auto* row = new QHBoxLayout;
        fields->addLayout(row);
        hr = AddHeaderRow(row, entry.label, entry.edit, entry.text, entry.textId, entry.readOnly);
        if (FAILED(hr))
            return hr;
    }
    fieldRow->addLayout(fields, 1);
    headerLayout->addLayout(fieldRow, 1);
    headerLayout->addStretch(1);

    auto* attachRow = new QHBoxLayout;
    auto* attachColumn = new QVBoxLayout;
    m_attachButton = new QPushButton(header);
    hr = SetButtonIconById(kResWriterAttachIcon, m_attachButton, QSize(32, 32));
    if (FAILED(hr))
        return hr;
    QString attachTip;
    LoadResQString(kMsgWriterAttachTip, &attachTip);
    m_attachButton->setToolTip(attachTip);
    m_attachButton->setFixedWidth(74);
    m_attachButton->setObjectName(QStringLiteral("MailWriterFields"));
    attachColumn->addWidget(m_attachButton);
    attachColumn->addStretch(1);
    attachRow->addLayout(attachColumn, 0);
    m_attachments = new QWidget(header);
    m_attachments->setObjectName(QStringLiteral("MailWriterTransparent"));
    // Tiles wrap inside this widget. The scroll area below turns off its horizontal bar and
    // resizes the widget, so tiles wrap to the area's width and scroll vertically between 90 and
    // 250 pixels.
    auto* flow = new FlowLayout(2, 2);
    flow->setContentsMargins(0, 0, 0, 0);
    m_attachments->setLayout(flow);
    m_attachmentsArea = new QScrollArea(header);
    m_attachmentsArea->setFrameShape(QFrame::NoFrame);
    m_attachmentsArea->setFrameShadow(QFrame::Plain);
    m_attachmentsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_attachmentsArea->setWidgetResizable(true);
    m_attachmentsArea->setWidget(m_attachments);
    m_attachmentsArea->setObjectName(QStringLiteral("MailWriterTransparent"));
    m_attachmentsArea->verticalScrollBar()->setObjectName(QStringLiteral("MailWriterTransparent"));
    m_attachmentsArea->setMinimumHeight(90);
    m_attachmentsArea->setMaximumHeight(250);
    m_attachmentsArea->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    attachRow->addWidget(m_attachmentsArea, 1);
    headerLayout->addLayout(attachRow, 1);

    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(0, 0, 15, 3);
    footerLayout->addStretch(3);
    m_footerLabel = new QLabel(footer);
    const QString noStyle;
    hr = SetLabelTextById(kMsgWriterFooter, m_footerLabel, &noStyle, Qt::ElideNone);
    if (FAILED(hr))
        return hr;
    m_footerLabel->setObjectName(QStringLiteral("MailWriterTransparent"));
    footerLayout->addWidget(m_footerLabel);
    auto* lock = new QLabel(footer);
    hr = LoadResourceData(kResWriterLockPicture, &data, &size);
    if (FAILED(hr))
        return hr;
    QPixmap picture;
    // A picture that cannot be decoded ends the build with E_INVALID_DATA after its buffer is
    // freed.
    const bool loaded = picture.loadFromData(data, size);
    free(data);
    if (!loaded)
        return E_INVALID_DATA;
    lock->setPixmap(picture);
    lock->setMaximumSize(16, 16);
    lock->setScaledContents(true);
    lock->setObjectName(QStringLiteral("MailWriterTransparent"));
    footerLayout->addWidget(lock);

    if (m_html) {
        m_editor->SetHtml(body);
        // The reference is read back from the editor rather than taken from body.
        // _onSwitchRequested then compares two outputs of the same ToHtml, not the input text
        // against the editor's own serialisation of it.
        m_referenceBody = m_editor->ToHtml();
        m_editor->SetToolsEnabled(1, 0);
    } else {
        m_editor->SetPlainText(body);
        m_referenceBody = m_editor->ToPlainText();
        m_editor->SetToolsEnabled(0, 1);
    }

    connect(m_editor, &CVQTextEdit::convertHTMLClicked, this,
            &CMHTWriterWidget::_onConvertHTMLClicked);
    // Files dropped on the editor and on the header both reach _onDropAttachment.
    connect(m_editor, &CVQTextEdit::fileDropped, this, &CMHTWriterWidget::_onDropAttachment);
    connect(m_editor, &CVQTextEdit::imageAdded, this, &CMHTWriterWidget::_onAddImage);
    connect(m_closeButton, &QPushButton::clicked, this, &CMHTWriterWidget::_onSwitchRequested);
    connect(m_attachButton, &QPushButton::clicked, this,
            &CMHTWriterWidget::_onAddAttachmentPressed);
    connect(m_sendButton, &QToolButton::clicked, this, &CMHTWriterWidget::_onExportPressed);
    connect(header, &_CDropWidget::dropEventSignal, this, &CMHTWriterWidget::_onDropAttachment);

    setContentsMargins(0, 0, 0, 0);
    setObjectName(QStringLiteral("mailWriterWidget"));
    // The "class" property lets the style sheet match the page with a ".mailWriterWidget"
    // selector.
    setProperty("class", QStringLiteral("mailWriterWidget"));
    setStyleSheet(sheet);
    setFocusProxy(m_editor);
    return S_OK;
}

HRESULT CMHTWriterWidget::ReloadTexts() {
    // m_footerLabel is set only after the labels, buttons and editor that this method uses, so it
    // stands for a form that got that far.
    if (m_footerLabel == nullptr)
        return E_UNEXPECTED;
    const QString noStyle;
    const struct {
        uint32_t id;
        QLabel* label;
    } labels[] = {{kMsgWriterToLabel, m_toLabel},
                  {kMsgWriterCcLabel, m_ccLabel},
                  {kMsgWriterSubjectLabel, m_subjectLabel},
                  {kMsgWriterFooter, m_footerLabel}};
    for (const auto& entry : labels) {
        const HRESULT hr = SetLabelTextById(entry.id, entry.label, &noStyle, Qt::ElideNone);
        if (FAILED(hr))
            return hr;
    }
    QString text;
    LoadResQString(kMsgWriterSend, &text);
    m_sendButton->setText(text);
    LoadResQString(kMsgWriterAttachTip, &text);
    m_attachButton->setToolTip(text);
    const HRESULT hr = m_editor->SetTexts();
    return FAILED(hr) ? hr : S_OK;
}

QString CMHTWriterWidget::Subject() const {
    // Both getters give an empty text before BuildForm has made the widgets.
    return m_subjectEdit ? m_subjectEdit->text() : QString();
}

QString CMHTWriterWidget::Body() const {
    if (m_editor == nullptr)
        return QString();
    return m_html ? m_editor->ToHtml() : m_editor->ToPlainText();
}

int CMHTWriterWidget::AttachmentCount() const {
    // Only tiles are added to the flow layout, so its item count is the number of attachments.
    // DropTile takes a tile out at once, so the count drops before the tile is deleted.
    return m_attachments && m_attachments->layout() ? m_attachments->layout()->count() : 0;
}

QStringList CMHTWriterWidget::AttachmentPaths() const {
    QStringList paths;
    QLayout* flow = m_attachments ? m_attachments->layout() : nullptr;
    if (flow == nullptr)
        return paths;
    // itemAt returns null past the last item, which ends the loop.
    for (int i = 0; QLayoutItem* item = flow->itemAt(i); ++i) {
        QString path;
        auto* tile = qobject_cast<CWidgetAttachment*>(item->widget());
        if (tile != nullptr && SUCCEEDED(tile->GetPath(&path)))
            paths.append(path);
    }
    return paths;
}

void CMHTWriterWidget::_onSwitchRequested() {
    if (m_editor == nullptr)
        return;
    // With the body and subject as filled in and no attachments, the writer closes without asking;
    // otherwise the user must confirm discarding.
    if (Body() == m_referenceBody && Subject() == m_referenceSubject && AttachmentCount() == 0) {
        emit switchToViewer();
        return;
    }
    if (MessageBoxById(this, kMsgWriterDiscardQuestion, kMsgWriterDiscardCaption, kQuestionType) ==
        kMessageBoxYes)
        Reset();
}

void CMHTWriterWidget::Reset() {
    // The viewer is shown first, then the folder is wiped; the tiles' copies are already gone when
    // their tiles are deleted below.
    emit switchToViewer();
    if (!m_folder.isEmpty())
        WipeWriterPath(m_folder);
    if (m_attachments && m_attachments->layout()) {
        QLayout* flow = m_attachments->layout();
        // Each tile is deleted later because this can run from a slot of the page's own widgets.
        while (QLayoutItem* item = flow->takeAt(0)) {
            if (QWidget* widget = item->widget())
                widget->deleteLater();
            delete item;
        }
    }
    if (m_subjectEdit)
        m_subjectEdit->setText(m_referenceSubject);
    if (m_editor == nullptr)
        return;
    if (m_html) {
        m_editor->SetHtml(m_referenceBody);
        // In HTML mode the reference is re-read from the editor for the same reason as in
        // BuildForm; in plain mode it is set back unchanged.
        m_referenceBody = m_editor->ToHtml();
    } else {
        m_editor->SetPlainText(m_referenceBody);
    }
}

void CMHTWriterWidget::_onConvertHTMLClicked() {
    if (m_editor == nullptr)
        return;
    m_editor->SetToolsEnabled(1, 0);
    m_html = 1;
    // The reference moves to the converted text, so converting alone does not count as a change to
    // discard.
    m_referenceBody = m_editor->ToHtml();
}

HRESULT CMHTWriterWidget::AddAttachmentFile(const WCHAR* source, const WCHAR* folder) {
    if (source == nullptr || folder == nullptr)
        return E_INVALIDARG;
    if (!IsExistingFile(source))
        return E_NOTFOUND;
    QLayout* flow = m_attachments ? m_attachments->layout() : nullptr;
    if (flow == nullptr)
        return E_UNEXPECTED;
    // For example, source "/home/u/a.txt" and folder F give target F/a.txt.
    const WCHAR* name = PathFileNamePart(source);
    WideHolder target;
    HRESULT hr = PathJoin(folder, name, &target.text);
    if (FAILED(hr))
        return hr;
    uint64_t size = 0;
    hr = FsGetInfo(source, nullptr, nullptr, nullptr, nullptr, &size);
    if (FAILED(hr))
        return hr;
    // Any entry of that name takes it (the reply container's folder
    // "Reply" too), so the copy never lands on something of the composer's.
    const QString targetText = QString::fromWCharArray(target.text);
    const QFileInfo taken(targetText);
    if (taken.exists() || taken.isSymLink()) {
        WideHolder unique;
        hr = CreateUniqueFile(folder, name, &unique.text);
        if (FAILED(hr))
            return hr;
        // The target takes the unique path, and the old target text is freed with the other
        // holder. The tile keeps the source's name even when its copy has another.
        std::swap(target.text, unique.text);
    }
    MailAttachmentEntry entry;
    entry.name = QString::fromWCharArray(name);
    entry.path = QString::fromWCharArray(target.text);
    hr = FormatSizeText(size, &entry.sizeText);
    if (SUCCEEDED(hr))
        hr = LoadFileTypeIcon(source, 1, 1, &entry.icon);
    if (FAILED(hr))
        return hr;

    // The tile is added and connected before the copy is made; a failed copy or chmod removes it
    // again through DropTile.
    auto* tile = new CWidgetAttachment(this);
    hr = tile->Setup(&entry, kAttachmentCloseButton);
    if (FAILED(hr)) {
        tile->deleteLater();
        return hr;
    }
    flow->addWidget(tile);
    connect(tile, &CWidgetAttachment::closeRequested, this, &CMHTWriterWidget::_onDeleteAttachment);
    connect(tile, &CWidgetAttachment::openRequested, this, &CMHTWriterWidget::_onOpenAttachment);
    hr = CopyRegularFile(source, target.text, FALSE);
    // The copy carries the source's permission bits; a read-only one could
    // not be overwritten when it is wiped, and nobody else is to read it.
    if (SUCCEEDED(hr))
        hr = ChmodPath(target.text, S_IRUSR | S_IWUSR);
    if (FAILED(hr)) {
        DropTile(tile);
        return hr;
    }
    return S_OK;
}

void CMHTWriterWidget::DropTile(QWidget* tile) {
    if (tile == nullptr)
        return;
    // Out of the layout at once, so that the reply built before the event
    // loop runs again does not carry it.
    if (m_attachments && m_attachments->layout())
        m_attachments->layout()->removeWidget(tile);
    // Hidden at once and deleted later, because the tile can be the sender whose signal is still
    // running, as in _onDeleteAttachment.
    tile->hide();
    tile->deleteLater();
}

HRESULT CMHTWriterWidget::EnsureWriterFolder() const {
    if (m_folder.isEmpty())
        return E_UNEXPECTED;
    WideHolder folder;
    HRESULT hr = QStringToWide(m_folder, &folder.text);
    // A folder that is missing, for example after Reset, is created again with its parents.
    if (SUCCEEDED(hr) && !IsExistingDir(folder.text))
        hr = EnsureDirTree(folder.text);
    return hr;
}

HRESULT CMHTWriterWidget::AddAttachmentFiles(const QStringList& paths) {
    WideHolder folder;
    HRESULT hr = QStringToWide(m_folder, &folder.text);
    // The loop stops at the first failure; files added before it stay attached, and that failure
    // is returned.
    for (const QString& path : paths) {
        if (FAILED(hr))
            break;
        WideHolder source;
        hr = QStringToWide(path, &source.text);
        if (SUCCEEDED(hr))
            hr = AddAttachmentFile(source.text, folder.text);
    }
    return hr;
}

void CMHTWriterWidget::_onAddAttachmentPressed() {
    if (FAILED(EnsureWriterFolder()))
        return;
    QString title, filter;
    LoadResQString(kMsgWriterAttachTip, &title);
    LoadResQString(kMsgWriterChooserFilter, &filter);
    const QStringList filters{filter};
    QStringList paths;
    // A failed or cancelled chooser adds nothing.
    if (FAILED(GetOpenFileNamesGuiThreadSafe(this, &title, &filters, nullptr, L"AddFiles", &paths)))
        return;
    AddAttachmentFiles(paths);
}

void CMHTWriterWidget::_onDropAttachment(const QMimeData* pqmimeData) {
    if (pqmimeData == nullptr)
        return;
    QStringList paths;
    // Only local files are taken, the same test _CDropWidget uses to allow the drop.
    for (const QUrl& url : pqmimeData->urls())
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    // A reset removed the writer folder; without it every copy would fail.
    if (paths.isEmpty() || FAILED(EnsureWriterFolder()))
        return;
    AddAttachmentFiles(paths);
}

void CMHTWriterWidget::_onDeleteAttachment(QString qstrPath) {
    if (qstrPath.isEmpty())
        return;
    // The copy is wiped before its tile goes. When the slot is called directly, sender() is null
    // and DropTile leaves the tiles alone.
    WipeWriterPath(qstrPath);
    DropTile(qobject_cast<QWidget*>(sender()));
}

HRESULT CMHTWriterWidget::ShowNamedWarning(uint32_t textId, uint32_t captionId,
                                           const QString& name) {
    WideHolder wideName, text, caption;
    HRESULT hr = QStringToWide(name, &wideName.text);
    if (FAILED(hr))
        return hr;
    // The name fills the catalog text's placeholder; both strings are freed by their holders, and
    // either being null gives E_OUTOFMEMORY.
    text.text = FormatCatalogString(textId, wideName.text);
    caption.text = LoadCatalogString(captionId);
    if (text.text == nullptr || caption.text == nullptr)
        return E_OUTOFMEMORY;
    MessageBoxThreadSafe(m_owner, text.text, caption.text, kWarningOkType);
    return S_OK;
}

void CMHTWriterWidget::_onOpenAttachment(QString qstrPath, BOOL bReadOnly) {
    // The signal's first text is used as the copy's path. Writer tiles open their copies writable,
    // so a read-only request is rejected with E_INVALIDARG.
    HRESULT hr = qstrPath.isEmpty() || bReadOnly ? E_INVALIDARG : S_OK;
    auto* tile = qobject_cast<CWidgetAttachment*>(sender());
    if (SUCCEEDED(hr) && tile == nullptr)
        hr = E_INVALID_DATA;
    QString name;
    if (SUCCEEDED(hr))
        hr = tile->GetName(&name);
    WideHolder path;
    if (SUCCEEDED(hr))
        hr = QStringToWide(qstrPath, &path.text);
    if (SUCCEEDED(hr)) {
        if (IsExistingFile(path.text)) {
            // The desktop's default application opens the copy; when none does, the user is told
            // by name.
            if (!QDesktopServices::openUrl(QUrl::fromLocalFile(qstrPath)))
                hr = ShowNamedWarning(kMsgWriterNoApplication, kMsgWriterOpenCaption, name);
        } else {
            // The copy is gone, for example after Reset wiped the folder, so its tile is dropped
            // before the warning.
            DropTile(tile);
            hr = ShowNamedWarning(kMsgWriterMissingCopy, kMsgWriterMissingCopyCaption, name);
        }
    }
    if (FAILED(hr))
        ShowHResultMessage(hr, m_owner, kMsgWriterOpenErrorCaption, L"", kMsgWriterOpenErrorText);
}

void CMHTWriterWidget::_onAddImage(QString qstrId, QString qstrB64Data, QString qstrFileType) {
    MailImageRecord record;
    // For example, the file type "png" gives "image.png", the same name PrepareImages builds from
    // "image/png".
    record.name = QStringLiteral("image.") + qstrFileType;
    // Line breaks are removed before hashing, so the hash matches a record that PrepareImages made
    // from the same data.
    record.data = qstrB64Data.remove(QStringLiteral("\r\n"));
    record.contentId = qstrId;
    record.hash = QCryptographicHash::hash(record.data.toUtf8(), QCryptographicHash::Md5);
    m_images.append(record);
}
