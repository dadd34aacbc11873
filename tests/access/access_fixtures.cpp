/*
 * Builds the objects the access tests share. InstallTestPayloadKey writes a fixed key into the
 * machine hive. The Make* builders fill a password, indirect or certificate wrapping with fixed
 * values and return it as iCtlWrapping. AddWrapping and Attach put wrappings into access files.
 * NewSavableAccessFile builds a file that SaveToMemory accepts, and OpensslDecipherRecord undoes
 * the record cipher with the openssl command. Each Make* result carries exactly one reference, and
 * AddWrapping takes it over.
 */
#include "tests/access/access_fixtures.h"

#include <cstring>

#include <gtest/gtest.h>

#include "config/registry.h"
#include "crypto/recordcipher.h"
#include "tests/support/crypto_service.h"
#include "tests/support/process.h"

namespace accesstest {

using vyntest::Bytes;

const uint8_t kTestPayloadKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                     0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

void InstallTestPayloadKey() {
    // The run's private configuration (and the started module) come with the
    // crypto test support; naming it links it in.
    (void)vyntest::CryptoWorkDir();
    // ASSERT_EQ in a void helper only returns from this function. The calling test carries on
    // after a failed write unless it checks for a fatal failure itself.
    ASSERT_EQ(RegWriteBinary(kRegRootMachineProduct, kRecordKeySettingPath, kRecordKeySettingValue,
                             kTestPayloadKey, sizeof(kTestPayloadKey)),
              S_OK);
}

// Only Data1 and the last byte of Data4 are set. IdOf(7) therefore prints as
// {00000007-0000-0000-0000-00000000005A}, as the text tests expect, and the fixed last byte keeps
// even IdOf(0) from being all zero.
GUID IdOf(uint32_t n) {
    GUID id = {};
    id.Data1 = n;
    id.Data4[7] = 0x5A;
    return id;
}

namespace {

// The size is narrowed to uint32_t. The caller frees the result, directly or through the matching
// Clear*Info call.
CountedString Blob(const Bytes& b) {
    return CountedStringAllocBytes(b.data(), static_cast<uint32_t>(b.size()));
}

// Converts to iCtlWrapping and then drops the concrete interface's reference. The caller ends up
// holding the returned pointer's reference instead of the one the Create* call gave.
template <class T> iCtlWrapping* AsWrapping(T* kind) {
    iCtlWrapping* w = nullptr;
    EXPECT_EQ(kind->QueryInterface(IID_iCtlWrapping, reinterpret_cast<void**>(&w)), S_OK);
    kind->Release();
    return w;
}

} // namespace

iCtlWrapping* MakePasswordWrapping(const wchar_t* label, const GUID& id, uint32_t flags) {
    iCtlWrappingPwd* pwd = nullptr;
    EXPECT_EQ(CreateWrappingPwd(&pwd), S_OK);
    PwdWrappingInfo info = {};
    info.label = CountedStringDup(label);
    info.id = id;
    info.flags = flags;
    info.wrappedKey = Blob({0xEE, 0x01});
    // These algorithm, salt and iteration values are the same for every password wrapping built
    // here. Only label, id and flags vary from call to call.
    info.pbeAlgorithm = 13;
    info.pbeSalt = Blob({1});
    info.pbeIterations = 1000;
    info.pbaAlgorithm = 23;
    info.verifier = Blob({2});
    info.pbaSalt = Blob({3});
    info.pbaIterations = 2000;
    info.wrapAlgorithm = 7;
    // The three builders use creation and modification times ending in 1, 2 and 3. For password
    // wrappings, Collection in the checks test overwrites the modification time afterwards.
    info.creationTime = info.modificationTime = 0x01D0000000000001ull;
    EXPECT_EQ(pwd->SetInfo(&info), S_OK);
    // Frees the counted strings this function allocated into info.
    ClearPwdWrappingInfo(&info);
    return AsWrapping(pwd);
}

iCtlWrapping* MakeIndirectWrapping(const wchar_t* fileName, const GUID& id, uint32_t flags) {
    iCtlWrappingInd* ind = nullptr;
    EXPECT_EQ(CreateWrappingInd(&ind), S_OK);
    IndWrappingInfo info = {};
    info.label = CountedStringDup(fileName);
    info.id = id;
    info.flags = flags;
    info.wrappedKey = Blob({0xAB, 0xCD});
    info.scheme = 1;
    info.publicKey = Blob({0x30, 0x03, 0x02, 0x01, 0x03});
    // The label and the access file name are both taken from fileName.
    info.accessFileName = CountedStringDup(fileName);
    info.creationTime = info.modificationTime = 0x01D0000000000002ull;
    EXPECT_EQ(ind->SetInfo(&info), S_OK);
    ClearIndWrappingInfo(&info);
    return AsWrapping(ind);
}

iCtlWrapping* MakeCertificateWrapping(const GUID& id, uint32_t flags) {
    iCtlWrappingRSA* rsa = nullptr;
    EXPECT_EQ(CreateWrappingRSA(&rsa), S_OK);
    RsaWrappingInfo info = {};
    info.label = CountedStringDup(L"holder");
    info.id = id;
    info.flags = flags;
    info.wrappedKey = Blob({0x42});
    info.scheme = 1;
    info.creationTime = info.modificationTime = 0x01D0000000000003ull;
    EXPECT_EQ(rsa->SetInfo(&info), S_OK);
    ClearRsaWrappingInfo(&info);
    return AsWrapping(rsa);
}

void AddWrapping(iAccessFile* file, iCtlWrapping* wrapping) {
    iCtlWrappings* wrappings = nullptr;
    ASSERT_EQ(file->GetWrappings(&wrappings), S_OK);
    ASSERT_NE(wrappings, nullptr);
    EXPECT_EQ(wrappings->Add(wrapping), S_OK);
    wrappings->Release();
    // The caller's reference is consumed here, so a Make* result can be passed straight in.
    wrapping->Release();
}

void Attach(iAccessFile* owner, uint32_t position, iAccessFile* file) {
    iCtlWrappings* wrappings = nullptr;
    ASSERT_EQ(owner->GetWrappings(&wrappings), S_OK);
    iCtlWrapping* w = nullptr;
    // Positions start at 1. NewSavableAccessFile puts its password access first, so the first
    // indirect wrapping added later is at position 2.
    ASSERT_EQ(wrappings->GetAt(position, &w), S_OK);
    iCtlObject* object = nullptr;
    ASSERT_EQ(w->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(&object)), S_OK);
    // The file goes into item slot 1 of the wrapping. The tests pass nullptr here to detach a file
    // again and end a loop of files that refer to each other.
    object->SetItem(1, file);
    object->Release();
    w->Release();
    wrappings->Release();
}

