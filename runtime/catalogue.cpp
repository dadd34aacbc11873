/*
 * Serves the program's localized texts from a POSIX message catalogue, maps status codes to
 * catalogue messages, resolves resource ids to files under a resource folder, and offers a
 * growable wide-text buffer plus formatters for sizes, times, hex dumps and host details.
 * CatalogOpen fills the single shared catalogue state (handle, resource folder, catalogue folder,
 * error tables). Every text loader, error formatter and resource function reads that state, so
 * CatalogOpen has to come first; until then texts come out as [RESIDn] and resource paths fail.
 * Loaders return heap texts, or a shared static text when allocation fails, so results must go
 * back through the matching Free function. No lock guards the shared state or the static buffers
 * some formatters return.
 */
#include "runtime/catalogue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <nl_types.h>
#include <unistd.h>

#include <QtCore/QString>

#include "runtime/checks.h"
#include "runtime/files.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"

namespace {

// The text every wide text function hands back when it cannot allocate its own. It is static, so
// FreeCatalogString and the other Free functions compare against it and skip it; it must never
// reach free directly.
WCHAR g_mallocError[] = L"MALLOCERROR";
// The narrow counterpart, skipped by FreeCatalogStringA.
char g_mallocErrorA[] = "MALLOCERROR";

// The marker a catalogue text may carry in place of the product name; kMarkerNameLength is its
// character count without the terminator.
const WCHAR kMarkerName[] = L"#PRODUCTNAME#";
constexpr uint32_t kMarkerNameLength = 13;

// The value catopen returns on failure, used here as the closed state, so one comparison covers
// both never opened and failed to open.
const nl_catd kClosed = reinterpret_cast<nl_catd>(-1);

// The one process-wide catalogue: CatalogOpen fills it, every text and resource function below
// reads it, and no lock guards it.
struct CatalogueState {
    nl_catd handle = kClosed;
    // Owned copy; CatalogOpen replaces it on every call, even when the catalogue is already open.
    WCHAR* resourceDir = nullptr;
    WCHAR* folder = nullptr; // of the open catalogue file
    // Borrowed error tables, only stored here, so they must outlive their use; CatalogClose does
    // not reset them.
    const ErrorMessageEntry* table = nullptr;
    const ErrorMessageEntry* secondTable = nullptr;
    WCHAR* productName = nullptr; // null: the marker text itself
    // Starts at the marker's own length so that, with no name set, the marker is replaced by
    // itself.
    uint32_t productNameLength = kMarkerNameLength;
};
CatalogueState g_catalogue;

// The raw UTF-8 text of id, or null.
const char* CatalogueText(uint32_t id) {
    // Without an open catalogue no id has text, so every loader falls back to its [RESIDn] form.
    if (g_catalogue.handle == kClosed)
        return nullptr;
    // catgets returns the default when the text is missing; a unique address
    // tells the two apart.
    static char missing[1];
    // An id packs the catgets set in its high 16 bits and the message number in the low 16:
    // 0x100005 is set 16, message 5.
    const char* text = catgets(g_catalogue.handle, static_cast<int>(id >> 16),
                               static_cast<int>(id & 0xFFFF), missing);
    return text == missing ? nullptr : text;
}

// ---- The error-message table ----
//
// Rows are listed as runs of consecutive codes with consecutive message
// numbers in one set; the table is expanded from them once.
struct ErrorRun {
    // Inclusive code range and the message number of its first code; code first + k gets message
    // firstMessage + k in set.
    uint32_t first, last, set, firstMessage;
};

// Lookups scan the expanded rows in order and take the first row whose code matches, so a code
// listed twice resolves to its earlier row.
const ErrorRun kErrorRuns[] = {
    {0x00000000, 0x00000001, 1, 1},
    {0x80000006, 0x80000006, 1, 3},
    {0x8000000A, 0x8000000A, 1, 4},
    {0x80004001, 0x80004003, 1, 5},
    {0x80004005, 0x80004005, 1, 8},
    {0x8000FFFF, 0x8000FFFF, 1, 9},
    {0x80030002, 0x80030002, 1, 10},
    {0x80030005, 0x80030006, 1, 11},
    {0x800401F3, 0x800401F3, 1, 13},
    {0x80610001, 0x80610005, 1, 14},
    {0x8061FFFE, 0x8061FFFF, 1, 19},
    {0x80070002, 0x80070003, 1, 21},
    {0x80070005, 0x80070005, 1, 23},
    {0x8007000D, 0x8007000E, 1, 24},
    {0x80070011, 0x80070012, 1, 26},
    {0x80070015, 0x80070015, 1, 28},
    {0x8007001D, 0x8007001E, 1, 29},
    {0x80070020, 0x80070020, 1, 31},
    {0x80070025, 0x80070026, 1, 32},
    {0x80070057, 0x80070057, 1, 34},
    {0x80070050, 0x80070050, 1, 35},
    {0x80070070, 0x80070070, 1, 36},
    {0x80070078, 0x80070078, 1, 37},
    {0x8007007A, 0x8007007B, 1, 38},
    {0x80070091, 0x80070091, 1, 40},
    {0x800700A1, 0x800700A1, 1, 41},
    {0x800700AA, 0x800700AA, 1, 42},
    {0x800700B7, 0x800700B7, 1, 43},
    {0x800700CB, 0x800700CB, 1, 44},
    {0x800700EA, 0x800700EA, 1, 45},
    {0x80070103, 0x80070103, 1, 46},
    {0x80070459, 0x80070459, 1, 47},
    {0x80070490, 0x80070490, 1, 48},
    {0x800704C7, 0x800704C7, 1, 49},
    {0x800704DF, 0x800704DF, 1, 50},
    {0x8007052B, 0x8007052B, 1, 51},
    {0x80070534, 0x80070534, 1, 52},
    {0x8007054F, 0x8007054F, 1, 53},
    {0x800705B4, 0x800705B4, 1, 54},
    {0x80790001, 0x80790003, 1, 55},
    {0x80790005, 0x8079000A, 1, 58},
    {0x80790010, 0x80790013, 1, 64},
    {0x80790020, 0x80790021, 1, 68},
    {0x80790030, 0x80790032, 1, 70},
    {0x80790040, 0x80790041, 1, 73},
    {0x80790050, 0x80790051, 1, 75},
    {0x80790054, 0x80790054, 1, 77},
    {0x80790060, 0x80790060, 1, 78},
    {0x80790062, 0x8079006A, 1, 79},
    {0x80790070, 0x80790071, 1, 88},
    {0x80790082, 0x80790082, 1, 90},
    {0x80790090, 0x80790091, 1, 91},
    {0x807900A0, 0x807900A4, 1, 93},
    {0x807900B0, 0x807900B1, 1, 98},
    {0x807900B3, 0x807900B8, 1, 100},
    {0x807900C0, 0x807900C1, 1, 106},
    {0x807900D0, 0x807900D1, 1, 108},
    {0x807900E0, 0x807900E2, 1, 110},
    {0x807900F0, 0x807900F2, 1, 113},
    {0x80790100, 0x80790105, 1, 116},
    {0x80790110, 0x80790110, 1, 122},
    {0x80790112, 0x80790115, 1, 123},
    {0x80790120, 0x80790121, 1, 127},
    {0x80790130, 0x80790130, 1, 129},
    {0x80790150, 0x80790150, 1, 130},
    {0x80790160, 0x80790160, 1, 131},
    {0x80790170, 0x80790170, 1, 132},
    {0x80790180, 0x80790180, 1, 133},
    {0x80790190, 0x80790191, 1, 134},
    {0x807901A0, 0x807901A1, 1, 136},
    {0x807A0002, 0x807A0002, 1, 138},
    {0x807A0004, 0x807A0006, 1, 139},
    {0x007A0007, 0x007A0007, 1, 142},
    {0x807A0008, 0x807A0008, 1, 143},
    {0x007A0009, 0x007A0009, 1, 144},
    {0x807A0010, 0x807A0010, 1, 145},
    {0x007A0020, 0x007A0020, 1, 146},
    {0x807A0021, 0x807A002D, 1, 147},
    {0x807A0040, 0x807A0044, 1, 160},
    {0x007A0045, 0x007A0049, 1, 165},
    {0x807A004A, 0x807A004A, 1, 170},
    {0x007A004B, 0x007A004C, 1, 171},
    {0x807A0050, 0x807A0052, 1, 173},
    {0x807A0054, 0x807A005C, 1, 177},
    {0x807A0060, 0x807A0062, 1, 186},
    {0x807A0070, 0x807A0078, 1, 189},
    {0x807A0082, 0x807A008B, 1, 198},
    {0x807A008D, 0x807A008E, 1, 208},
    {0x807A0090, 0x807A0091, 1, 210},
    {0x807A0100, 0x807A0108, 1, 212},
    {0x807A0151, 0x807A0159, 1, 221},
    {0x807A0200, 0x807A0207, 1, 230},
    {0x807A0209, 0x807A0214, 1, 238},
    {0x807A0216, 0x807A0218, 1, 250},
    {0x807A0250, 0x807A0269, 1, 253},
    {0x807A0270, 0x807A0277, 1, 279},
    {0x807A0279, 0x807A0279, 1, 287},
    {0x807A027B, 0x807A0281, 1, 288},
    {0x807A0284, 0x807A0289, 1, 295},
    {0x807A0290, 0x807A0290, 1, 301},
    {0x807A0300, 0x807A0302, 1, 302},
    {0x007A0303, 0x007A0303, 1, 305},
    {0x807A0304, 0x807A0306, 1, 306},
    {0x007A0307, 0x007A0307, 1, 309},
    {0x807A0308, 0x807A0310, 1, 310},
    {0x807A0350, 0x807A0356, 1, 319},
    {0x807A0360, 0x807A0361, 1, 326},
    {0x807A0400, 0x807A040C, 1, 328},
    {0x807A0500, 0x807A0505, 1, 341},
    {0x807A0550, 0x807A0550, 1, 347},
    {0x807A0651, 0x807A0659, 1, 348},
    {0x807A0660, 0x807A0664, 1, 357},
    {0x807B0001, 0x807B000B, 1, 362},
    {0x80600020, 0x8060002B, 1, 373},
    {0x80620021, 0x80620022, 1, 385},
    // HTTP statuses are inserted here (messages 387 to 419).
    {0x80770400, 0x80770409, 1, 420},
    {0x80770410, 0x80770417, 1, 430},
    {0x80770423, 0x80770423, 1, 438},
    {0x80770500, 0x80770509, 1, 439},
    {0x80770510, 0x80770510, 1, 449},
    // The storage objects' damaged-file status (a compound file whose own
    // tables do not hold together), which the user meets when a container
    // file is damaged.
    {0x80030109, 0x80030109, 1, 450},
    // Its statuses of a file cut short and of a file that is no compound file,
    // which the user meets opening such a file as a container.
    {0x8003001B, 0x8003001B, 1, 451},
    {0x800300FB, 0x800300FB, 1, 452},
    // Container-format codes.
    {0x807B1002, 0x807B1002, 16, 1},
    {0x807B1028, 0x807B1028, 16, 2},
    {0x807B1049, 0x807B1049, 16, 3},
    {0x807B1063, 0x807B1063, 16, 4},
    {0x807B1067, 0x807B1068, 16, 5},
    {0x807B1070, 0x807B1070, 16, 7},
    {0x807B1082, 0x807B1082, 16, 8},
    {0x807B1086, 0x807B1086, 16, 9},
    {0x807B1093, 0x807B1094, 16, 10},
    {0x807B1114, 0x807B1114, 16, 12},
    {0x807B1116, 0x807B1117, 16, 13},
    {0x807B1121, 0x807B1121, 16, 15},
    {0x807B1128, 0x807B1129, 16, 16},
    {0x807B1130, 0x807B1133, 16, 18},
    {0x807B1137, 0x807B1137, 16, 22},
    {0x807B1144, 0x807B1146, 16, 23},
    {0x807B1149, 0x807B1149, 16, 26},
    {0x807B1151, 0x807B1151, 16, 27},
    {0x807B1162, 0x807B1165, 16, 28},
    {0x807B1174, 0x807B1174, 16, 32},
    {0x807B1177, 0x807B1177, 16, 33},
    {0x807B1182, 0x807B1182, 16, 34},
    {0x807B1188, 0x807B1188, 16, 35},
    {0x807B1193, 0x807B1194, 16, 36},
    {0x807B1196, 0x807B1197, 16, 38},
    {0x807B1200, 0x807B1207, 16, 40},
    {0x807B1211, 0x807B1211, 16, 48},
    {0x807B1216, 0x807B1216, 16, 49},
    {0x807B1224, 0x807B122C, 16, 50},
    {0x807B1238, 0x807B1238, 16, 59},
    {0x807B1240, 0x807B1241, 16, 60},
    {0x807B1246, 0x807B1248, 16, 62},
    // A compound file without control file: not a container.
    {0x807B1250, 0x807B1250, 16, 65},
};

// Capacity of the expanded table; add drops any row past it, and the extra slot holds the
// terminator.
constexpr size_t kErrorTableRows = 516;
ErrorMessageEntry g_errorTable[kErrorTableRows + 1];

void BuildErrorTable() {
    size_t row = 0;
    // Each row stores the catalogue id in the packed form CatalogueText reads: set 1, message 5
    // becomes 0x10005.
    auto add = [&row](uint32_t code, uint32_t set, uint32_t message) {
        if (row < kErrorTableRows)
            g_errorTable[row++] = {code, (set << 16) | message};
    };
    for (const ErrorRun& run : kErrorRuns) {
        if (run.first == 0x80770400) {
            // Each HTTP status as its success and failure form; 306 only fails.
            static const uint32_t kHttp[] = {0x100, 0x101, 0x200, 0x201, 0x202, 0x203,
                                             0x204, 0x205, 0x206, 0x300, 0x301, 0x302,
                                             0x303, 0x304, 0x305, 0x306, 0x307};
            // Seventeen statuses, sixteen with two forms and one with a single form, take 33
            // messages, 387 through 419, so the run that follows them starts at 420.
            uint32_t message = 387;
            for (uint32_t status : kHttp) {
                // Status 0x100 gives 0x00770100 with message 387 and 0x80770100 with 388; for
                // 0x306 only 0x80770306 is added.
                if (status != 0x306)
                    add(0x00770000 | status, 1, message++);
                add(0x80770000 | status, 1, message++);
            }
        }
        // Inclusive walk: {0x80004001, 0x80004003, 1, 5} yields three rows with messages 5, 6 and
        // 7 of set 1.
        for (uint32_t code = run.first, message = run.firstMessage; code <= run.last;
             ++code, ++message)
            add(code, run.set, message);
    }
    // Lookups stop at messageId 0 rather than code 0, because code 0 is a real first row (its id,
    // set 1 message 1, is 0x10001).
    g_errorTable[row] = {0, 0};
}

// ---- The resource table ----
//
// Groups of consecutive ids whose paths share a prefix and an extension.
struct ResourceGroup {
    // First id of the group; ids firstId through firstId + count - 1 map to the names in order.
    int firstId;
    const WCHAR* prefix;
    const WCHAR* extension;
    const WCHAR* const* names;
    int count;
};

// A single empty name, so a one-id group's prefix is its whole relative path.
const WCHAR* const kOne[] = {L""};

const WCHAR* const kQtTranslations[] = {L"ar", L"de", L"es", L"fr", L"it",   L"ja",
                                        L"ko", L"nl", L"pt", L"ru", L"zh_CN"};
const WCHAR* const kMainIcons[] = {L"Keys",
                                   L"PwdAccessProperties",
                                   L"RSAAccessProperties",
                                   L"MainMenuIcon",
                                   L"Container",
                                   L"PwdWallet",
                                   L"Options",
                                   L"Help",
                                   L"VideoIcon",
                                   L"DropDown",
                                   L"OpenContainer",
                                   L"CreateContainer",
                                   L"CreateEmail",
                                   L"DropZoneContainer",
                                   L"DropZoneVynmail",
                                   L"ContainerAddFile",
                                   L"ContainerAddFolder",
                                   L"ContainerNewFolder",
                                   L"ContainerExtractFiles",
                                   L"ContainerProperties",
                                   L"ContainerManageAccesses",
                                   L"ContainerListView",
                                   L"ContainerTableView",
                                   L"ContainerWatermark",
                                   L"ContainerShare",
                                   L"NavigationPrevious",
                                   L"NavigationNext",
                                   L"NavigationParent",
                                   L"NavigationSearch",
                                   L"NavigationCancelSearch",
                                   L"NavigationAddButton"};
const WCHAR* const kFlags[] = {L"ara", L"deu", L"enu", L"esn",    L"fra", L"ita", L"jap",
                               L"kor", L"nld", L"ptb", L"ptb-BR", L"rus", L"zhc"};
const WCHAR* const kMailIcons[] = {L"MailSend",     L"MailExport",  L"MailReply",
                                   L"MailReplyAll", L"MailForward", L"MailMenuMore",
                                   L"AddAttach",    L"MailClose",   L"Locked"};
const WCHAR* const kOpenHeaders[] = {L"OpenHeader", L"OpenHeader_125", L"OpenHeader_150",
                                     L"OpenHeader_200"};
const WCHAR* const kHeaders[] = {L"Header",         L"Header_125",    L"Header_150",
                                 L"Header_200",     L"HeaderHorz",    L"HeaderHorz_125",
                                 L"HeaderHorz_150", L"HeaderHorz_200"};
const WCHAR* const kWatermarks[] = {L"Watermark", L"WatermarkDegraded"};
const WCHAR* const kHeadersHigh[] = {L"Header", L"Header_200", L"HeaderHorz", L"HeaderHorz_200"};
const WCHAR* const kAccessForms[] = {L"AccessesDialog", L"AccessesCtrl"};
const WCHAR* const kOptionForms[] = {L"OptionsDialog",      L"OptionsTabPersonalAccess",
                                     L"OptionsTabAdvanced", L"PropertiesDialog",
                                     L"PropertiesPage",     L"ProgressBar"};
const WCHAR* const kMainForms[] = {L"MainWindow",
                                   L"DefaultViewWidget",
                                   L"SettingsMenuWidget",
                                   L"HelpMenuWidget",
                                   L"MenuContainerWidget",
                                   L"TabAccessWidget",
                                   L"TabDisplayWidget",
                                   L"TabFilesWidget",
                                   L"ContainerTabsWidget",
                                   L"ContainerActionsWidget",
                                   L"HowToSendContainerWidget"};
const WCHAR* const kStyleSheets[] = {L"MainWindow",
                                     L"MenuWidget",
                                     L"DefaultViewWidget",
                                     L"ContainerTabsWidget",
                                     L"ContainerActionsWidget",
                                     L"HowToSendContainerWidget",
                                     L"WaitProcessDialog"};
const WCHAR* const kDialogForms1[] = {L"AccessesDialog", L"About2Dlg",         L"AddAccessDialog",
                                      L"AfPropPage",     L"AfPropSheet",       L"CertDetailsPg",
                                      L"CertGeneralPg",  L"CertPropertiesDlg", L"FilterCertDlg"};
const WCHAR* const kDialogForms2[] = {
    L"MandatoryWrnDlg", L"OpenWnd",       L"PanelAccessList", L"PanelCertificate", L"PanelLdap",
    L"PanelPA",         L"PanelPassword", L"PfxPwdDialog",    L"ReplacePwdDlg",    L"SimpleWait",
    L"WPgConclusion",   L"WPgIntro",      L"WPgGenPaf",       L"WPgKeyFile",       L"WPgKeyType",
    L"WPgReplacePwd",   L"WPgTokenP11",   L"WPgOtaEnterPwd",  L"WPgSosEnterPwd",   L"WPgSosNewPwd",
    L"WPgSosSelectMode"};
const WCHAR* const kDialogForms3[] = {L"ToolTipWidget",
                                      L"WaitProcessDialog",
                                      L"LicensesDialog",
                                      L"SimpleAuthenticationDialog",
                                      L"NTLMAuthenticationDialog",
                                      L"EmptyView"};
const WCHAR* const kEditIcons[] = {
    L"TextEditInsertImg", L"TextEditBold",       L"TextEditItalics",     L"TextEditUnderline",
    L"TextEditAlignLeft", L"TextEditAlignRight", L"TextEditAlignCenter", L"TextEditAlignJustify"};
const WCHAR* const kImages[] = {L"AddAccess",
                                L"AccessFile16",
                                L"AccessFile32",
                                L"CerErr",
                                L"Certificate",
                                L"CerWrn",
                                L"ExtensionDetails",
                                L"IndAccessProperties",
                                L"Keys",
                                L"LDAPServer",
                                L"NewPwd",
                                L"OpenHeader",
                                L"PropertyDetails",
                                L"PwdAccessProperties",
                                L"RSAAccessProperties",
                                L"CertificateDetails",
                                L"SosAccessOta",
                                L"SosAccess16",
                                L"SosAccess24",
                                L"SosAccess32",
                                L"WizSosRedBullet",
                                L"WPgIntroBackground",
                                L"AccessFileOpen",
                                L"OpenZoneToolbar",
                                L"KCImageList16",
                                L"ImageList24"};

// Element count of a name list, so a group's count cannot drift from its list.
template <size_t N> constexpr int Count(const WCHAR* const (&)[N]) {
    return static_cast<int>(N);
}

// Groups are searched in order and the first one containing the id wins; an id in no group has no
// resource.
const ResourceGroup kResourceGroups[] = {
    {0x01, L"icons/vyn.ico", L"", kOne, 1},
    {0x02, L"icons/vyn.ico", L"", kOne, 1},
    {0x03, L"ui/qt_", L".qm", kQtTranslations, Count(kQtTranslations)},
    {0x0E, L"icons/vyn.ico", L"", kOne, 1},
    {0x0F, L"icons/Vyn_", L".ico", kMainIcons, Count(kMainIcons)},
    {0x2E, L"icons/flag_", L".ico", kFlags, Count(kFlags)},
    {0x3B, L"icons/Vyn_", L".ico", kMailIcons, Count(kMailIcons)},
    {0x44, L"images/Vyn_", L".bmp", kOpenHeaders, Count(kOpenHeaders)},
    {0x48, L"images/Vyn_Icon.png", L"", kOne, 1},
    {0x49, L"images/Vyn_", L".jpg", kHeaders, Count(kHeaders)},
    {0x51, L"images/Vyn_", L".png", kWatermarks, Count(kWatermarks)},
    {0x53, L"images/Vyn_", L".jpg", kHeadersHigh, Count(kHeadersHigh)},
    {0x57, L"ui/Vyn_", L".ui", kAccessForms, Count(kAccessForms)},
    {0x5B, L"ui/Vyn_", L".ui", kOptionForms, Count(kOptionForms)},
    {0x63, L"ui/Vyn_", L".ui", kMainForms, Count(kMainForms)},
    {0x6E, L"ui/Vyn_", L".css", kStyleSheets, Count(kStyleSheets)},
    {0x75, L"ui/", L".ui", kDialogForms1, Count(kDialogForms1)},
    {0x7F, L"ui/", L".ui", kDialogForms2, Count(kDialogForms2)},
    {0x96, L"ui/", L".ui", kDialogForms3, Count(kDialogForms3)},
    {0x9C, L"icons/Vyn_", L".ico", kEditIcons, Count(kEditIcons)},
    {0xA4, L"images/", L".png", kImages, Count(kImages)},
};

// Builds prefix + name + extension into a heap text for the caller. Id 0x10 falls in the group
// starting at 0x0F at index 1 and gives icons/Vyn_PwdAccessProperties.ico.
HRESULT ResourceRelativePath(int id, WCHAR** path) {
    for (const ResourceGroup& group : kResourceGroups) {
        if (id >= group.firstId && id < group.firstId + group.count)
            return FormatAlloc(path, L"%ls%ls%ls", group.prefix, group.names[id - group.firstId],
                               group.extension);
    }
    return E_NOTFOUND;
}

} // namespace

