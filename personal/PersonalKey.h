// The personal key: a password or an RSA certificate (private key in a key
// file or on a token) that the system keeps in the user's part of the
// registry-style store and adds to every new container, used while the
// personal access file is switched off. CPAK holds it behind iVQUserAccess
// and iVQUserAccessKey.
//
// The store (current user's product key):
//   "Misc"  PersonalKey (binary: DER certificate, or an encoded password
//           wrapping), PersonalKeyType (DWORD 1 password, 2 certificate; a
//           reader that finds none takes 2), PersonalKeyChecksum (SHA-1 of the
//           key, 20 bytes), PersonalKeySaved (8-byte little-endian file time),
//           PersonalPfxName (the key file copied into the personal folder),
//           PreviousPersonalKey/-Type/-PfxName (the key replaced last)
//   "Misc\PersonalKeyHistory"  one binary value per replaced key: one key
//           of the product key whose name holds the backslash (a history
//           that earlier versions left in a key "PersonalKeyHistory" inside
//           "Misc" is moved there when it is first read or written).
// Saving a key whose checksum equals the stored one changes nothing; saving
// another moves the old key into the history.
//
// Creating a key (Create) looks for the user's certificate and otherwise runs
// the automatic personal-key wizard; both live in higher layers and reach
// this one through PersonalKeyCreationHooks.
#pragma once

#include <cstdint>

#include "personal/UserAccess.h"

struct iVQUserAccessKey : public virtual iVQUserAccess {
    virtual HRESULT LoadHistory(uint32_t* count) = 0;
    virtual HRESULT GetHistoryItem(uint32_t index, iVQUserAccessKey** item) = 0;
    // The password-derivation values of the password wrapping: number1 the
    // check algorithm, bytes1 the verifier, bytes2 the check salt, number2 the
    // check iterations (the order in which the crypto service takes them).
    virtual HRESULT GetPasswordParameters(uint32_t* number1, CountedString* bytes2,
                                          uint32_t* number2, CountedString* bytes1) = 0;
    // The key of the personal password (password, or its other form when
    // password is null); 0x807A0154 for a wrong password.
    virtual HRESULT OpenWithPassword(IVQCA* service, const WCHAR* password,
                                     const void* passwordOtherForm, uint32_t ignored,
                                     KEY_HANDLE* keyHandle) = 0;
    // blobs: a malloc'ed array of counted strings; the caller frees each and the array.
    virtual HRESULT GetHistoryBlobs(CountedString** blobs, uint32_t* count) = 0;
    virtual HRESULT GetPasswordWrapping(iCtlWrappingPwd** wrapping) = 0;
};

// A new, unloaded personal key object; either output may be null.
HRESULT CreatePAK(iVQUserAccess** userAccess, iVQUserAccessKey** userAccessKey);

// Whether the private key behind keyHandle opens an access made for its own
// certificate (a key with another key's certificate fails). E_INVALIDARG for
// a key that is not an RSA key.
HRESULT TestCertificateKey(IVQCA* service, KEY_HANDLE keyHandle, const GUID* keyId);

// The searches and the wizard that creating a personal key needs, registered
// by the layers that hold them. A missing search counts as switched off; a
// missing wizard makes Create answer E_NOTIMPL where it would run.
struct PersonalKeyCreationHooks {
    // The user's certificate (mode from ADCertificatesMode): found, its DER
    // and object. E_CANCEL when the user cancelled.
    HRESULT(*FindUserCertificates)
    (uint32_t mode, HWND parent, uint32_t restrictSetting, CountedString* der,
     iCertApi** certificate, BOOL* found);
    // The automatic personal-key wizard; it stores the chosen key itself.
    HRESULT(*ShowWizAutoKey)
    (const VQUI_Settings* context, IVQCA* service, KEY_HANDLE* keyHandle, void* reserved);
};
// Copies the non-null entries; null empties the table.
void RegisterPersonalKeyCreationHooks(const PersonalKeyCreationHooks* hooks);
// A copy of the table as it stands (the start-up checks what it filled).
PersonalKeyCreationHooks CurrentPersonalKeyCreationHooks();
