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

// The silent output: the certificate services hand it to the PDU objects,
// whose messages then go nowhere. It lives inside its owner or on the stack.
class CVQOut_Traces : public CVQOut {
public:
    void Printf(const WCHAR*, ...) override {}
    void VPrintf(const WCHAR*, va_list) override {}
};
