// The launcher: the object the program entry creates to run the application.
// It makes sure that one instance runs per user: a later invocation hands its
// command line to the running instance over a local socket and ends. The
// first instance chooses the user-interface language, starts the runtime and
// configuration layers through what the entry hands it, installs the
// translations, creates the main window, listens for later invocations, runs
// the Qt main loop and, when it ends, closes the main window down.
//
// The single-instance channel: a system semaphore and a local server, both
// named per user (the user id is part of the names), the server reachable by
// its owner only; a connection is accepted only from a peer of the same user
// id. The message is the sender's program path followed, for each further
// argument, by "[#]" and the argument, in UTF-8, without length or terminator;
// the sender closes the connection after the last byte, and the receiver reads
// until then (at most kMaxInstanceMessage bytes, within the time-out).
//
// Everything runs on the GUI thread.
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/types.h"

// {0000B002-8804-4CA8-8868-36F59DEFD14D}
struct iManager : public virtual IUnknown {
    // Runs the application (see above). E_ALREADY_INITIALIZED (0x800704DF) when the
    // command line went to a running instance; the failure of a start-up step, of the main
    // window's set-up or start, or of its close-down; else 0.
    virtual HRESULT Run(int argc, WCHAR** argv) = 0;
    // Does nothing; 0.
    virtual HRESULT Shutdown() = 0;
};

// What only the program entry can do: start every layer of the system with
// its hooks filled, the runtime included (the arguments are those of the
// application's runtime start). The launcher calls it once, as the first
// instance.
struct LauncherRuntimeStart {
    HRESULT(*start)
    (int fromInstall, uint32_t flags, const WCHAR* shortId, const WCHAR* productName, uint32_t lcid,
     uint32_t major, uint32_t minor);
};

// A new launcher holding one reference, using start (which must outlive it).
// 0x80070057 for a null out pointer or start.
HRESULT CreateLauncher(iManager** manager, const LauncherRuntimeStart* start);

// The language of the system locale as an LCID (1033 for a language without a
// translation); always 0.
HRESULT GetSystemLanguageId(uint32_t* lcid);
// The language in use: 0 until a launcher ran, then the LCID of the last
// language installed.
uint32_t GetCurrentLanguageId();
// 0 with the resource id of the LCID's translation file; 1 for an LCID without
// one (*resourceId is left as it was).
HRESULT GetQtTranslationResourceId(uint32_t lcid, int* resourceId);

// The longest single-instance message accepted, in bytes: more than the
// longest command line the system lets a program have (ARG_MAX, 2 MiB with the
// usual 8 MiB stack, is the sum of all arguments and the environment).
constexpr uint32_t kMaxInstanceMessage = 2u << 20;
