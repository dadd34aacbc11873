// The one-time-access page.
#include "wizards/WPgOtaEnterPwd.h"

#include <QFont>
#include <QLineEdit>

#include <string>

#include "access/rescueaccess.h"
#include "crypto/memory.h"
#include "runtime/status.h"
#include "widgets/QtUIHelpers.h"
#include "wizards/internal/sosentry.h"

namespace {

// Wipes the ticket's bytes before freeing it and always leaves the pointer null, so it can be
// called on an empty ticket.
void DropTicket(CountedString* ticket) {
    if (*ticket != nullptr) {
        ZeroBuffer(*ticket, CountedStringByteLen(*ticket));
        CountedStringFree(*ticket);
    }
    *ticket = nullptr;
}

} // namespace

// Null bytes or a zero length give an empty text; bytes 1A 2B 3C give "1 A 2 B - 3 C ", with the
// dash added after i = 1 because i + 1 < 3, and none after the last byte.
QString FormatOtaTicketText(const uint8_t* bytes, uint32_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    QString text;
    for (uint32_t i = 0; bytes != nullptr && i < length; ++i) {
        // The upper four bits give the first digit and the lower four the second.
        text += QLatin1Char(kDigits[bytes[i] >> 4]);
        text += QLatin1Char(' ');
        text += QLatin1Char(kDigits[bytes[i] & 0x0F]);
        text += QLatin1Char(' ');
        if (i % 2 == 1 && i + 1 < length)
            text += QStringLiteral("- ");
    }
    return text;
}

CWPgOtaEnterPwd::~CWPgOtaEnterPwd() {
    DropTicket(&m_ticket);
}

HRESULT CWPgOtaEnterPwd::BuildPage() {
    HRESULT hr = LoadUiById(kResFormWPgOtaEnterPwd, this);
    if (FAILED(hr))
        return hr;
    QLineEdit* edit = findChild<QLineEdit*>(QStringLiteral("otaLE"));
    if (edit == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // Missing images leave the bullets empty: the page still works.
    (void)SetChildBackgroundImage(kResImageSosBullet, this, "ticketBulletIcon");
    (void)SetChildBackgroundImage(kResImageSosBullet, this, "otaBulletIcon");
    SetChildLabelTextById(kWPgOtaInviteTicket, this, "inviteTicketLbl", nullptr, Qt::ElideNone);
    SetChildLabelTextById(kWPgOtaInviteResponse, this, "inviteOtaLbl", nullptr, Qt::ElideNone);
    SetChildLabelTextById(kWPgOtaControlInvite, this, "ctlValueInviteLbl", nullptr, Qt::ElideNone);
    SetChildGroupBoxTitleById(kWPgOtaControlGroup, this, "ctlValueGB");
    // The control number starts empty.
    sosentry::ShowControlNumber(this, QString());
    QFont font = edit->font();
    font.setWeight(QFont::Bold);
    edit->setFont(font);
    connect(edit, &QLineEdit::textChanged, this, &CWPgOtaEnterPwd::_on_pwdLE_textChanged);
    return S_OK;
}

// A response fits only the ticket shown when it was made: every entry with
// Next draws a new one.
void CWPgOtaEnterPwd::initializePage() {
    // With no service, or a failed draw, m_ticket stays null and the ticket label is emptied, so
    // validatePage starts from E_UNEXPECTED rather than trying to unlock.
    DropTicket(&m_ticket);
    QString shown;
    if (m_datas.service != nullptr && SUCCEEDED(GenerateOtaTicket(m_datas.service, &m_ticket)))
        shown = FormatOtaTicketText(reinterpret_cast<const uint8_t*>(m_ticket),
                                    CountedStringByteLen(m_ticket));
    // The wide copy lives until the end of this function, so its buffer stays valid during the
    // call.
    const std::wstring wide = shown.toStdWString();
    SetChildLabelText(wide.c_str(), this, "ticketLbl", nullptr, Qt::ElideNone);
    QWizardPage::initializePage();
}

void CWPgOtaEnterPwd::_on_pwdLE_textChanged(const QString& text) {
    // completeChanged is emitted only when OnTextChanged returns true; the edit it is given may be
    // null.
    if (sosentry::OnTextChanged(findChild<QLineEdit*>(QStringLiteral("otaLE")), text, m_validating,
                                &m_validated, &m_datas, this))
        emit completeChanged();
}

bool CWPgOtaEnterPwd::isComplete() const {
    const QLineEdit* edit = findChild<QLineEdit*>(QStringLiteral("otaLE"));
    // Any non-empty text enables Next; whether it is a valid response is decided only in
    // validatePage.
    return edit != nullptr && !edit->text().isEmpty();
}

bool CWPgOtaEnterPwd::validatePage() {
    // Once an unlock is accepted, later Next presses pass without unlocking again.
    if (m_validated != 0)
        return true;
    QLineEdit* edit = findChild<QLineEdit*>(QStringLiteral("otaLE"));
    if (edit == nullptr || m_datas.service == nullptr)
        return false;
    // m_validating is 1 while unlocking and is passed to the text-changed handler, so edits made
    // during validation can be told apart.
    m_validating = 1;
    sosentry::TypedText text(edit->text());
    sosentry::UnlockObjects objects;
    // Each step runs only if every earlier one succeeded; the first failure is carried to
    // FinishUnlock.
    HRESULT hr = m_ticket != nullptr ? S_OK : E_UNEXPECTED;
    if (SUCCEEDED(hr))
        hr = sosentry::GetUnlockObjects(m_datas.userAccessFile, &objects);
    GUID fileId{};
    if (SUCCEEDED(hr))
        hr = objects.copy->GetId(&fileId);
    if (SUCCEEDED(hr)) {
        // Keys of an earlier unlock are closed before the new rescue key and access id are written
        // into the record.
        m_datas.CloseKeys();
        hr = UnlockWithOtaAnswer(m_datas.service, objects.wrappings.get(), objects.key.get(),
                                 &fileId, text.c_str(), m_ticket, kSosLabel, &m_datas.rescueKey,
                                 &m_datas.accessId);
    }
    // FinishUnlock gets the status, a failure included, with the page's messages and the tries
    // counter, and its answer decides whether the page is left.
    const bool accepted = sosentry::FinishUnlock(
        this, hr, edit, objects, &m_datas, OnOtaAnswerUnlocked, &m_validated, &m_tries,
        {kWPgOtaWrongText, kWPgOtaWrongCaption, kWPgOtaFailedCaption, kWPgOtaFailedText});
    m_validating = 0;
    return accepted;
}

HRESULT CreateOtaEnterPwdPage(iVQWizPage** page) {
    return CreateWizPage<CWPgOtaEnterPwd>(page);
}
