// The message text ids of the item models and views, and the one helper that
// asks whether an item is shown.
#pragma once
#ifndef VYN_INTERNAL_BROWSER
#error "this header is internal to vyn_browser"
#endif

#include <cstdint>

namespace vynbrowser {

enum : uint32_t {
    kHeaderName = 1114206,
    kHeaderSize = 1114207,
    kHeaderDate = 1114208,
    kHeaderType = 1114209,
    kHeaderLocation = 1114210,
    kCaptionDropFailed = 1114265,
    kTextDropFailed = 1114266,
    kTypeFolder = 1114375,
    kTypeFile = 1114376,
};

// Rows are offered to the views this many at a time.
constexpr int kFetchBatch = 50;

// The batch fetchMore exposes: 50 while exposed + 50 stays below what
// remains, else everything that remains (so the last batch may pass 50).
inline int FetchBatch(int exposed, int total) {
    const int remaining = total - exposed;
    return exposed + kFetchBatch < remaining ? kFetchBatch : remaining;
}

} // namespace vynbrowser
