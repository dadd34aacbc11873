// How the detail view shares its width among the columns the first time a
// kind of content (folder listing or search results) is shown: every column
// but the name takes the width of its contents (the date, column 3, always
// all of it: a date cut short is unreadable), the location (column 4) at
// most 320 pixels, and the name column what is left of the view less a
// 10-pixel margin, at most 640 and at least 150. The last column stretches
// over whatever the view has beyond that.
#pragma once
#ifndef VYN_INTERNAL_BROWSER
#error "this header is internal to vyn_browser"
#endif

namespace vynbrowser {

enum : int {
    kMaxColumns = 5,
    kMaxLocationWidth = 320,
    kMaxNameWidth = 640,
    kMinNameWidth = 150,
    kWidthMargin = 10,
};

// widths[0] from the view's width, widths[1..count-1] from the contents'
// widths; count is 4 (folder) or 5 (search results).
inline void FitColumnWidths(int viewWidth, const int* contentWidths, int count, int* widths) {
    int sum = 0;
    for (int column = 1; column < count; ++column) {
        int width = contentWidths[column];
        if (column == 4 && width > kMaxLocationWidth)
            width = kMaxLocationWidth;
        widths[column] = width;
        sum += width;
    }
    int name = viewWidth - sum - kWidthMargin;
    if (name > kMaxNameWidth)
        name = kMaxNameWidth;
    if (name < kMinNameWidth)
        name = kMinNameWidth;
    widths[0] = name;
}

} // namespace vynbrowser
