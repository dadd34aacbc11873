// The stored-secret reader (UnprotectText) and the migration's reader
// (ResealOldFormSecret) on values as a store may hold them. The first byte
// picks the case, the rest is the value or the secret:
//   0  a stored value, in a home where the sealed form was never in use: a
//      value handed out is text, and for the old form it is what the old
//      form's key deciphers;
//   1  a stored value, in a home with a key: the old form is always refused;
//   2  a secret put in the old form: read back exactly when it is text;
//   3  a secret sealed, then one byte changed (or the label made old): read
//      back only unchanged;
//   4  a stored value sealed anew by the migration's reader: only old-form
//      values that are text, and then the same text.
// A refusal hands out nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "net/credentials.h"
#include "net/internal/oldsecrets.h"
#include "runtime/status.h"

namespace {

const uint8_t kBuiltInKey[16] = {0x5B, 0x1E, 0xC4, 0x73, 0x09, 0xA8, 0x62, 0xD5,
                                 0x3F, 0x90, 0x2C, 0xE1, 0x47, 0xB6, 0x18, 0x8D};

std::string gFreshHome;
std::string gKeyedHome;

void Check(bool condition) {
    if (!condition)
        __builtin_trap();
}

// Whole 32-bit characters, each a Unicode scalar value other than NUL.
bool IsText(const uint8_t* bytes, size_t length) {
    if (length % 4 != 0)
        return false;
    for (size_t i = 0; i < length; i += 4) {
        uint32_t unit;
        memcpy(&unit, bytes + i, 4);
        if (unit == 0 || unit > 0x10FFFF || (unit >= 0xD800 && unit <= 0xDFFF))
            return false;
    }
    return true;
}

bool Same(CountedString counted, const uint8_t* bytes, size_t length) {
    return CountedStringByteLen(counted) == length &&
           (length == 0 || memcmp(counted, bytes, length) == 0);
}

void UseHome(const std::string& home) {
    setenv("HOME", home.c_str(), 1);
}

// The temporary folder of both homes, removed when the fuzzer ends.
std::string gFolder;

void RemoveFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(gFolder, ignored);
}

// Reads a stored value; checks that a refusal hands out nothing.
HRESULT Read(const uint8_t* bytes, size_t length, CountedString* out) {
    CountedString stored = CountedStringAllocBytes(bytes, length);
    Check(stored != nullptr);
    *out = reinterpret_cast<CountedString>(1);
    const HRESULT hr = UnprotectText(stored, out);
    CountedStringFree(stored);
    Check(SUCCEEDED(hr) ? *out != nullptr : *out == nullptr);
    return hr;
}

void StoredValueFresh(const uint8_t* data, size_t size) {
    UseHome(gFreshHome);
    CountedString out = nullptr;
    if (FAILED(Read(data, size, &out)))
        return;
    Check(IsText(reinterpret_cast<const uint8_t*>(out), CountedStringByteLen(out)));
    if (size >= 4 && memcmp(data, kProtectedLabel, 4) == 0) {
        CountedString old = nullptr;
        Check(UnprotectBytes(data, static_cast<uint32_t>(size), kBuiltInKey, 16, kProtectedLabel,
                             &old) == S_OK);
        Check(Same(out, reinterpret_cast<const uint8_t*>(old), CountedStringByteLen(old)));
        WipeCountedString(old);
    }
    WipeCountedString(out);
}

void StoredValueKeyed(const uint8_t* data, size_t size) {
    UseHome(gKeyedHome);
    CountedString out = nullptr;
    const HRESULT hr = Read(data, size, &out);
    if (size >= 4 && memcmp(data, kProtectedLabel, 4) == 0)
        Check(hr == E_INVALID_DATA);
    WipeCountedString(out);
}

void OldFormSecret(const uint8_t* data, size_t size) {
    UseHome(gFreshHome);
    CountedString old = nullptr;
    Check(ProtectBytes(data, static_cast<uint32_t>(size), kBuiltInKey, 16, kProtectedLabel, &old) ==
          S_OK);
    CountedString out = nullptr;
    const HRESULT hr = Read(reinterpret_cast<const uint8_t*>(old), CountedStringByteLen(old), &out);
    CountedStringFree(old);
    Check(IsText(data, size) ? hr == S_OK && Same(out, data, size) : hr == E_INVALID_DATA);
    WipeCountedString(out);
}