// The table is built on the first request, once even if several threads ask at the same time, and
// is only read afterwards.
const ErrorMessageEntry* GetErrorMessageTable() {
    static std::once_flag once;
    std::call_once(once, BuildErrorTable);
    return g_errorTable;
}

// ===================================================================
// Catalogue life
// ===================================================================

HRESULT CatalogOpen(const WCHAR* resourceDir, const WCHAR* cataloguePath,
                    const ErrorMessageEntry* table, const ErrorMessageEntry* secondTable) {
    VQ_RUNTIME_CHECK(cataloguePath != nullptr);
    WCHAR* directory = nullptr;
    if (resourceDir != nullptr) {
        HRESULT hr = WideStrDup(resourceDir, &directory);
        if (FAILED(hr))
            return hr;
    }
    // The old resource folder is released and replaced before the open check, so it changes even
    // when the call ends in S_FALSE. A null resourceDir leaves no folder, and GetResourcePath then
    // answers E_NOT_INITIALIZED.
    free(g_catalogue.resourceDir);
    g_catalogue.resourceDir = directory;
    // Already open: the catalogue, its tables and its folder stay as they are, and S_FALSE tells
    // the caller so; CatalogOpenSimple turns that into S_OK.
    if (g_catalogue.handle != kClosed)
        return S_FALSE;
    if (cataloguePath == nullptr)
        return E_INVALIDARG;
    char* native = nullptr;
    // catopen takes a path in the locale's narrow encoding.
    HRESULT hr = WideToLocale(cataloguePath, &native, nullptr);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> nativeHolder(native);
    // errno is cleared so that a failure leaving it untouched maps to E_FAIL rather than to a
    // stale code.
    errno = 0;
    nl_catd handle = catopen(native, 0);
    if (handle == kClosed)
        return errno != 0 ? HResultFromErrno(errno) : E_FAIL;
    g_catalogue.handle = handle;
    g_catalogue.table = table;
    g_catalogue.secondTable = secondTable;
    // The folder the other languages' catalogues would be in (none known for
    // a bare name, which catopen looks up along NLSPATH).
    free(g_catalogue.folder);
    g_catalogue.folder = nullptr;
    // Keeps the part before the last slash: /usr/share/app/vqml0409.mdb keeps /usr/share/app. A
    // failed allocation only leaves the folder null, which CatalogLanguageInstalled reads as no
    // other language installed.
    if (const WCHAR* slash = wcsrchr(cataloguePath, L'/')) {
        const size_t length = static_cast<size_t>(slash - cataloguePath);
        g_catalogue.folder = static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR)));
        if (g_catalogue.folder != nullptr) {
            wmemcpy(g_catalogue.folder, cataloguePath, length);
            g_catalogue.folder[length] = 0;
        }
    }
    return S_OK;
}

