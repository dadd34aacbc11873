// The page tables of the five wizards (the personal-access-file, personal-key,
// rescue, change-personal-access and RSA key replacement wizards) and the
// builder each wizard's GetPageTable calls: the constant table copied into a
// heap array that the sheet owns and frees with free().
//
// Each row: page id, factory of the page class, no page, next page id,
// options (WizardTpl.h). An entry whose page class the application does not
// have yet has a null factory, so the sheet creates no page for it and Next
// never reaches it; its factory goes into the row once that page exists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/types.h"
#include "wizards/WizardTpl.h"

extern const VQWizPageEntry kWizGenPafPages[6];
extern const VQWizPageEntry kWizAutoKeyPages[6];
extern const VQWizPageEntry kWizSosHelpPages[6];
extern const VQWizPageEntry kWizReplaceAutoKeyPages[8];
extern const VQWizPageEntry kWizardReplaceRSAKeyPages[5];

// Sets *count to the table's length, then allocates *table as a copy of it.
// E_OUTOFMEMORY (and *table null) when the allocation fails; E_INVALIDARG
// for a null out.
HRESULT BuildWizPageTable(const VQWizPageEntry* fixed, uint32_t fixedCount, VQWizPageEntry** table,
                          uint32_t* count);
HRESULT BuildWizGenPafPageTable(VQWizPageEntry** table, uint32_t* count);
HRESULT BuildWizAutoKeyPageTable(VQWizPageEntry** table, uint32_t* count);
HRESULT BuildWizSosHelpPageTable(VQWizPageEntry** table, uint32_t* count);
HRESULT BuildWizReplaceAutoKeyPageTable(VQWizPageEntry** table, uint32_t* count);
HRESULT BuildWizardReplaceRSAKeyPageTable(VQWizPageEntry** table, uint32_t* count);

// Test seam: the allocator of the page tables (null restores malloc). The
// sheet frees a table with free(), so a replacement hands out malloc memory
// or null.
typedef void* (*WizPageTableAllocator)(size_t bytes);
void SetWizPageTableAllocatorForTesting(WizPageTableAllocator allocator);