void SealedThenChanged(const uint8_t* data, size_t size) {
    if (size < 2)
        return;
    const uint8_t where = data[0];
    const uint8_t flip = data[1];
    data += 2;
    size -= 2;
    UseHome(gKeyedHome);
    CountedString secret = CountedStringAllocBytes(data, size);
    CountedString sealed = nullptr;
    Check(secret != nullptr && ProtectText(secret, &sealed) == S_OK);
    CountedStringFree(secret);
    std::string value(reinterpret_cast<const char*>(sealed), CountedStringByteLen(sealed));
    CountedStringFree(sealed);
    // flip 0: unchanged; place 255: the label made old; else the byte at the
    // place (modulo the length) XORed with flip.
    if (flip != 0 && where == 255)
        value[3] = '_';
    else
        value[where % value.size()] = static_cast<char>(value[where % value.size()] ^ flip);
    CountedString out = nullptr;
    const HRESULT hr = Read(reinterpret_cast<const uint8_t*>(value.data()), value.size(), &out);
    Check(flip == 0 ? hr == S_OK && Same(out, data, size) : hr == E_INVALID_DATA);
    WipeCountedString(out);
    // The changed value where the sealed form was never in use: refused, or
    // (almost never) text.
    UseHome(gFreshHome);
    if (SUCCEEDED(Read(reinterpret_cast<const uint8_t*>(value.data()), value.size(), &out)))
        Check(IsText(reinterpret_cast<const uint8_t*>(out), CountedStringByteLen(out)));
    WipeCountedString(out);
}

void Resealed(const uint8_t* data, size_t size) {
    UseHome(gKeyedHome);
    CountedString stored = CountedStringAllocBytes(data, size);
    Check(stored != nullptr);
    CountedString sealed = reinterpret_cast<CountedString>(1);
    const HRESULT hr = ResealOldFormSecret(stored, &sealed);
    const bool old = size >= 20 && memcmp(data, kProtectedLabel, 4) == 0;
    CountedString clear = nullptr;
    const HRESULT oldRead = old ? UnprotectOldForm(stored, &clear) : E_INVALID_DATA;
    CountedStringFree(stored);
    if (!old) {
        Check(hr == S_FALSE && sealed == nullptr);
        return;
    }
    Check(SUCCEEDED(hr) == SUCCEEDED(oldRead));
    if (FAILED(hr)) {
        Check(sealed == nullptr && clear == nullptr);
        CountedString raw = nullptr;
        // Refused only because what the old form's key gives is not text.
        Check(UnprotectBytes(data, static_cast<uint32_t>(size), kBuiltInKey, 16, kProtectedLabel,
                             &raw) == S_OK);
        Check(!IsText(reinterpret_cast<const uint8_t*>(raw), CountedStringByteLen(raw)));
        WipeCountedString(raw);
        return;
    }
    Check(hr == S_OK && sealed != nullptr && memcmp(sealed, kSealedLabel, 4) == 0);
    CountedString back = nullptr;
    Check(Read(reinterpret_cast<const uint8_t*>(sealed), CountedStringByteLen(sealed), &back) ==
          S_OK);
    Check(IsText(reinterpret_cast<const uint8_t*>(back), CountedStringByteLen(back)));
    Check(Same(back, reinterpret_cast<const uint8_t*>(clear), CountedStringByteLen(clear)));
    WipeCountedString(back);
    WipeCountedString(clear);
    WipeCountedString(sealed);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/storedsecret-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    Check(made != nullptr);
    gFolder = made;
    atexit(&RemoveFolder);
    gFreshHome = gFolder + "/fresh";
    gKeyedHome = gFolder + "/keyed";
    Check(mkdir(gFreshHome.c_str(), 0700) == 0 && mkdir(gKeyedHome.c_str(), 0700) == 0);
    // The keyed home's key, made by a first seal.
    UseHome(gKeyedHome);
    CountedString secret = CountedStringDup(L"first");
    CountedString sealed = nullptr;
    Check(ProtectText(secret, &sealed) == S_OK);
    CountedStringFree(sealed);
    CountedStringFree(secret);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t which = data[0] % 5;
    ++data;
    --size;
    switch (which) {
    case 0:
        StoredValueFresh(data, size);
        break;
    case 1:
        StoredValueKeyed(data, size);
        break;
    case 2:
        OldFormSecret(data, size);
        break;
    case 3:
        SealedThenChanged(data, size);
        break;
    default:
        Resealed(data, size);
        break;
    }
    return 0;
}
