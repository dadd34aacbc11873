// The accesses model built with every row expanded (each row's name read, as
// a tree view showing them all does), over an access file of 1,000 accesses
// whose indirect access starts a chain of five further access files, loaded
// from disk and walked as the accesses control loads them. The reference is
// the access layer's plain listing of the same tree (CollectAccessEntries,
// records freed), measured in the same run.
#include <QCoreApplication>
#include <QModelIndex>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "access/accessfile.h"
#include "access/accesstree.h"
#include "access/afloader.h"
#include "access/wrapping.h"
#include "access/wrappings.h"
#include "accessui/AccessesModel.h"
#include "bench/ratio_reporter.h"
#include "crypto/servicerecords.h"
#include "runtime/comroot.h"
#include "tests/access/access_fixtures.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

constexpr int kAccesses = 1000; // in the access file the list shows
constexpr int kChain = 5;       // access files below it, one inside the other

struct World {
    vyntest::TempDir dir;
    ComRef<iAccessFile> top;
    ComRef<iCtlWrappings> wrappings;
    size_t rows = 0;
    uint32_t records = 0;
    bool ok = false;
};

World* g_world = nullptr;

std::wstring FileName(int level) {
    return L"level" + std::to_wstring(level) + L".kaf";
}

// level 0 holds kAccesses accesses (the last one indirect, to level 1);
// levels 1 .. kChain hold a password access each and an indirect access to
// the next level.
bool BuildWorld(World* world) {
    accesstest::InstallTestPayloadKey();
    for (int level = kChain; level >= 0; --level) {
        ComRef<iAccessFile> file(accesstest::NewSavableAccessFile(
            (L"level" + std::to_wstring(level)).c_str(), accesstest::IdOf(0x100 + level)));
        if (level == 0) {
            for (int i = 1; i < kAccesses - 1; ++i) {
                const uint32_t flags = i % 10 == 0   ? kAccessFlagRecovery
                                       : i % 50 == 7 ? kAccessFlagAdministrator
                                                     : 0;
                accesstest::AddWrapping(
                    file.p, accesstest::MakePasswordWrapping((L"user" + std::to_wstring(i)).c_str(),
                                                             accesstest::IdOf(0x10000 + i), flags));
            }
        }
        if (level < kChain)
            accesstest::AddWrapping(
                file.p, accesstest::MakeIndirectWrapping(FileName(level + 1).c_str(),
                                                         accesstest::IdOf(0x101 + level)));
        const std::wstring path = vyntest::Wide(world->dir.path()) + L"/" + FileName(level);
        if (FAILED(file->SaveToPath(path.c_str())))
            return false;
    }
    if (FAILED(CreateAccessFile(world->top.out())))
        return false;
    const std::wstring topPath = vyntest::Wide(world->dir.path()) + L"/" + FileName(0);
    if (FAILED(world->top->LoadFromPath(topPath.c_str(), 1)) ||
        FAILED(world->top->GetWrappings(world->wrappings.out())))
        return false;
    const std::wstring folder = vyntest::Wide(world->dir.path());
    return SUCCEEDED(WalkAccessTree(world->wrappings.p, nullptr,
                                    kAfLoadSourcesOnly | kAfLoadNoCacheCopy | kAfLoadQuiet,
                                    folder.c_str(), kAfSourceFolder));
}

size_t Expand(CAccessesModel* model, const QModelIndex& parent) {
    size_t rows = 0;
    const int count = model->rowCount(parent);
    for (int i = 0; i < count; ++i) {
        const QModelIndex index = model->index(i, 0, parent);
        benchmark::DoNotOptimize(index.data(Qt::DisplayRole));
        rows += 1 + Expand(model, index);
    }
    return rows;
}

void Ours_AccessFileTree(benchmark::State& state) {
    for (auto _ : state) {
        CAccessesModel model(nullptr, eAccessCtlShowRecovery | eAccessCtlShowMandatory,
                             g_world->wrappings.p);
        g_world->rows = Expand(&model, QModelIndex());
    }
    state.counters["rows"] = static_cast<double>(g_world->rows);
}

void Listing_AccessFileTree(benchmark::State& state) {
    for (auto _ : state) {
        VQCA_AccessInfo* records = nullptr;
        uint32_t count = 0;
        if (FAILED(CollectAccessEntries(g_world->wrappings.p, 7, FALSE, &records, &count))) {
            state.SkipWithError("the plain listing failed");
            return;
        }
        g_world->records = count;
        FreeAccessInfoArray(records, count);
    }
    state.counters["records"] = static_cast<double>(g_world->records);
}

BENCHMARK(Ours_AccessFileTree)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Listing_AccessFileTree)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    vynbench::PrintProcessors();
    World world;
    g_world = &world;
    if (!BuildWorld(&world)) {
        fprintf(stderr, "the access files could not be built\n");
        return 1;
    }
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("rows shown: %zu, records listed: %u\n", world.rows, world.records);
    reporter.PrintRatios("Listing_", "plain listing", 16);
    DetachAccessTree(world.wrappings.p);
    g_world = nullptr;
    benchmark::Shutdown();
    return 0;
}
