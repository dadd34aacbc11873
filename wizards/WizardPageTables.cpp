/*
 * Keeps the constant page tables of five wizards and copies one on request into a heap array that
 * the sheet then owns. Each Build*PageTable wrapper hands its table and its compile-time length to
 * BuildWizPageTable. That function allocates through the test allocator when one is set and
 * through malloc otherwise. In both cases the memory suits the sheet's free(). The allocator
 * pointer is atomic, so a test may swap it while another thread builds a table.
 */
#include "wizards/WizardPageTables.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "wizards/WPgChangeAutoKey.h"
#include "wizards/WPgGenPaf.h"
#include "wizards/WPgIntro.h"
#include "wizards/WPgKeyFile.h"
#include "wizards/WPgKeyType.h"
#include "wizards/WPgNewPwd.h"
#include "wizards/WPgOtaEnterPwd.h"
#include "wizards/WPgReplacePwd.h"
#include "wizards/WPgSosEnterPwd.h"
#include "wizards/WPgSosNewPwd.h"
#include "wizards/WPgTokenP11.h"
#include "wizards/WizReplaceRsaKey.h"
#include "wizards/WizSosHelp.h"

namespace {

// Null means plain malloc; only SetWizPageTableAllocatorForTesting changes it.
std::atomic<WizPageTableAllocator> g_allocator{nullptr};

constexpr int32_t kAuto = kWizOptAuto;
constexpr int32_t kAutoNext = kWizOptAutoNext;
constexpr int32_t kAsk = kWizNextAsk;
constexpr int32_t kFollowing = kWizNextFollowing;
// An explicit option set, not an automatic value, so ResolveWizPageOptions keeps it: Back and
// Finish without Next. DefaultFinishOnFinalPage then makes Finish the default button.
constexpr int32_t kBackFinal = kWizOptBack | kWizOptFinal;

// N comes from the array's own type, so the count handed on always equals the table's length.
template <size_t N>
HRESULT Build(const VQWizPageEntry (&fixed)[N], VQWizPageEntry** table, uint32_t* count) {
    return BuildWizPageTable(fixed, static_cast<uint32_t>(N), table, count);
}

} // namespace

// Pages 202, 203 and 204 each lead straight to 211. Whichever one the key-type page's GetNextPage
// chooses, the other two are skipped.
const VQWizPageEntry kWizGenPafPages[6] = {
    {200, CreateIntroPage, nullptr, kAsk, kAuto},
    {201, CreateKeyTypePage, nullptr, kAsk, kAuto},
    {202, CreateNewPwdPage, nullptr, 211, kAutoNext},
    {203, CreateKeyFilePage, nullptr, 211, kAutoNext},
    {204, CreateTokenPage, nullptr, 211, kAutoNext},
    {211, CreateGenPafPage, nullptr, 211, kBackFinal},
};

// Same shape as the table above, except that the closing entry 220 reuses the intro page class.
const VQWizPageEntry kWizAutoKeyPages[6] = {
    {200, CreateIntroPage, nullptr, kAsk, kAuto},
    {201, CreateKeyTypePage, nullptr, kAsk, kAuto},
    {202, CreateNewPwdPage, nullptr, 220, kAutoNext},
    {203, CreateKeyFilePage, nullptr, 220, kAutoNext},
    {204, CreateTokenPage, nullptr, 220, kAutoNext},
    {220, CreateIntroPage, nullptr, 220, kBackFinal},
};

// Page 200 follows on to 218. Pages 218, 216 and 215 ask GetNextPage. Page 217 follows on to 201,
// which names itself, so Next stays there. Page 216, for example, is neither start nor last: its
// kAutoNext resolves to Back|Next = 3.
const VQWizPageEntry kWizSosHelpPages[6] = {
    {200, CreateIntroPage, nullptr, kFollowing, kAuto},
    {218, CreateSosSelectModePage, nullptr, kAsk, kAuto},
    {216, CreateSosEnterPwdPage, nullptr, kAsk, kAutoNext},
    {215, CreateOtaEnterPwdPage, nullptr, kAsk, kAutoNext},
    {217, CreateSosNewPwdPage, nullptr, kFollowing, kAutoNext},
    {201, CreateIntroPage, nullptr, 201, kBackFinal},
};

// Entry 210 never has a factory here: the wizard sets it when it starts.
const VQWizPageEntry kWizReplaceAutoKeyPages[8] = {
    {200, CreateIntroPage, nullptr, kAsk, kAuto},
    {201, CreateKeyTypePage, nullptr, kAsk, kAuto},
    {202, CreateNewPwdPage, nullptr, kAsk, kAutoNext},
    {206, CreateReplacePwdPage, nullptr, kAsk, kAutoNext},
    {203, CreateKeyFilePage, nullptr, kAsk, kAutoNext},
    {204, CreateTokenPage, nullptr, kAsk, kAutoNext},
    {210, nullptr, nullptr, 210, kBackFinal},
    {601, CreateChangeAutoKeyPage, nullptr, 601, kBackFinal},
};

// Pages 203 and 204 lead to 205. As the last row, 205 follows on to itself, so validateCurrentPage
// keeps the user there.
const VQWizPageEntry kWizardReplaceRSAKeyPages[5] = {
    {200, CreateIntroPage, nullptr, kFollowing, kAuto},
    {201, CreateKeyTypePage, nullptr, kAsk, kAuto},
    {203, CreateKeyFilePage, nullptr, 205, kAutoNext},
    {204, CreateTokenPage, nullptr, 205, kAutoNext},
    {205, CreateReplaceRsaKeyPage, nullptr, kFollowing, kBackFinal},
};

// *count is set before the allocation. After E_OUTOFMEMORY it therefore still holds the length
// while *table is null.
HRESULT BuildWizPageTable(const VQWizPageEntry* fixed, uint32_t fixedCount, VQWizPageEntry** table,
                          uint32_t* count) {
    if (fixed == nullptr || table == nullptr || count == nullptr)
        return E_INVALIDARG;
    *count = fixedCount;
    const size_t bytes = sizeof(VQWizPageEntry) * fixedCount;
    // The allocator is loaded once, so one call never mixes two allocators.
    const WizPageTableAllocator allocator = g_allocator.load();
    *table = static_cast<VQWizPageEntry*>(allocator != nullptr ? allocator(bytes) : malloc(bytes));
    if (*table == nullptr)
        return E_OUTOFMEMORY;
    // The copied rows keep page null for the sheet's Init to fill. The constant tables stay
    // untouched, so every run starts from the same rows.
    memcpy(*table, fixed, bytes);
    return S_OK;
}

HRESULT BuildWizGenPafPageTable(VQWizPageEntry** table, uint32_t* count) {
    return Build(kWizGenPafPages, table, count);
}

HRESULT BuildWizAutoKeyPageTable(VQWizPageEntry** table, uint32_t* count) {
    return Build(kWizAutoKeyPages, table, count);
}

HRESULT BuildWizSosHelpPageTable(VQWizPageEntry** table, uint32_t* count) {
    return Build(kWizSosHelpPages, table, count);
}

HRESULT BuildWizReplaceAutoKeyPageTable(VQWizPageEntry** table, uint32_t* count) {
    return Build(kWizReplaceAutoKeyPages, table, count);
}

HRESULT BuildWizardReplaceRSAKeyPageTable(VQWizPageEntry** table, uint32_t* count) {
    return Build(kWizardReplaceRSAKeyPages, table, count);
}

void SetWizPageTableAllocatorForTesting(WizPageTableAllocator allocator) {
    // Applies to every later build; tables already built keep their memory.
    g_allocator.store(allocator);
}
