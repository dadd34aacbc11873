// Operations of the service whose parts are built later (RSA and content
// keys, trust, tokens, signatures, key files and key selection). Until each
// lands it answers E_NOTIMPL, so a caller sees a clear refusal instead of a
// wrong answer.
#include "cryptoservice/internal/vqca.h"

using namespace vqca;

#define VQCA_PENDING(signature)                                                                    \
    HRESULT CVQCA::signature {                                                                     \
        return E_NOTIMPL;                                                                          \
    }

// ---- IVQCA ----
VQCA_PENDING(GetKeyTrust(KEY_HANDLE, uint32_t*, CountedString*))
VQCA_PENDING(GetSsoProvider(IVQCASP**))

// ---- IVQCA2 ----
VQCA_PENDING(BeginSign(uint32_t, uint32_t, KEY_HANDLE, VQCA_OP_HANDLE*))
VQCA_PENDING(UpdateSign(VQCA_OP_HANDLE, CountedString))
VQCA_PENDING(FinishSign(VQCA_OP_HANDLE, CountedString*))
VQCA_PENDING(BeginVerify(uint32_t, uint32_t, CountedString, CountedString, CountedString,
                         VQCA_OP_HANDLE*))
VQCA_PENDING(UpdateVerify(VQCA_OP_HANDLE, CountedString))
VQCA_PENDING(FinishVerify(VQCA_OP_HANDLE))

// No operation can be started yet; an unknown handle is refused and a
// recorded one removed, so that Shutdown always empties the table.
HRESULT CVQCA::CloseOperation(VQCA_OP_HANDLE operation) {
    CLockerScope lock(*this);
    auto it = operations_.find(operation);
    if (it == operations_.end())
        return E_VQ_INVALID_VQCA_OP_HANDLE;
    operations_.erase(it);
    return E_NOTIMPL;
}

// ---- IVQCA3 .. IVQCA13 ----

// Trust results arrive with the trust services of the service.
void CVQCA::Respond(uint64_t, uint32_t, IUnknown*) {}
