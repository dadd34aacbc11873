// The trace output of the PDU objects: where they write their messages. A
// format is wide, in the runtime's convention ("%ls" a wide text, "%hs" a
// narrow text, "%u" an unsigned number).
#pragma once

#include <cstdarg>

#include "runtime/types.h"

class CVQOut {
public:
    virtual ~CVQOut() = default;
    virtual void Printf(const WCHAR* format, ...) {
        va_list args;
        va_start(args, format);
        VPrintf(format, args);
        va_end(args);
    }
    virtual void VPrintf(const WCHAR* format, va_list args) = 0;
};
