// Mail message texts from outside through the MHTML reader, then every getter
// of the reader, its persons and its parts, and the date readers on the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>

#include "mail/MHTMLParser.h"
#include "mail/MailDate.h"
#include "runtime/strings.h"

namespace {

void TouchPerson(iVQMHTPerson* person) {
    const WCHAR* name = person->GetName();
    const WCHAR* address = person->GetAddress();
    if (name != nullptr)
        (void)wcslen(name);
    if (address != nullptr)
        (void)wcslen(address);
}

void TouchPart(iVQMHTFile* part) {
    const WCHAR* texts[] = {part->GetContentType(),      part->GetCharset(),
                            part->GetTransferEncoding(), part->GetLocation(),
                            part->GetContentId(),        part->GetFileName()};
    for (const WCHAR* text : texts)
        if (text != nullptr)
            (void)wcslen(text);
    const uint32_t bytes = CountedStringByteLen(part->GetBody());
    if (bytes != 0)
        (void)reinterpret_cast<const volatile uint8_t*>(part->GetBody())[bytes - 1];
    CountedString copy = part->CopyBody();
    if (copy == nullptr || CountedStringByteLen(copy) != bytes)
        __builtin_trap();
    CountedStringFree(copy);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CountedString message = CountedStringAllocBytes(data, size);
    if (message == nullptr)
        return 0;
    iVQMHTParser* parser = nullptr;
    if (SUCCEEDED(CreateMHTMLParser(&parser))) {
        parser->BuildFile(message);
        if (parser->GetSubject() != nullptr)
            (void)wcslen(parser->GetSubject());
        if (parser->GetFrom() != nullptr)
            TouchPerson(parser->GetFrom());
        for (iVQMHTPerson* person : parser->GetTo())
            TouchPerson(person);
        for (iVQMHTPerson* person : parser->GetCc())
            TouchPerson(person);
        for (iVQMHTFile* part : parser->GetParts())
            TouchPart(part);
        parser->Release();
    }
    CountedStringFree(message);

    // The date readers on the same bytes as text.
    WCHAR* text = nullptr;
    if (SUCCEEDED(Utf8NToWide(reinterpret_cast<const char*>(data), size, &text, nullptr))) {
        int64_t seconds = 0;
        ParseMailDate(text, &seconds);
        free(text);
    }
    return 0;
}