HRESULT CatalogOpenSimple(const WCHAR* resourceDir, const WCHAR* cataloguePath,
                          const ErrorMessageEntry* table) {
    HRESULT hr = CatalogOpen(resourceDir, cataloguePath, table, nullptr);
    // Any positive status, S_FALSE from an already open catalogue among them, counts as success.
    return hr > 0 ? S_OK : hr;
}

// The lcid in four lowercase hex digits: 0x40C gives vqml040c.mdb.
const WCHAR kCatalogueFileNameFormat[] = L"vqml%04x.mdb";

BOOL CatalogLanguageInstalled(uint32_t lcid) {
    // 1033 answers TRUE without looking for a file, even with no catalogue open.
    if (lcid == 1033)
        return TRUE;
    // Without a folder (bare catalogue name, closed catalogue or failed copy) there is no place to
    // look for the file.
    if (g_catalogue.handle == kClosed || g_catalogue.folder == nullptr)
        return FALSE;
    WCHAR* name = nullptr;
    if (FAILED(FormatAlloc(&name, kCatalogueFileNameFormat, lcid)))
        return FALSE;
    HeapPtr<WCHAR> nameHolder(name);
    WCHAR* path = nullptr;
    if (FAILED(FormatAlloc(&path, L"%ls/%ls", g_catalogue.folder, name)))
        return FALSE;
    HeapPtr<WCHAR> pathHolder(path);
    char* native = nullptr;
    if (FAILED(WideToLocale(path, &native, nullptr)))
        return FALSE;
    HeapPtr<char> nativeHolder(native);
    // Readable is enough; the file is not opened or checked as a catalogue.
    return access(native, R_OK) == 0 ? TRUE : FALSE;
}

