// The mail model: a read mail as the mail tab, the viewer, the writer and the
// reply code see it. parseMhtMessage reads "message.mht" with the MHTML reader
// into one record of the mail as read and one display record whose HTML body
// is prepared for the viewer's rich-text browser: inline images embedded as
// data URIs, conditional blocks turned into comments, the body block made
// well-formed XML, local file links and image sources neutralised and explicit
// image sizes scaled to the screen.
//
// Once per mail tab; the tab prepares a large mail on a thread of its own
// (see internal/mailhtml.h), everything else runs on the GUI thread.
#pragma once

#include <cstdint>
#include <memory>

#include <QtCore/QList>
#include <QtCore/QString>

#include "mail/MHTMLParser.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct MailPersonEntry {
    QString name;
    QString address;
};

struct MailRecord {
    QString subject;
    QString dateText; // "dddd d MMM yyyy, hh:mm" in local time; empty without a date
    QString senderName;
    QString senderAddress;
    QList<MailPersonEntry> to;
    QList<MailPersonEntry> cc;
    QString body;        // the HTML text when there is one, else the plain text
    uint32_t isHtml = 0; // 1 when body is HTML
    QString charset;     // of the body parts; empty when none was named
};

struct MailInlineImages;

// One per mail tab, owned by the tab. The display records equal the records
// except for the body of the first one. After parseMhtMessage the first
// body of both lists holds a short token in place of each embedded image's
// data, which inlineImages names (GetMailRecords and GetDisplayRecords hand
// the bodies out with the data in place): a large image is held once, by the
// reader.
struct MailModel {
    iVQMHTParser* parser = nullptr; // one reference, from parseMhtMessage on
    QList<MailRecord> records;
    QList<MailRecord> displayRecords;
    std::shared_ptr<const MailInlineImages> inlineImages;
};

// No parser, both lists empty.
void InitMailModel(MailModel* model);
// Reads message (a counted string of bytes) into a fresh model.
// *charsetUndecoded is 1 when the charset of a text part could not be
// converted (the part's bytes were then read as UTF-8), else 0. The status of
// creating the reader or of its BuildFile; the reader stays in the model
// after a failed BuildFile. E_INVALIDARG for a null model or flag,
// E_UNEXPECTED when the model already holds a reader.
HRESULT parseMhtMessage(MailModel* model, const WCHAR* message, uint32_t* charsetUndecoded);
// Copies of the lists (the first record's body with its images' data in
// place); E_INVALIDARG for a null model or out.
HRESULT GetMailRecords(MailModel* model, QList<MailRecord>* records);
HRESULT GetDisplayRecords(MailModel* model, QList<MailRecord>* records);
// The reader without a reference added (null before parseMhtMessage).
HRESULT GetMailModelParser(MailModel* model, iVQMHTParser** parser);
// Releases the reader and the images and empties both lists; the model is
// fresh again.
void FreeMailModel(MailModel* model);
