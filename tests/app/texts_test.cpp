// Every text id the program can show has its text in the shipped catalogue
// (the English one that gencat builds from resources/catalogue/vqml0409.msg):
// a missing text shows as "[RESID<id>]". The ids are taken from the code
// itself, so that a new id without text fails here:
// - every number in the libraries' sources written the way text ids are
//   written (0x and five or six hex digits, or five to seven decimal digits)
//   whose set (id >> 16) is 1 to 31 and whose message (id & 0xFFFF) is not 0,
//   comments and string literals left out; the few such numbers that are no
//   text id are named below with what they are;
// - the ids the error-message table hands out for status codes;
// - the ids that the algorithm and hash names compute from their tables.
// Every resource id the code loads is likewise a file that ships (below).
#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypto/algcatalogue.h"
#include "runtime/catalogue.h"
#include "runtime/strings.h"
#include "widgets/WaitProcessDialog.h"

namespace {

// Numbers of the shape of a text id that stand for something else.
const struct {
    uint32_t value;
    const char* what;
} kNotTextIds[] = {
    {0x20006, "the registry store's write access mask"},
    {0x20019, "the registry store's read access mask"},
    {0x2001F, "the registry store's read-write access mask"},
    {0xF003F, "the registry store's full access mask"},
    {0xFFFFF, "the last byte count shown in kilobytes"},
    {0x10FFFF, "the last Unicode code point"},
    {86400, "the seconds of a day"},
    {146097, "the days of four hundred years"},
    {584817, "the day number of the calendar's origin"},
    {100000, "a round count: key derivation rounds, a transfer's item limit"},
    {200000, "a token's wait, in milliseconds"},
    {300000, "a wait of five minutes, in milliseconds"},
    {600000, "a prompt's time-out of ten minutes, in milliseconds"},
    {999999, "the last byte count shown in bytes"},
    {1000000, "a second in microseconds, a millisecond in nanoseconds"},
    {1193046, "the longest certificate revocation list refresh, in hours"},
};

bool IsExcluded(uint32_t value) {
    for (const auto& entry : kNotTextIds)
        if (entry.value == value)
            return true;
    return false;
}

// The source text without comments and without the contents of string and
// character literals (their quotes stay, so line numbers and token borders
// keep their places).
std::string CodeOnly(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : 0;
        if (c == '/' && next == '/') {
            while (i < text.size() && text[i] != '\n')
                ++i;
        } else if (c == '/' && next == '*') {
            i += 2;
            while (i < text.size() &&
                   !(text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/')) {
                if (text[i] == '\n')
                    out += '\n';
                ++i;
            }
            i += 2;
            out += ' ';
        } else if (c == '"' ||
                   (c == '\'' && !(i > 0 && isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
            // (a quote after a hex digit is a digit separator, not a literal)
            out += c;
            ++i;
            while (i < text.size() && text[i] != c && text[i] != '\n') {
                if (text[i] == '\\')
                    ++i;
                ++i;
            }
            out += c;
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// Where a number was found: "folder/file.cpp:line".
using Places = std::map<uint32_t, std::vector<std::string>>;

// The folders of the libraries: those whose CMakeLists.txt makes one.
std::vector<QString> LibraryFolders(const QString& root) {
    std::vector<QString> folders;
    QDirIterator it(root, {QStringLiteral("CMakeLists.txt")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (relative.startsWith(QStringLiteral("build")) ||
            relative.startsWith(QStringLiteral("tests/")) || !relative.contains(QLatin1Char('/')))
            continue;
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains("vyn_add_library("))
            folders.push_back(QFileInfo(path).absolutePath());
    }
    return folders;
}

Places TextIdsNamedInSources(const QString& root, size_t* files) {
    static const QRegularExpression number(
        QStringLiteral("(?<![\\w.])(0[xX][0-9A-Fa-f]{5,6}|[1-9][0-9]{4,6})[uUlL]*(?![\\w.])"));
    Places places;
    std::set<QString> seen;
    for (const QString& folder : LibraryFolders(root)) {
        QDirIterator it(folder, {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!seen.insert(path).second)
                continue;
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            ++*files;
            const QString code = QString::fromStdString(CodeOnly(file.readAll().toStdString()));
            const QString relative = QDir(root).relativeFilePath(path);
            auto match = number.globalMatch(code);
            while (match.hasNext()) {
                const auto m = match.next();
                bool ok = false;
                const uint32_t value = m.captured(1).toUInt(&ok, 0);
                const uint32_t set = value >> 16;
                if (!ok || set < 1 || set > 31 || (value & 0xFFFF) == 0 || IsExcluded(value))
                    continue;
                const int line = code.leftRef(m.capturedStart(1)).count(QLatin1Char('\n')) + 1;
                places[value].push_back(relative.toStdString() + ":" + std::to_string(line));
            }
        }
    }
    return places;
}

std::wstring Text(uint32_t id) {
    WCHAR* text = LoadCatalogString(id);
    std::wstring copy = text;
    FreeCatalogString(text);
    return copy;
}

bool HasText(uint32_t id) {
    return Text(id) != L"[RESID" + std::to_wstring(id) + L"]";
}

std::string Hex(uint32_t id) {
    char text[16];
    snprintf(text, sizeof text, "0x%X", id);
    return text;
}

class ShippedTexts : public ::testing::Test {
protected:
    void SetUp() override {
        QString path = QStringLiteral(VYN_TEST_CATALOGUE);
        if (!QFile::exists(path))
            GTEST_SKIP() << "the shipped catalogue was not built: " << path.toStdString();
        ASSERT_EQ(CatalogOpen(L"/nonexistent", path.toStdWString().c_str(), GetErrorMessageTable(),
                              nullptr),
                  S_OK);
    }
    void TearDown() override { CatalogClose(); }
};

TEST_F(ShippedTexts, EveryIdTheSourcesNameHasItsText) {
    size_t files = 0;
    const Places places = TextIdsNamedInSources(QStringLiteral(VYN_SOURCE_DIR), &files);
    // The walk sees the libraries' sources and the ids they name.
    EXPECT_GT(files, 300u);
    EXPECT_GT(places.size(), 500u);
    EXPECT_EQ(places.count(kMsgPleaseWait), 1u);
    EXPECT_EQ(places.count(kMsgUnitBytes), 1u);
    for (const auto& [id, where] : places) {
        std::string list;
        for (const std::string& place : where)
            list += " " + place;
        EXPECT_TRUE(HasText(id)) << "text " << Hex(id) << " (" << id << ") is not in the catalogue;"
                                 << " named at" << list;
    }
}

TEST_F(ShippedTexts, EveryStatusInTheErrorTableHasItsMessage) {
    size_t rows = 0;
    for (const ErrorMessageEntry* row = GetErrorMessageTable(); row->messageId != 0; ++row) {
        ++rows;
        EXPECT_TRUE(HasText(row->messageId))
            << "status " << Hex(row->code) << ": text " << Hex(row->messageId) << " ("
            << row->messageId << ") is not in the catalogue";
    }
    EXPECT_GT(rows, 0u);
}

// The statuses a user meets opening and extracting from a damaged container
// (a byte of the file's tables, of a file's data or of its seals changed, the
// file cut short) and opening a file of another kind as a container (no
// compound file, a compound file without control file) are described in
// words, never as the unknown error of a code.
TEST_F(ShippedTexts, TheStatusesOfADamagedContainerOrOfAFileOfAnotherKindAreSaidInWords) {
    for (uint32_t code :
         {0x80030109u, 0x807B1238u, 0x80030002u, 0x8003001Bu, 0x800300FBu, 0x807B1250u}) {
        WCHAR* text = FormatErrorMessage(code, L"Unknown error (0x%08X).");
        const std::wstring said = text != nullptr ? text : L"";
        FreeErrorMessage(text);
        EXPECT_EQ(said.find(L"0x"), std::wstring::npos) << Hex(code);
        EXPECT_EQ(said.find(L"[RESID"), std::wstring::npos) << Hex(code);
        EXPECT_GT(said.size(), 20u) << Hex(code);
    }
}

TEST_F(ShippedTexts, EveryAlgorithmAndHashHasItsName) {
    // Past the named ids every id shares the unknown algorithm's name.
    for (uint32_t id = 0; id <= 300; ++id) {
        CountedString text = nullptr;
        ASSERT_EQ(GetAlgorithmDisplayName(id, &text), S_OK);
        const std::wstring name = text;
        CountedStringFree(text);
        EXPECT_EQ(name.rfind(L"[RESID", 0), std::wstring::npos) << "algorithm " << id;
        EXPECT_FALSE(name.empty()) << "algorithm " << id;
    }
    for (uint32_t index = 0; index <= 5; ++index) {
        CountedString text = nullptr;
        ASSERT_EQ(GetHashDisplayName(index, &text), S_OK);
        const std::wstring name = text;
        CountedStringFree(text);
        EXPECT_EQ(name.rfind(L"[RESID", 0), std::wstring::npos) << "hash " << index;
    }
}

// ===================================================================
// Resource ids
// ===================================================================

// Every resource the code loads by id is a file that ships under resources/,
// found the same way: the ids are taken from the libraries' sources, so that
// an id whose file is missing (an icon that would not show) fails here:
// - every constant named kRes... (the convention for resource ids);
// - the first argument of every call of a function that loads a resource by
//   id (a number, or a constant defined with a number anywhere in the
//   sources); ids handed through a table or a member are not followed.

// The functions that take a resource id as their first argument.
const char* const kIdLoaders[] = {
    "LoadIconFromResource",
    "SetButtonIconById",
    "SetLabelIconById",
    "SetWidgetIconBackground",
    "SetLabelImageById",
    "SetChildLabelImageById",
    "SetLabelOverlayById",
    "SetChildLabelOverlayById",
    "SetChildButtonImageById",
    "SetChildActionImageById",
    "SetBackgroundImage",
    "SetChildBackgroundImage",
    "SetBackgroundTile",
    "PaintCornerImage",
    "LoadResourceData",
    "GetResourcePath",
    "LoadUiById",
    "LoadUiIntoLayoutById",
    "LoadWizardPagesById",
    "LoadMainWindowUiById",
    "LoadStyleSheetById",
};

// Resource ids whose file is not shipped, with the reason.
const struct {
    int first, last;
    const char* why;
} kNotShipped[] = {
    {0x03, 0x0D, "translations of Qt's own texts: taken from the system's Qt translations"},
};

bool NotShipped(int id) {
    for (const auto& range : kNotShipped)
        if (id >= range.first && id <= range.last)
            return true;
    return false;
}

using ResourcePlaces = std::map<int, std::vector<std::string>>;

ResourcePlaces ResourceIdsLoadedInSources(const QString& root, size_t* files) {
    static const QString kValue = QStringLiteral("(0[xX][0-9A-Fa-f]+|[0-9]+)");
    static const QRegularExpression definition(QStringLiteral("\\b(k\\w+)\\s*=\\s*") + kValue +
                                               QStringLiteral("[uU]?\\s*[,;}]"));
    static const QRegularExpression idArgument(
        QStringLiteral("(?<![\\w.])(") +
        QStringList([] {
            QStringList names;
            for (const char* name : kIdLoaders)
                names << QLatin1String(name);
            return names;
        }())
            .join(QLatin1Char('|')) +
        QStringLiteral(")\\s*\\(\\s*(?:static_cast<int>\\(\\s*)?(\\w+)") +
        QStringLiteral("|\\bSetApplicationIconById\\s*\\([^,()]*,\\s*(\\w+)") +
        QStringLiteral("|\\b\\w*[sS]trip\\w*\\s*\\.\\s*Load\\s*\\(\\s*(\\w+)"));
    struct Found {
        QString relative;
        QString code;
    };
    std::vector<Found> sources;
    std::set<QString> seen;
    for (const QString& folder : LibraryFolders(root)) {
        QDirIterator it(folder, {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            if (!seen.insert(path).second || !file.open(QIODevice::ReadOnly))
                continue;
            sources.push_back({QDir(root).relativeFilePath(path),
                               QString::fromStdString(CodeOnly(file.readAll().toStdString()))});
        }
    }
    *files = sources.size();
    // The values of the named constants, and every kRes... constant as loaded.
    std::map<QString, std::set<int>> constants;
    ResourcePlaces places;
    auto place = [](const Found& source, int offset) {
        return source.relative.toStdString() + ":" +
               std::to_string(source.code.leftRef(offset).count(QLatin1Char('\n')) + 1);
    };
    for (const Found& source : sources) {
        auto match = definition.globalMatch(source.code);
        while (match.hasNext()) {
            const auto m = match.next();
            bool ok = false;
            const int value = m.captured(2).toInt(&ok, 0);
            if (!ok)
                continue;
            constants[m.captured(1)].insert(value);
            if (m.captured(1).startsWith(QLatin1String("kRes")))
                places[value].push_back(place(source, m.capturedStart(1)));
        }
    }
    for (const Found& source : sources) {
        auto match = idArgument.globalMatch(source.code);
        while (match.hasNext()) {
            const auto m = match.next();
            int group = 2;
            while (group <= 4 && m.captured(group).isEmpty())
                ++group;
            const QString argument = m.captured(group);
            bool ok = false;
            const int literal = argument.toInt(&ok, 0);
            if (ok) {
                places[literal].push_back(place(source, m.capturedStart(group)));
                continue;
            }
            const auto named = constants.find(argument);
            if (named == constants.end())
                continue; // a variable, a member or a parameter
            for (int value : named->second)
                places[value].push_back(place(source, m.capturedStart(group)));
        }
    }
    return places;
}

TEST(ShippedResources, EveryResourceIdTheSourcesLoadIsAShippedFile) {
    const QString root = QStringLiteral(VYN_SOURCE_DIR);
    const QString catalogue = QStringLiteral(VYN_TEST_CATALOGUE);
    if (!QFile::exists(catalogue))
        GTEST_SKIP() << "the shipped catalogue was not built: " << catalogue.toStdString();
    const std::wstring resources = (root + QStringLiteral("/resources")).toStdWString();
    ASSERT_EQ(CatalogOpen(resources.c_str(), catalogue.toStdWString().c_str(),
                          GetErrorMessageTable(), nullptr),
              S_OK);
    size_t files = 0;
    const ResourcePlaces places = ResourceIdsLoadedInSources(root, &files);
    // The walk sees the sources, the constants and the calls.
    EXPECT_GT(files, 300u);
    EXPECT_GT(places.size(), 60u);
    for (int id : {0x0E, 0x2C, 0x63, 0x6E, 0x96, 0xA5, 0xA6, 0xAD, 0xBA, 0xBC})
        EXPECT_EQ(places.count(id), 1u) << "id " << Hex(static_cast<uint32_t>(id));
    for (const auto& [id, where] : places) {
        if (NotShipped(id))
            continue;
        std::string list;
        for (const std::string& at : where)
            list += " " + at;
        WCHAR* path = nullptr;
        const HRESULT hr = GetResourcePath(id, &path);
        EXPECT_EQ(hr, S_OK) << "resource " << Hex(static_cast<uint32_t>(id))
                            << " is not in the resource table; loaded at" << list;
        if (FAILED(hr))
            continue;
        const QString file = QString::fromWCharArray(path);
        free(path);
        EXPECT_TRUE(QFileInfo(file).isFile())
            << "resource " << Hex(static_cast<uint32_t>(id)) << " (" << file.toStdString()
            << ") does not ship; loaded at" << list;
    }
    CatalogClose();
}

} // namespace
