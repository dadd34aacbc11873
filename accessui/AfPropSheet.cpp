#include "accessui/AfPropSheet.h"

HRESULT ShowAccessFileProperties(void* /*context*/, IVQCA* /*crypto*/, const WCHAR* /*path*/,
                                 iAccessFile* /*file*/, uint32_t /*options*/, int /*value*/,
                                 int* /*changed*/) {
    return E_NOTIMPL;
}
