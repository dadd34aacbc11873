// Item addresses: how the cloud drive client turns any item address into a
// request URL, and into the item's drive id, item id and path.
#include "cloud/internal/clouddriveimpl.h"

HRESULT CAPIMSSPV2::GetItemReferences(const WCHAR*, const WCHAR*, const WCHAR*, WCHAR**, WCHAR**) {
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::ResolveUrl(const WCHAR*, WCHAR**, WCHAR**, WCHAR**) {
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::BuildUrl(const WCHAR*, BOOL, WCHAR**, WCHAR**, WCHAR**) {
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::EnsureDriveId() {
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::FetchRootItemId(WCHAR**) {
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::GetRootItemRef(WCHAR**, WCHAR**) {
    return E_NOTIMPL;
}

HRESULT CAPIMSSPV2::ExpandDriveUrl(const WCHAR*, WCHAR**) {
    return E_NOTIMPL;
}

HRESULT StripTrailingColon(const WCHAR*, WCHAR**) {
    return E_NOTIMPL;
}

HRESULT CloseRootSegment(const WCHAR*, WCHAR**) {
    return E_NOTIMPL;
}
