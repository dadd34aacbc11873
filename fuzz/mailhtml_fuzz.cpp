// Mail bodies from outside through the mail model: the first byte chooses
// between a whole message (read, images embedded, body block prepared) and a
// bare body block through CloseOpenTags and the streaming rewrite.
// CloseOpenTags never drops text, and a block the rewrite takes comes out as
// XML that Qt's DOM takes.
#include <cstddef>
#include <cstdint>

#include <QtCore/QString>
#include <QtXml/QDomDocument>

#include "mail/MailModel.h"
#include "mail/internal/mailhtml.h"
#include "runtime/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    if (data[0] & 1) {
        CountedString message = CountedStringAllocBytes(data + 1, size - 1);
        if (message == nullptr)
            return 0;
        MailModel model;
        InitMailModel(&model);
        uint32_t flag = 0;
        (void)parseMhtMessage(&model, message, &flag);
        FreeMailModel(&model);
        CountedStringFree(message);
        return 0;
    }
    const QString block =
        QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    const QString closed = CloseOpenTags(block);
    if (closed.size() < block.size())
        __builtin_trap();
    QString rewritten;
    if (RewriteBodyDom(closed, &rewritten) == S_OK) {
        QDomDocument again;
        if (!again.setContent(rewritten, false))
            __builtin_trap();
    }
    return 0;
}