iAccessFile* NewSavableAccessFile(const wchar_t* name, const GUID& id) {
    iAccessFile* file = nullptr;
    EXPECT_EQ(CreateAccessFile(&file), S_OK);
    EXPECT_EQ(file->Initialize(&id), S_OK);
    EXPECT_EQ(file->SetName(name), S_OK);
    CountedString publicKey = Blob({0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03});
    CountedString privateKey = Blob({0x99, 0x98, 0x97});
    CountedString keyData = Blob(Bytes(16, 0x11));
    EXPECT_EQ(file->SetPublicKey(publicKey), S_OK);
    EXPECT_EQ(file->SetKeyMaterial(keyData, privateKey), S_OK);
    CountedStringFree(publicKey);
    CountedStringFree(privateKey);
    CountedStringFree(keyData);
    // Key size 16 matches the 16 bytes of key data set above.
    file->GetKeyPtr()->SetAlgorithm(0);
    file->GetKeyPtr()->SetKeySize(16);
    // The password access is labelled with the file name and gets id 0x1000 + Data1. For example,
    // the file with IdOf(0xB) gets an access with IdOf(0x100B).
    AddWrapping(file, MakePasswordWrapping(name, IdOf(0x1000 + id.Data1)));
    return file;
}

Bytes SaveBytes(iAccessFile* file) {
    CountedString bytes = nullptr;
    EXPECT_EQ(file->SaveToMemory(&bytes), S_OK);
    const auto* b = reinterpret_cast<const uint8_t*>(bytes);
    // Copies CountedStringByteLen bytes out before the counted string is freed.
    Bytes out(b, b + CountedStringByteLen(bytes));
    CountedStringFree(bytes);
    return out;
}

Bytes OpensslDecipherRecord(const Bytes& iv, const Bytes& body) {
    // Splits off the whole 16-byte blocks. For a 37-byte body, whole is 32: bytes 0–31 go through
    // CBC and the last 5 bytes are handled below.
    const size_t whole = body.size() - body.size() % 16;
    const std::string key = vyntest::Hex(kTestPayloadKey, sizeof(kTestPayloadKey));
    Bytes plain;
    if (whole != 0) {
        vyntest::ProcessResult r = vyntest::RunProgram(
            {"openssl", "enc", "-d", "-aes-128-cbc", "-nopad", "-K", key, "-iv", vyntest::Hex(iv)},
            std::string(body.begin(), body.begin() + whole));
        EXPECT_EQ(r.exitCode, 0);
        plain.assign(r.output.begin(), r.output.end());
    }
    if (whole != body.size()) {
        // The keystream for the tail is the encryption of the last whole ciphertext block. When
        // the body is shorter than one block, the IV is used instead.
        const Bytes last = whole == 0 ? iv : Bytes(body.begin() + whole - 16, body.begin() + whole);
        vyntest::ProcessResult r =
            vyntest::RunProgram({"openssl", "enc", "-e", "-aes-128-ecb", "-nopad", "-K", key},
                                std::string(last.begin(), last.end()));
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.output.size(), 16u);
        // The second bound stops the XOR if openssl returned fewer than 16 bytes.
        for (size_t i = whole; i < body.size() && i - whole < r.output.size(); ++i)
            plain.push_back(body[i] ^ static_cast<uint8_t>(r.output[i - whole]));
    }
    return plain;
}

} // namespace accesstest
