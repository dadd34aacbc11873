// The steps of the mail model's body preparation, apart for the tests,
// benchmark and fuzz target of the mail library.
#pragma once

#ifndef VYN_INTERNAL_MAIL
#error "this header is internal to vyn_mail"
#endif

#include <cstddef>
#include <cstdint>
#include <functional>

#include <QtCore/QString>

#include "mail/MHTMLParser.h"
#include "mail/MailModel.h"
#include "runtime/types.h"

class QWidget;

namespace mailhtml {

// The HTML text grows by embedded images at most to this many characters;
// references past it stay "cid:" references (a small part referenced many
// times must not make a body of gigabytes).
constexpr int kMaxEmbeddedHtmlChars = 64 << 20;
// Explicit image sizes are held to 0 .. this many pixels before scaling.
constexpr int kMaxImageDimension = 16384;
// Elements nested deeper than this (an empty element counting as one level)
// are refused, as libxml2 refuses them.
constexpr int kMaxElementDepth = 257;

// Messages whose preparation is at least this much work, counted in bytes
// of HTML (PreparationWork), are prepared off the GUI thread: some 0.1 s on a
// busy machine.
constexpr size_t kBackgroundMessageBytes = 256 << 10;
// What a part and a charset count for in PreparationWork: a part (its header
// block, a text of its charset at worst) costs some 20 bytes of HTML, a
// charset's converter module loaded for the read some 2 ms; both with room
// to spare.
constexpr size_t kWorkPerPart = 64;
constexpr size_t kWorkPerCharset = 8 << 10;

// The work of preparing a message, in bytes of HTML, estimated in one pass
// over its bytes: its size, kWorkPerPart for each line that may be a
// delimiter line (it starts with "--") and kWorkPerCharset for each
// distinct charset it names ("charset", then "=" or RFC 2231's "*", then the
// name). At least `enough` once it knows that much (no need to look further).
size_t PreparationWork(const WCHAR* message, size_t enough);

// A content id as a "cid:" URL names it: without the angle brackets that
// the Content-Id field holds ("<id>" there, "cid:id" in the HTML).
QString BareContentId(const QString& id);

// The factor by which image sizes are scaled to the screen, as the widgets'
// helper takes it; on the GUI thread only.
float ScreenFactor();
// parseMhtMessage with image sizes scaled by screenFactor instead of asking
// the screen, so that it can run on any thread.
HRESULT ParseMhtMessageWithScreenFactor(MailModel* model, const WCHAR* message,
                                        uint32_t* charsetUndecoded, float screenFactor);
// parseMhtMessage as the mail tab runs it: a message whose PreparationWork
// is at least backgroundWork (a large one, or one of many parts or
// charsets) is prepared on a thread of its own while the GUI thread goes on
// painting (user input held back) and, once that takes longer than a moment,
// shows a wait indicator over parent; others are prepared at once. Call on the GUI thread. E_CANCEL
// when parent was deleted during the wait (the model is prepared all the same; the caller frees
// it).
HRESULT PrepareMailShowingWait(QWidget* parent, MailModel* model, const WCHAR* message,
                               uint32_t* charsetUndecoded,
                               size_t backgroundWork = kBackgroundMessageBytes);
// The function that puts the data of the images whose tokens the model's
// record bodies hold into a text (an empty function when it holds none). It
// names the reader's parts: call it only while the model still holds them.
std::function<QString(const QString&)> ImageDataOf(const MailModel* model);
// For tests: hold runs on the preparing thread before each background
// preparation (an empty function: nothing), so that a test can keep the
// preparation going until it has seen what happens meanwhile.
void SetPreparationHoldForTesting(std::function<void()> hold);

} // namespace mailhtml

// Appends the record of the mail as read to model->records and hands out the
// HTML text (inline images embedded, conditional blocks commented), the plain
// text and the charset flag. E_INVALIDARG for a null model, reader or out.
HRESULT BuildMailRecord(MailModel* model, iVQMHTParser* reader, QString* html, QString* plain,
                        uint32_t* charsetUndecoded);
// Quotes unquoted attribute values of lower-case tags (names of lower-case
// letters, colons and digits, not starting with a digit; a value quoted after
// white space behind the "=" counts as quoted) and closes every
// such tag whose closing tag does not follow anywhere later in the block
// (empty element tags excepted).
QString CloseOpenTags(const QString& block);
// Reads xml in one pass, neutralises "file://" image sources and links,
// moves image placeholders into "alt", scales "width" and "height" of images;
// the document written again as Qt's DOM writes it without indentation
// (attributes in the order written, new ones last). E_INVALID_DATA when the
// text is not well-formed XML (undeclared entities aside, which stay
// references), holds a prolog or document type, or nests deeper than
// kMaxElementDepth.
HRESULT RewriteBodyDom(const QString& xml, QString* rewritten);
