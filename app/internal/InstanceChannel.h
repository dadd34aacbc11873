// The single-instance channel's parts, shared by the launcher and its tests:
// the per-user names, the message with its "[#]" separators, the sending, the
// check of the peer's user id, the reading until the sender closes, and the
// listening that recovers a socket left behind by a crash.
#pragma once
#ifndef VYN_INTERNAL_APP
#error "this header is internal to vyn_app"
#endif

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include "runtime/types.h"

class QLocalServer;
class QLocalSocket;

// "\Local\Vyn-<uid>" and "_Vyn_Locker_-<uid>" of the effective user: another
// user's instance has names of its own and never answers or blocks this one.
QString InstanceServerName();
QString InstanceSemaphoreKey();

// The command line as the running instance must see it: a relative path
// (a bare argument, the value after an option, or a response file after
// "@") is made absolute against workingDir, since the running instance has a
// working folder of its own. Options ("-x", "-name") stay as they are.
QStringList InstanceArguments(int argc, WCHAR* const* argv, const QString& workingDir);
// The first argument, then "[#]" and each further one, in UTF-8.
QByteArray BuildInstanceMessage(const QStringList& arguments);
// The parts between the separators (empty parts kept); the text ends at its
// first zero byte.
QStringList SplitInstanceMessage(const QByteArray& message);

// Writes the message, waits until every byte left (within timeoutMs) and
// closes the connection, which tells the receiver that the message is whole.
// S_OK, E_TIMEOUT, or E_FAIL when the connection broke.
HRESULT SendInstanceMessage(QLocalSocket* socket, const QByteArray& message, int timeoutMs);

// Whether the connected peer runs as the effective user of this process
// (SO_PEERCRED of the socket); false when it cannot be told.
bool IsPeerSameUser(QLocalSocket* socket);
// For tests: the user id a peer is taken to have (null restores SO_PEERCRED).
void SetInstancePeerUidForTesting(bool (*peerUid)(qintptr descriptor, uid_t* uid));

// Reads until the sender closes. S_OK with the bytes (none for an invocation
// without arguments); E_TIMEOUT when the sender neither finished nor closed
// within timeoutMs; E_INVALID_DATA as soon as more than kMaxInstanceMessage
// bytes came. On failure *message is emptied.
HRESULT ReadInstanceMessage(QLocalSocket* socket, int timeoutMs, QByteArray* message);

// Listens on name for the owner only. A socket file that refuses connections
// (left by an instance that crashed) is removed and listening tried again:
// the caller holds the semaphore and has just failed to connect, so no live
// instance owns it.
bool ListenForInstances(QLocalServer* server, const QString& name);
