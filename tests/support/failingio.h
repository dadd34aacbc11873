// A compound-file byte provider over the file provider whose writes start
// failing after a budget: every IoWrite and IoWriteAt (and IoSetSize, when
// asked for) spends one unit, and once the budget is spent each answers the
// chosen status without touching the file. Only one budget runs at a time (the
// tests are serial).
#pragma once

#include "runtime/types.h"
#include "storage/cfio.h"

namespace vyntest {

class FailingWrites {
public:
    // `allowed` writes succeed, the next ones fail with `status` (by default
    // the disk-full status). With setSizeToo, size changes count as writes.
    explicit FailingWrites(int allowed, HRESULT status = static_cast<HRESULT>(0x80070070u),
                           bool setSizeToo = false) {
        Left() = allowed;
        Status() = status;
        SetSizeToo() = setSizeToo;
    }
    ~FailingWrites() {
        Left() = -1;
        SetSizeToo() = false;
    }
    FailingWrites(const FailingWrites&) = delete;
    FailingWrites& operator=(const FailingWrites&) = delete;

    // The provider table; without a FailingWrites alive it never fails.
    static const CFIoTable* Table() {
        static const CFIoTable table = [] {
            CFIoTable t = *CFGetFileIoTable();
            t.IoWrite = Write;
            t.IoWriteAt = WriteAt;
            t.IoSetSize = SetSize;
            return t;
        }();
        return &table;
    }

private:
    static int& Left() {
        static int left = -1; // -1: no budget
        return left;
    }
    static bool& SetSizeToo() {
        static bool setSizeToo = false;
        return setSizeToo;
    }
    static HRESULT& Status() {
        static HRESULT status = 0;
        return status;
    }
    static bool Spend() {
        if (Left() == 0)
            return false;
        if (Left() > 0)
            --Left();
        return true;
    }
    static HRESULT Write(CFIoHandle h, const void* data, DWORD size, DWORD* done) {
        return Spend() ? CFGetFileIoTable()->IoWrite(h, data, size, done) : Status();
    }
    static HRESULT WriteAt(CFIoHandle h, const void* data, DWORD size, DWORD* done,
                           uint64_t offset) {
        return Spend() ? CFGetFileIoTable()->IoWriteAt(h, data, size, done, offset) : Status();
    }
    static HRESULT SetSize(CFIoHandle h, uint64_t size) {
        if (!SetSizeToo())
            return CFGetFileIoTable()->IoSetSize(h, size);
        return Spend() ? CFGetFileIoTable()->IoSetSize(h, size) : Status();
    }
};

} // namespace vyntest