void CatalogClose() {
    if (g_catalogue.handle == kClosed)
        return;
    // A failing catclose leaves nothing to undo; the handle is gone either way.
    (void)catclose(g_catalogue.handle);
    // Closing resets the resource and catalogue folders, but the tables and the product name stay
    // set until replaced by a later successful open or SetProductName.
    g_catalogue.handle = kClosed;
    free(g_catalogue.resourceDir);
    g_catalogue.resourceDir = nullptr;
    free(g_catalogue.folder);
    g_catalogue.folder = nullptr;
}

int CatalogIsOpen() {
    return g_catalogue.handle != kClosed ? 1 : 0;
}

// ===================================================================
// Wide texts
// ===================================================================

WCHAR* FormatResIdText(uint32_t id) {
    // Callers get either a heap text or g_mallocError, so both must be released through
    // FreeCatalogString.
    WCHAR* text = nullptr;
    if (FAILED(FormatAlloc(&text, L"[RESID%u]", id)))
        return g_mallocError;
    return text;
}

HRESULT SetProductName(const WCHAR* name, uint32_t length) {
    VQ_RUNTIME_CHECK(name != nullptr);
    if (name == nullptr)
        return E_INVALIDARG;
    // Exactly length characters are copied and terminated, so name need not end at length; length
    // 0 sets an empty name, which removes the marker from expanded texts.
    WCHAR* copy = static_cast<WCHAR*>(malloc((static_cast<size_t>(length) + 1) * sizeof(WCHAR)));
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    wmemcpy(copy, name, length);
    copy[length] = L'\0';
    free(g_catalogue.productName);
    g_catalogue.productName = copy;
    g_catalogue.productNameLength = length;
    return S_OK;
}

