// The settings digest's hash lookup over the core's hash descriptors.

#include "crypto/settingshash.h"

#include <cstdlib>

#include "config/settings.h"
#include "crypto/descriptors.h"

namespace {

// The configuration library's operations carry no descriptor, so each context
// remembers its own.
struct DigestContext {
    // The descriptor that created inner, so Update and Finish can reach the right hash functions
    // through the opaque context alone.
    const HashDescriptor* hash;
    void* inner;
};

// Returns 0 on success and 1 on any failure. If the inner context cannot be created, the wrapper
// is freed and *context is left untouched.
int Create(const HashDescriptor* hash, void** context) {
    DigestContext* wrapper = static_cast<DigestContext*>(malloc(sizeof(DigestContext)));
    if (wrapper == nullptr)
        return 1;
    wrapper->hash = hash;
    wrapper->inner = nullptr;
    if (hash->create(nullptr, &wrapper->inner) != CryptoResult::OK) {
        free(wrapper);
        return 1;
    }
    *context = wrapper;
    return 0;
}

int Update(void* context, const void* data, uint32_t length) {
    DigestContext* wrapper = static_cast<DigestContext*>(context);
    return wrapper->hash->update(wrapper->inner, data, length) == CryptoResult::OK ? 0 : 1;
}

// The wrapper is freed whatever final returns, so the context must not be used after Finish; final
// is relied on to release inner.
int Finish(void* context, uint8_t* out) {
    DigestContext* wrapper = static_cast<DigestContext*>(context);
    CryptoResult result = wrapper->hash->final(nullptr, wrapper->inner, out);
    free(wrapper);
    return result == CryptoResult::OK ? 0 : 1;
}

// One instantiation per hash id gives a create function that takes only the context; the
// descriptor is looked up again each time a context is created.
template <uint32_t kHashId> int CreateFor(void** context) {
    const HashDescriptor* hash = GetHashDescriptor(kHashId);
    return hash != nullptr ? Create(hash, context) : 1;
}

// Only ids 1, 2, 9 and 11 are offered. Any other id, an id without a descriptor, or a null ops
// yields FALSE before ops is written.
BOOL Lookup(uint32_t hashId, SettingsHashOps* ops) {
    const HashDescriptor* hash = GetHashDescriptor(hashId);
    if (hash == nullptr || ops == nullptr)
        return FALSE;
    switch (hashId) {
    case 1:
        ops->create = CreateFor<1>;
        break;
    case 2:
        ops->create = CreateFor<2>;
        break;
    case 9:
        ops->create = CreateFor<9>;
        break;
    case 11:
        ops->create = CreateFor<11>;
        break;
    default:
        return FALSE;
    }
    // The length comes from the descriptor, so the caller can size the buffer that Finish fills.
    ops->digestLength = hash->digestSize();
    ops->update = Update;
    ops->finish = Finish;
    return TRUE;
}

} // namespace

// Installs Lookup as the settings library's hash lookup.
void RegisterSettingsDigestHashes() {
    SetSettingsHashLookup(Lookup);
}
