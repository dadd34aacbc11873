// The container seals record (CSeals, iKFSSeals): the digest and keyed tag of
// the control file, of the catalogue and, when the container has one, of its
// watermark image, with the seal hash type, and their record form, the root
// property blob "_seals". The object computes nothing; the container computes
// the pairs when it commits and compares them when it verifies.
//
// Record: 0x8010 version (written 1, 0 and 1 read), 0x8011 hash type (must be
// 3 when read), 0x8012/0x8013 control-file digest and tag, 0x8014/0x8015
// catalogue digest and tag (all must-understand, always written, empty when
// absent), 22/23 watermark digest and tag (each written only when held).
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

// The seal hash type of new seals and the only one a record may carry.
constexpr uint32_t kSealHashTypeSha256 = 3;

struct iKFSSeals : public virtual IUnknown {
    // Replaces everything with the record's content (hash type reset to 3 and
    // every value dropped first). E_INVALID_DATA for size 0; codec errors;
    // E_VQ_KFS_UNSUPPORTED_VERSION; E_VQ_KFS_BAD_HASH_TYPE. Values read before
    // a failure stay.
    virtual HRESULT Load(const BYTE* buffer, uint32_t size) = 0;
    // The record in a new malloc block (free with free).
    virtual HRESULT Save(BYTE** buffer, uint32_t* size) = 0;
    // The hash type as stored; Set stores any value unchanged, without a lock.
    virtual uint32_t GetHashType() = 0;
    virtual void SetHashType(uint32_t type) = 0;
    // Getters hand out new counted copies (either out may be null); an absent
    // control-file or catalogue value comes out as an empty buffer.
    virtual HRESULT GetCtlFileSeal(CountedString* digest, CountedString* tag) = 0;
    // Setters keep copies; on E_OUTOFMEMORY the pair stays as it was.
    virtual HRESULT SetCtlFileSeal(const BYTE* digest, uint32_t digestLength, const BYTE* tag,
                                   uint32_t tagLength) = 0;
    virtual HRESULT GetCatalogSeal(CountedString* digest, CountedString* tag) = 0;
    virtual HRESULT SetCatalogSeal(const BYTE* digest, uint32_t digestLength, const BYTE* tag,
                                   uint32_t tagLength) = 0;
    // E_NOTFOUND when the digest or the tag is absent.
    virtual HRESULT GetWatermarkSeal(CountedString* digest, CountedString* tag) = 0;
    virtual HRESULT SetWatermarkSeal(const BYTE* digest, uint32_t digestLength, const BYTE* tag,
                                     uint32_t tagLength) = 0;
    virtual void ClearWatermarkSeal() = 0;
};

// A new empty seals object (hash type 3) with one reference. E_INVALIDARG for
// a null out.
HRESULT CreateSeals(iKFSSeals** seals);