WCHAR* ExpandProductNameMarker(WCHAR* text, uint32_t length) {
    // Takes ownership of a heap text and returns the text to use instead, possibly the same
    // buffer. Only texts opening with #vq# or #VQ# change, and for them the four-character prefix
    // is always dropped.
    if (text == nullptr || length < 4)
        return text;
    if (wcsncmp(text, L"#vq#", 4) != 0 && wcsncmp(text, L"#VQ#", 4) != 0)
        return text;
    const WCHAR* name = g_catalogue.productName ? g_catalogue.productName : kMarkerName;
    const uint32_t nameLength = g_catalogue.productNameLength;

    uint32_t occurrences = 0;
    // The first pass only counts markers, to size a new buffer when the name is longer than the
    // marker; a match skips its 13 characters, so overlapping matches are not counted.
    for (uint32_t i = 4; i + kMarkerNameLength <= length;) {
        if (wmemcmp(text + i, kMarkerName, kMarkerNameLength) == 0) {
            ++occurrences;
            i += kMarkerNameLength;
        } else {
            ++i;
        }
    }
    WCHAR* out = text;
    // A name no longer than the marker is written in place. For a 17-character text, #vq# then one
    // marker, a 20-character name needs 17 - 4 + 1 × 7 + 1 = 21 characters.
    if (nameLength > kMarkerNameLength && occurrences > 0) {
        const size_t size =
            length - 4 + static_cast<size_t>(occurrences) * (nameLength - kMarkerNameLength) + 1;
        out = static_cast<WCHAR*>(malloc(size * sizeof(WCHAR)));
        // Out of memory: the caller gets the untouched text, prefix and marker included.
        if (out == nullptr)
            return text;
    }
    // In place the write position never passes the read position, because the
    // marker (4) is dropped and each name is no longer than what it replaces.
    uint32_t w = 0;
    // The second pass copies from after the prefix, writing the name for each marker and every
    // other character as is; a 3-character name turns that 17-character text into 3 characters in
    // the same buffer.
    for (uint32_t i = 4; i < length;) {
        if (i + kMarkerNameLength <= length &&
            wmemcmp(text + i, kMarkerName, kMarkerNameLength) == 0) {
            wmemmove(out + w, name, nameLength);
            w += nameLength;
            i += kMarkerNameLength;
        } else {
            out[w++] = text[i++];
        }
    }
    out[w] = L'\0';
    // The original is released only when a new buffer replaced it.
    if (out != text)
        free(text);
    return out;
}

WCHAR* LoadCatalogString(uint32_t id) {
    // Catalogue texts are UTF-8; the wide copy is heap memory that ExpandProductNameMarker may
    // exchange for another.
    const char* utf8 = CatalogueText(id);
    if (utf8 != nullptr) {
        WCHAR* wide = nullptr;
        size_t count = 0;
        if (SUCCEEDED(Utf8ToWide(utf8, &wide, &count)) && wide != nullptr)
            return ExpandProductNameMarker(wide, static_cast<uint32_t>(wcslen(wide)));
    }
    // A missing id, a closed catalogue or a failed conversion all give [RESIDn], for example
    // [RESID65541] for id 0x10005.
    return FormatResIdText(id);
}

namespace {

WCHAR* FormatCatalog(uint32_t id, va_list arguments, bool resIdOnFailure) {
    // The format is a heap text even when it is only [RESIDn], so it is formatted and freed in the
    // same way; only the shared error text is passed straight back.
    WCHAR* format = LoadCatalogString(id);
    if (format == g_mallocError)
        return g_mallocError;
    WCHAR* text = nullptr;
    va_list copy;
    // Formatting works on a copy so the caller's va_list is left as it was.
    va_copy(copy, arguments);
    HRESULT hr = FormatAllocV(&text, format, copy);
    va_end(copy);
    free(format);
    if (SUCCEEDED(hr) && text != nullptr)
        return text;
    // The string form falls back to [RESIDn], the message form to the shared error text.
    return resIdOnFailure ? FormatResIdText(id) : g_mallocError;
}

} // namespace

WCHAR* FormatCatalogStringV(uint32_t id, va_list arguments) {
    return FormatCatalog(id, arguments, true);
}

WCHAR* FormatCatalogString(uint32_t id, ...) {
    va_list arguments;
    va_start(arguments, id);
    WCHAR* text = FormatCatalogStringV(id, arguments);
    va_end(arguments);
    return text;
}

WCHAR* FormatCatalogMessageV(uint32_t id, va_list arguments) {
    return FormatCatalog(id, arguments, false);
}

void FreeCatalogString(WCHAR* text) {
    // Heap texts are freed and the shared allocation-failure text is left alone; a null text is
    // harmless, as free accepts null.
    if (text != g_mallocError)
        free(text);
}

namespace {

WCHAR* FormatErrorFrom(const ErrorMessageEntry* table, uint32_t code, const WCHAR* fallback,
                       va_list arguments) {
    // Linear scan up to the terminating row; a null table goes straight to the fallback.
    if (table != nullptr) {
        for (const ErrorMessageEntry* row = table; row->messageId != 0; ++row) {
            if (row->code == code)
                return FormatCatalogStringV(row->messageId, arguments);
        }
    }
    WCHAR* text = nullptr;
    // The fallback format receives only the code, never the caller's arguments: with no fallback,
    // 0x80004005 gives Error 0x80004005.
    if (FAILED(FormatAlloc(&text, fallback ? fallback : L"Error 0x%08X", code)))
        return g_mallocError;
    return text;
}

} // namespace

WCHAR* FormatErrorMessageV(uint32_t code, const WCHAR* fallback, va_list arguments) {
    // Looks codes up in the first table given to CatalogOpen.
    return FormatErrorFrom(g_catalogue.table, code, fallback, arguments);
}

WCHAR* FormatErrorMessage(uint32_t code, const WCHAR* fallback, ...) {
    va_list arguments;
    va_start(arguments, fallback);
    WCHAR* text = FormatErrorMessageV(code, fallback, arguments);
    va_end(arguments);
    return text;
}

void FreeErrorMessage(WCHAR* text) {
    FreeCatalogString(text);
}

WCHAR* FormatErrorMessage2V(uint32_t code, va_list arguments) {
    // Uses the second table, always with the default Error 0x%08X fallback.
    return FormatErrorFrom(g_catalogue.secondTable, code, nullptr, arguments);
}

