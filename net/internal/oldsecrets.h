// The old protected form of stored secrets and its one-time migration. The
// old form ("_vq_", AES in CBC stream mode under a key fixed in the program)
// has no integrity check, so it is read only while the sealed form has never
// been in use: no administrator's key, no user key, no mark of a sealed value
// in the user's store and no sealed value among its web connections. The call
// that makes the user's key in such a store seals every stored value of the
// old form anew (MigrateOldFormSecrets); from then on UnprotectText refuses
// the old form. A deciphered old value that is not text is refused, and never
// migrated. The stores that keep protected values each walk their own values
// here.
#pragma once
#ifndef VYN_INTERNAL_NET
#error "this header is internal to vyn_net"
#endif

#include "runtime/strings.h"
#include "runtime/types.h"

// Whether a protected value has the old form's label and length.
bool IsOldFormSecret(const WCHAR* counted);
// The secret of an old-form value under the old form's key, whether or not
// the user has a key: for the migration only.
HRESULT UnprotectOldForm(const WCHAR* counted, CountedString* out);
// The sealed form of an old-form value: S_OK and the sealed value, S_FALSE
// (nothing handed out) for a value that is not of the old form, or the
// failure that leaves it as it is.
HRESULT ResealOldFormSecret(const WCHAR* counted, CountedString* sealed);

// Seals anew every old-form value of the current user's stores: the web
// connections' tokens and passwords in the user's hive. (The LDAP server
// entries live in the machine's policy file, which the user does not write
// and which keeps no password since the sealed form; an old password there
// is refused like any other, and the bind asks for it.) A value that cannot
// be read or written stays as it is, and is refused from then on. Called
// once, by the call that made the key.
void MigrateOldFormSecrets();
void MigrateWebAuthSecrets();

// Whether a web connection of the user's store holds a value of the sealed
// form ("TokenAccess", "TokenRefresh"): such a store is past the old form.
bool WebAuthStoreHoldsSealedSecret();
