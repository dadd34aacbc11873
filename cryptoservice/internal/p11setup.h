// How the crypto service builds its PKCS #11 collection from the configured
// token libraries, and how it describes, lists and logs in to the tokens the
// collection reaches.
//
// The libraries are the items of the machine policy list "Tokens" (name: the
// library path, value: its options, "name=value;..."); with no item, four
// well-known paths are tried. A library that cannot be loaded is skipped with
// a trace line and the others go on: a broken configuration never stops the
// service, it just offers fewer tokens.
#pragma once
#ifndef VYN_INTERNAL_CRYPTOSERVICE
#error "this header is internal to vyn_cryptoservice"
#endif

#include <cstdint>

#include "config/settings.h"
#include "crypto/servicerecords.h"
#include "cryptoservice/internal/p11coll.h"

class CVQCA;

namespace vqca {

// The library paths tried, in this order, when "Tokens" has no item.
extern const WCHAR* const kDefaultP11Libraries[4];

// The items of "Tokens" that the service accepts (AcceptP11Library), in list
// order; null and 0 when there is none. Free with FreePolicyList.
HRESULT GetConfiguredP11Libraries(CVQCA* service, PolicyListItem** items, uint32_t* count);

// The service's loader hook: a new collection with the configured libraries
// (or the defaults) added and initialised. Without token access (initFlags
// bit 3, or "DisableTokenAccess") the collection holds no library. On an
// AddLibrary failure the collection made so far is still handed out.
HRESULT LoadConfiguredP11Libraries(CVQCA* service, IUnknown** collection);

// Applies the "pinpad" option of the slot's library (forced on by a value
// starting with '1', off by '0') to a filled record; always 0.
HRESULT ApplyLibraryOptions(iP11Collection* collection, CVQCA* service, uint64_t slot,
                            TokenListRecord* record);

// Fills a token record for a collection slot: C_GetTokenInfo, then whether a
// fresh session is logged in. A failure leaves the record cleared.
HRESULT DescribeToken(iP11Collection* collection, uint64_t slot, TokenListRecord* record);

// The collection slots that hold a token, as a malloc array (null when none).
HRESULT ListTokenSlots(iP11Collection* collection, uint64_t** slots, uint32_t* count);

// One record per slot with a token, through the service (EnumTokenSlots and
// GetTokenInfo) or straight from a collection; exactly one of the two is given.
HRESULT BuildTokenList(IVQCA* service, iP11Collection* collection, TokenListRecord** records,
                       uint32_t* count);

// Logs the user in to the token of a slot. An empty PIN is passed as no PIN
// (a reader with its own PIN pad). The token stays logged in after the
// session closes, through the library wrapper's own session.
HRESULT LoginTokenWithPin(iP11Collection* collection, uint64_t slot, const WCHAR* pin);

// A blank-padded PKCS #11 text field without its padding (every trailing
// byte up to 0x20), read as UTF-8; null when it cannot be converted.
CountedString P11FieldText(const unsigned char* field, size_t length);

} // namespace vqca