WCHAR* FormatErrorMessage2(uint32_t code, ...) {
    va_list arguments;
    va_start(arguments, code);
    WCHAR* text = FormatErrorMessage2V(code, arguments);
    va_end(arguments);
    return text;
}

void FreeErrorMessage2(WCHAR* text) {
    FreeCatalogString(text);
}

void LoadResQString(uint32_t id, QString* text) {
    VQ_RUNTIME_CHECK(text != nullptr);
    if (text == nullptr)
        return;
    // Whatever LoadCatalogString gives, [RESIDn] and the shared error text included, becomes the
    // QString.
    WCHAR* wide = LoadCatalogString(id);
    *text = QString::fromWCharArray(wide);
    FreeCatalogString(wide);
}

// ===================================================================
// Narrow texts
// ===================================================================

char* FormatResIdTextA(uint32_t id) {
    // [RESID, at most ten digits, ] and the terminator need 18 of the 50 bytes.
    char* text = static_cast<char*>(malloc(50));
    if (text == nullptr)
        return g_mallocErrorA;
    snprintf(text, 50, "[RESID%u]", id);
    return text;
}

char* LoadCatalogStringA(uint32_t id) {
    const char* utf8 = CatalogueText(id);
    if (utf8 == nullptr)
        return FormatResIdTextA(id);
    // The narrow form copies the raw UTF-8 without expanding the product-name marker.
    char* copy = strdup(utf8);
    return copy ? copy : g_mallocErrorA;
}

char* FormatCatalogStringAV(uint32_t id, va_list arguments) {
    const char* format = CatalogueText(id);
    if (format == nullptr)
        return FormatResIdTextA(id);
    // vsnprintf reports the length it needed, so a 100-character result fails at 64 bytes and fits
    // at 128; each try formats from a fresh copy of the arguments.
    for (size_t size = 64;; size *= 2) {
        char* buffer = static_cast<char*>(malloc(size));
        if (buffer == nullptr)
            return g_mallocErrorA;
        va_list copy;
        va_copy(copy, arguments);
        const int n = vsnprintf(buffer, size, format, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < size)
            return buffer;
        free(buffer);
        // A formatting error, or no fit once a buffer of 2^31 bytes has been tried, ends the loop
        // with the [RESIDn] text.
        if (n < 0 || size > (1u << 30))
            return FormatResIdTextA(id);
    }
}

char* FormatCatalogStringA(uint32_t id, ...) {
    va_list arguments;
    va_start(arguments, id);
    char* text = FormatCatalogStringAV(id, arguments);
    va_end(arguments);
    return text;
}

void FreeCatalogStringA(char* text) {
    if (text != g_mallocErrorA)
        free(text);
}

// ===================================================================
// Resource files
// ===================================================================

HRESULT GetResourcePath(int id, WCHAR** path) {
    // The relative path is resolved before the folder is checked, so an unknown id reports
    // E_NOTFOUND even before CatalogOpen has set a folder.
    VQ_RUNTIME_CHECK(path != nullptr);
    if (path == nullptr)
        return E_INVALIDARG;
    WCHAR* relative = nullptr;
    HRESULT hr = ResourceRelativePath(id, &relative);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> relativeHolder(relative);
    if (g_catalogue.resourceDir == nullptr)
        return E_NOT_INITIALIZED;
    // The joined path is the caller's heap text.
    return PathJoin(g_catalogue.resourceDir, relative, path);
}

HRESULT LoadResourceData(int id, BYTE** data, uint32_t* size) {
    VQ_RUNTIME_CHECK(data != nullptr && size != nullptr);
    if (data == nullptr || size == nullptr)
        return E_INVALIDARG;
    WCHAR* path = nullptr;
    HRESULT hr = GetResourcePath(id, &path);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> pathHolder(path);
    void* buffer = nullptr;
    uint32_t length = 0;
    // The file's buffer goes to the caller as it is; on failure the outputs are not written.
    hr = ReadWholeFile(path, &buffer, &length);
    if (FAILED(hr))
        return hr;
    *data = static_cast<BYTE*>(buffer);
    *size = length;
    return S_OK;
}

// ===================================================================
// StrBuf
// ===================================================================

void StrBufInit(StrBuf* buf) {
    VQ_RUNTIME_CHECK(buf != nullptr);
    if (buf == nullptr)
        return;
    buf->text = nullptr;
    buf->length = 0;
    buf->capacity = 0;
}

void StrBufFree(StrBuf* buf) {
    if (buf == nullptr)
        return;
    // Frees the text and leaves the buffer empty and reusable.
    free(buf->text);
    StrBufInit(buf);
}

namespace {

HRESULT StrBufAppendN(StrBuf* buf, const WCHAR* text, size_t count) {
    // Room for the new characters and the terminator; a total past 32 bits is refused before any
    // allocation.
    const size_t needed = static_cast<size_t>(buf->length) + count + 1;
    if (needed > UINT32_MAX)
        return E_OUTOFMEMORY;
    // A null text always allocates, so after any successful append, even of nothing, text is a
    // terminated string.
    if (buf->text == nullptr || needed > buf->capacity) {
        // Doubling keeps a long run of appends linear in the total length.
        size_t capacity = buf->capacity ? buf->capacity : 16;
        // Example: length 10 plus 20 characters need 31, so capacity grows from 16 to 32.
        while (capacity < needed)
            capacity *= 2;
        // If doubling overshoots 32 bits, the exact need is used instead.
        if (capacity > UINT32_MAX)
            capacity = needed;
        WCHAR* grown = static_cast<WCHAR*>(realloc(buf->text, capacity * sizeof(WCHAR)));
        // On failure realloc keeps the old block, so the buffer is unchanged.
        if (grown == nullptr)
            return E_OUTOFMEMORY;
        buf->text = grown;
        buf->capacity = static_cast<uint32_t>(capacity);
    }
    wmemcpy(buf->text + buf->length, text, count);
    buf->length += static_cast<uint32_t>(count);
    buf->text[buf->length] = L'\0';
    return S_OK;
}

} // namespace

HRESULT StrBufAppend(StrBuf* buf, const WCHAR* text) {
    VQ_RUNTIME_CHECK(buf != nullptr && text != nullptr);
    if (buf == nullptr || text == nullptr)
        return E_INVALIDARG;
    return StrBufAppendN(buf, text, wcslen(text));
}

HRESULT StrBufAppendFormatV(StrBuf* buf, const WCHAR* format, va_list arguments) {
    VQ_RUNTIME_CHECK(buf != nullptr && format != nullptr);
    if (buf == nullptr || format == nullptr)
        return E_INVALIDARG;
    WCHAR* text = nullptr;
    // The va_list is consumed here, not copied; the formatted text is a temporary released after
    // the append.
    HRESULT hr = FormatAllocV(&text, format, arguments);
    if (FAILED(hr))
        return hr;
    hr = StrBufAppend(buf, text);
    free(text);
    return hr;
}

HRESULT StrBufAppendFormat(StrBuf* buf, const WCHAR* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    HRESULT hr = StrBufAppendFormatV(buf, format, arguments);
    va_end(arguments);
    return hr;
}

HRESULT StrBufAppendCatalog(StrBuf* buf, uint32_t id) {
    // On allocation failure the shared error text (MALLOCERROR) is appended like any other text.
    WCHAR* text = LoadCatalogString(id);
    HRESULT hr = StrBufAppend(buf, text);
    FreeCatalogString(text);
    return hr;
}

