// JSON texts from servers through the parser, both printers, every getter
// and the lookups; whatever parses must print as JSON that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "net/jsonitem.h"

namespace {

void Walk(iVQJSONItem* item, int budget) {
    WCHAR* text = nullptr;
    item->GetName(&text);
    free(text);
    item->GetString(&text);
    free(text);
    double number;
    int32_t int32;
    int64_t int64;
    BOOL truth;
    uint32_t kind;
    item->GetDouble(&number);
    item->GetInt32(&int32);
    item->GetInt64(&int64);
    item->GetBool(&truth);
    item->GetKind(&kind);
    iVQJSONItem* child = nullptr;
    if (item->GetChild(L"a", &child, TRUE) == 0)
        child->Release();
    const uint32_t count = item->GetCount();
    for (uint32_t i = 0; i < count && budget > 0; ++i, --budget) {
        if (item->GetChildAt(static_cast<int32_t>(i), &child) != 0)
            __builtin_trap();
        Walk(child, budget / 2);
        child->Release();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 20)
        return 0;
    iVQJSONItem* item = nullptr;
    if (ParseJson(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &item) != 0)
        return 0;
    for (BOOL formatted : {FALSE, TRUE}) {
        char* printed = nullptr;
        if (item->PrintUtf8(&printed, formatted) != 0)
            __builtin_trap();
        iVQJSONItem* again = nullptr;
        if (ParseJson(printed, static_cast<uint32_t>(strlen(printed)), &again) != 0)
            __builtin_trap(); // the printer wrote something the parser refuses
        again->Release();
        free(printed);
        WCHAR* wide = nullptr;
        if (item->PrintText(&wide, formatted) == 0)
            free(wide);
    }
    Walk(item, 64);
    iVQJSONItem* copy = nullptr;
    if (CreateJsonObject(&copy) == 0) {
        copy->AddItem(L"copy", item);
        copy->AddArray(L"list");
        copy->AppendItem(L"list", item);
        copy->Release();
    }
    item->Release();
    return 0;
}