HRESULT StrBufAppendCatalogFormat(StrBuf* buf, uint32_t id, ...) {
    va_list arguments;
    va_start(arguments, id);
    // Arguments are formatted into the catalogue text before va_end; the result, [RESIDn] if
    // formatting fails, is then appended.
    WCHAR* text = FormatCatalogStringV(id, arguments);
    va_end(arguments);
    HRESULT hr = StrBufAppend(buf, text);
    FreeCatalogString(text);
    return hr;
}

const WCHAR* StrBufText(const StrBuf* buf) {
    // Borrowed; null until the first append.
    return buf ? buf->text : nullptr;
}

HRESULT StrBufCopyText(const StrBuf* buf, WCHAR** copy) {
    VQ_RUNTIME_CHECK(buf != nullptr && copy != nullptr);
    if (buf == nullptr || copy == nullptr)
        return E_INVALIDARG;
    // An untouched buffer copies as an empty text; a positive status from the copy becomes S_OK.
    HRESULT hr = WideStrDup(buf->text ? buf->text : L"", copy);
    return hr > 0 ? S_OK : hr;
}

WCHAR* StrBufDetach(StrBuf* buf) {
    if (buf == nullptr)
        return nullptr;
    // The caller takes the text, which came from realloc, and the buffer starts over empty.
    WCHAR* text = buf->text;
    StrBufInit(buf);
    return text;
}

int StrBufIsEmpty(const StrBuf* buf) {
    // A null buffer counts as empty.
    return buf == nullptr || buf->length == 0 ? 1 : 0;
}

// ===================================================================
// Formatters
// ===================================================================

namespace {

HRESULT FormatHexDump(const BYTE* data, uint32_t length, uint32_t indent, uint32_t gap,
                      uint32_t perLine, const WCHAR* lineEnd, WCHAR** text) {
    VQ_RUNTIME_CHECK(data != nullptr && length != 0);
    // Null data is refused only with a nonzero length; length 0 yields an empty text.
    if (text == nullptr || (data == nullptr && length != 0))
        return E_INVALIDARG;
    // perLine 0 puts every byte on one line.
    if (perLine == 0)
        perLine = length ? length : 1;
    const size_t lines = (static_cast<size_t>(length) + perLine - 1) / perLine;
    // Upper bound per line: the indent, two digits and a gap per byte, and two for the line end,
    // whose longest form is CR LF. Example: 5 bytes, indent 2, gap 1, perLine 4 give 2 lines and 2
    // × (2 + 12 + 2) + 1 = 33 characters.
    const size_t size = lines * (indent + static_cast<size_t>(perLine) * (gap + 2) + 2) + 1;
    WCHAR* out = static_cast<WCHAR*>(malloc(size * sizeof(WCHAR)));
    if (out == nullptr)
        return E_OUTOFMEMORY;
    static const WCHAR kHex[] = L"0123456789ABCDEF";
    const size_t lineEndLength = wcslen(lineEnd);
    size_t w = 0;
    auto blanks = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            out[w++] = L' ';
    };
    if (length != 0)
        blanks(indent);
    for (uint32_t i = 0; i < length; ++i) {
        out[w++] = kHex[data[i] >> 4];
        out[w++] = kHex[data[i] & 0xF];
        // Inside a line each byte is followed by the gap, the last byte included when the final
        // line is short. A full line ends with lineEnd and the next indent, except after the last
        // byte; the example above yields "  01 02 03 04", CR LF, then "  05 ".
        const bool endsLine = (i + 1) % perLine == 0;
        if (!endsLine) {
            blanks(gap);
        } else if (i + 1 < length) {
            wmemcpy(out + w, lineEnd, lineEndLength);
            w += lineEndLength;
            blanks(indent);
        }
    }
    out[w] = L'\0';
    *text = out;
    return S_OK;
}

// Appends the unit text to a number already in buffer, within 63 characters.
void AppendUnit(WCHAR* buffer, size_t capacity, uint32_t unitId) {
    WCHAR* unit = LoadCatalogString(unitId);
    // The unit is cut to whatever room is left; a full buffer gets none of it.
    const size_t used = wcslen(buffer);
    if (used + 1 < capacity) {
        wcsncat(buffer, unit, capacity - used - 1);
    }
    FreeCatalogString(unit);
}

void FormatScaled(WCHAR* buffer, size_t capacity, double value, uint32_t unitId) {
    // One decimal, then the catalogue unit with no separator added here.
    swprintf(buffer, capacity, L"%.1f", value);
    AppendUnit(buffer, capacity, unitId);
}

} // namespace

HRESULT FormatHexDumpCrLf(const BYTE* data, uint32_t length, uint32_t indent, uint32_t gap,
                          uint32_t perLine, WCHAR** text) {
    return FormatHexDump(data, length, indent, gap, perLine, L"\r\n", text);
}

HRESULT FormatHexDumpLf(const BYTE* data, uint32_t length, uint32_t indent, uint32_t gap,
                        uint32_t perLine, WCHAR** text) {
    return FormatHexDump(data, length, indent, gap, perLine, L"\n", text);
}

WCHAR* FormatByteSize(int64_t bytes) {
    WCHAR buffer[64];
    // Thresholds test the magnitude, so a negative size picks the same unit while the sign stays
    // in the printed value: 1536 bytes print 1.5 with the KB unit, -1536 print -1.5.
    const uint64_t magnitude =
        bytes < 0 ? 0 - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
    const double n = static_cast<double>(bytes);
    if (magnitude < 1024)
        FormatScaled(buffer, 64, n, kMsgUnitBytes);
    else if (magnitude <= 0xFFFFF)
        FormatScaled(buffer, 64, n / 1024.0, kMsgUnitKB);
    else if (magnitude <= 0x3FFFFFFF)
        FormatScaled(buffer, 64, n / 1048576.0, kMsgUnitMB);
    else
        FormatScaled(buffer, 64, n / 1073741824.0, kMsgUnitGB);
    WCHAR* copy = nullptr;
    // A heap copy for the caller, or null when it cannot be made.
    return SUCCEEDED(WideStrDup(buffer, &copy)) ? copy : nullptr;
}

const WCHAR* FormatByteSizeBase1000(uint64_t bytes) {
    // One buffer shared by all callers; each call overwrites the previous text.
    static WCHAR buffer[64];
    const double n = static_cast<double>(bytes);
    // Decimal steps: 1500 bytes print 1.5 with the KB unit.
    if (bytes <= 999)
        FormatScaled(buffer, 64, n, kMsgUnitBytes);
    else if (bytes <= 999999)
        FormatScaled(buffer, 64, n / 1e3, kMsgUnitKB);
    else if (bytes < 1000000000ULL)
        FormatScaled(buffer, 64, n / 1e6, kMsgUnitMB);
    else
        FormatScaled(buffer, 64, n / 1e9, kMsgUnitGB);
    return buffer;
}

HRESULT FormatSizeText(uint64_t bytes, QString* text) {
    if (text == nullptr)
        return E_INVALIDARG;
    // Loaded once from whichever catalogue is open at the first call.
    static WCHAR* formats[4];
    static std::once_flag once;
    // The four texts stay allocated for the life of the process, and each is given one unsigned
    // long long argument.
    std::call_once(once, [] {
        const uint32_t ids[4] = {kMsgSizeBytes, kMsgSizeKB, kMsgSizeMB, kMsgSizeGB};
        for (int i = 0; i < 4; ++i)
            formats[i] = LoadCatalogString(ids[i]);
    });
    // Whole units, a part of one counting as one more: 1,024 bytes are 1 KB
    // and 1,025 are 2 KB, never fewer units than the size holds.
    const auto whole = [bytes](int shift) {
        const uint64_t part = bytes & ((uint64_t(1) << shift) - 1);
        return (bytes >> shift) + (part != 0 ? 1 : 0);
    };
    uint64_t value;
    int unit;
    // Below 1024 the byte count is printed as is; 1,048,577 bytes exceed 0xFFFFF, take the MB
    // branch and give 2 MB.
    if (bytes < 1024) {
        value = bytes;
        unit = 0;
    } else if (bytes <= 0xFFFFF) {
        value = whole(10);
        unit = 1;
    } else if (bytes > 0x3FFFFFFF) {
        value = whole(30);
        unit = 3;
    } else {
        value = whole(20);
        unit = 2;
    }
    WCHAR* out = nullptr;
    // The unit's format gets the whole count; a failed format leaves text untouched.
    HRESULT hr = FormatAlloc(&out, formats[unit], static_cast<unsigned long long>(value));
    if (FAILED(hr))
        return hr;
    *text = QString::fromWCharArray(out);
    free(out);
    return S_OK;
}

WCHAR* FormatGmtOffset() {
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr)
        return nullptr;
    // tm_gmtoff is seconds east of UTC; hours keep the sign and minutes take the remainder, so
    // 19800 s give GMT+5:30 and 3600 s give GMT+1. The result is a heap text, or null.
    const long offset = local.tm_gmtoff;
    const int hours = static_cast<int>(offset / 3600);
    const unsigned minutes = static_cast<unsigned>(std::labs(offset % 3600) / 60);
    WCHAR* text = nullptr;
    HRESULT hr = minutes == 0 ? FormatAlloc(&text, L"GMT%+d", hours)
                              : FormatAlloc(&text, L"GMT%+d:%02u", hours, minutes);
    return SUCCEEDED(hr) ? text : nullptr;
}

namespace {

bool BrokenDownLocal(const uint64_t* fileTime, struct tm* local) {
    // A null fileTime means the current time; the FILETIME is converted to Unix seconds before
    // localtime_r.
    uint64_t when = 0;
    if (fileTime != nullptr)
        when = *fileTime;
    else if (FAILED(FileTimeNow(&when)))
        return false;
    int64_t seconds = 0;
    if (FAILED(FileTimeToUnixTime(when, &seconds)))
        return false;
    const time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, local) != nullptr;
}

const WCHAR* FormatStatic(WCHAR* buffer, size_t capacity, const uint64_t* fileTime,
                          const char* format) {
    struct tm local;
    // Any failure writes a fixed error text instead, so the caller always gets a terminated
    // buffer.
    if (!BrokenDownLocal(fileTime, &local) ||
        FAILED(FormatTimeWideBuf(format, &local, buffer, capacity)))
        wcscpy(buffer, L"<Time read error>");
    return buffer;
}

} // namespace

const WCHAR* FormatFileTimeStatic(const uint64_t* fileTime, int bracketed) {
    // Each formatter keeps its own static buffer, overwritten by its next call; bracketed wraps
    // the locale's %c form in angle brackets.
    static WCHAR buffer[256];
    return FormatStatic(buffer, 256, fileTime, bracketed ? "<%c>" : "%c");
}

const WCHAR* FormatDateStatic(const uint64_t* fileTime) {
    static WCHAR buffer[256];
    return FormatStatic(buffer, 256, fileTime, "%x");
}

const WCHAR* FormatNowStatic() {
    return FormatFileTimeStatic(nullptr, 0);
}

const WCHAR* FormatTodayStatic() {
    return FormatDateStatic(nullptr);
}

HRESULT FormatFileTimeAlloc(const uint64_t* fileTime, WCHAR** text) {
    VQ_RUNTIME_CHECK(text != nullptr);
    if (text == nullptr)
        return E_INVALIDARG;
    struct tm local;
    if (!BrokenDownLocal(fileTime, &local))
        return E_FAIL;
    // strftime returns 0 when the result does not fit, so the buffer grows by 256 bytes up to 5120
    // before E_OUTOFMEMORY; an empty result also looks like no fit.
    for (size_t size = 256; size <= 5375; size += 256) {
        HeapPtr<char> narrow(static_cast<char*>(malloc(size)));
        if (!narrow)
            return E_OUTOFMEMORY;
        const size_t n = strftime(narrow.get(), size, "%x %X", &local);
        // The narrow locale text is converted into the caller's heap text.
        if (n > 0)
            return LocaleToWide(narrow.get(), text, nullptr);
    }
    return E_OUTOFMEMORY;
}

const WCHAR* GetMachineNameStatic() {
    static WCHAR buffer[257];
    char name[257];
    buffer[0] = L'\0';
    // gethostname need not terminate a name it cuts short, so the last byte is forced to zero; any
    // failure leaves an empty text.
    if (gethostname(name, 256) == 0) {
        name[256] = '\0';
        if (FAILED(LocaleToWideBuf(name, buffer, 257)))
            buffer[0] = L'\0';
    }
    return buffer;
}

const WCHAR* GetLoginNameStatic() {
    static WCHAR buffer[257];
    buffer[0] = L'\0';
    // No login name (getlogin gives null) or a failed conversion leaves an empty text.
    const char* name = getlogin();
    if (name != nullptr && FAILED(LocaleToWideBuf(name, buffer, 257)))
        buffer[0] = L'\0';
    return buffer;
}

const WCHAR* FormatGuidWideStatic(GUID guid) {
    static WCHAR buffer[40];
    // Null when FormatGuid writes nothing; otherwise a static buffer overwritten by the next call.
    if (FormatGuid(guid, buffer, 40) <= 0)
        return nullptr;
    return buffer;
}

HRESULT IsRootPath(const WCHAR* path, int* isRoot) {
    VQ_RUNTIME_CHECK(path != nullptr && isRoot != nullptr);
    if (path == nullptr || isRoot == nullptr)
        return E_INVALIDARG;
    *isRoot = wcscmp(path, L"/") == 0 ? 1 : 0;
    return S_OK;
}

HRESULT PathGetParentInternal(const WCHAR* path, WCHAR** parent) {
    VQ_RUNTIME_CHECK(path != nullptr && parent != nullptr);
    if (path == nullptr || parent == nullptr)
        return E_INVALIDARG;
    // Steps back over trailing slashes, the last name and the slashes before it, never to fewer
    // than one character: /a/b/ gives /a, /a gives /, and / stays /.
    size_t n = wcslen(path);
    if (n > 1) {
        // Never below the first character.
        while (n > 1 && path[n - 1] == L'/')
            --n;
        while (n > 1 && path[n - 1] != L'/')
            --n;
        while (n > 1 && path[n - 1] == L'/')
            --n;
    }
    // The parent is always a new heap text, even when it equals path.
    WCHAR* out = static_cast<WCHAR*>(malloc((n + 1) * sizeof(WCHAR)));
    if (out == nullptr)
        return E_OUTOFMEMORY;
    wmemcpy(out, path, n);
    out[n] = L'\0';
    *parent = out;
    return S_OK;
}
