// The single-instance channel: names, message, sending, peer check, reading
// and listening (see app/internal/InstanceChannel.h).
#include "app/internal/InstanceChannel.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

#include "app/Launcher.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/trace.h"

namespace {

// Joins the arguments into one message, and the reading side splits on it again; empty parts are
// kept, so an empty argument keeps its position.
const char kSeparator[] = "[#]";

// Asks the kernel for the connected peer's credentials through SO_PEERCRED; false when getsockopt
// fails or fills less than a whole ucred, and *uid is then left as it was.
bool PeerUidFromSocket(qintptr descriptor, uid_t* uid) {
    struct ucred credentials = {};
    socklen_t length = sizeof credentials;
    if (getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) !=
            0 ||
        length != sizeof credentials)
        return false;
    *uid = credentials.uid;
    return true;
}

// The lookup IsPeerSameUser calls; SetInstancePeerUidForTesting replaces it, and a null there puts
// the socket lookup back.
bool (*g_peerUid)(qintptr, uid_t*) = PeerUidFromSocket;

// Writes only while the trace is open, at level 2, with the status as eight hex digits.
void Trace(const WCHAR* text, HRESULT hr) {
    if (TraceIsOpen())
        TraceWrite(TraceGetGlobal(), 2, L"[LAUNCHER] %ls: 0x%08X", text, static_cast<unsigned>(hr));
}

// Milliseconds left of the budget since clock started, never below zero: with a 30000 ms budget
// and 31000 ms elapsed it gives 0, which the callers take as the timeout.
int Remaining(const QElapsedTimer& clock, int timeoutMs) {
    const qint64 left = timeoutMs - clock.elapsed();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

// Keyed by the effective uid, so each user has a server name of their own and two users' instances
// do not meet.
QString InstanceServerName() {
    return QStringLiteral("\\Local\\Vyn-%1").arg(static_cast<qulonglong>(geteuid()));
}

// Also per effective uid, so only one user's launchers wait on each other.
QString InstanceSemaphoreKey() {
    return QStringLiteral("_Vyn_Locker_-%1").arg(static_cast<qulonglong>(geteuid()));
}

// argv[0] and option-like arguments (leading '-') stay as they are; every other non-empty argument
// is made absolute against workingDir and cleaned, so with workingDir /home/a, "docs/../x" becomes
// "/home/a/x" and "@list" becomes "@/home/a/list". A lone "@" is left alone, a null entry becomes
// an empty string, and a null argv gives an empty list.
QStringList InstanceArguments(int argc, WCHAR* const* argv, const QString& workingDir) {
    QStringList arguments;
    const QDir dir(workingDir);
    for (int i = 0; i < argc && argv; ++i) {
        QString argument = argv[i] ? QString::fromWCharArray(argv[i]) : QString();
        if (i > 0 && !argument.isEmpty() && !argument.startsWith(QLatin1Char('-'))) {
            if (argument.startsWith(QLatin1Char('@'))) {
                if (argument.size() > 1)
                    argument =
                        QLatin1Char('@') + QDir::cleanPath(dir.absoluteFilePath(argument.mid(1)));
            } else {
                argument = QDir::cleanPath(dir.absoluteFilePath(argument));
            }
        }
        arguments.append(argument);
    }
    return arguments;
}

QByteArray BuildInstanceMessage(const QStringList& arguments) {
    return arguments.join(QLatin1String(kSeparator)).toUtf8();
}

// Text after the first NUL byte is dropped; an empty message still yields one empty part.
QStringList SplitInstanceMessage(const QByteArray& message) {
    const int zero = message.indexOf('\0');
    const QString text = QString::fromUtf8(zero >= 0 ? message.left(zero) : message);
    return text.split(QLatin1String(kSeparator), Qt::KeepEmptyParts, Qt::CaseSensitive);
}

// The whole message must go in one write, else E_FAIL; the loop then flushes while connected,
// within the remaining budget. The disconnect is what tells the reader the message is complete, so
// it comes last; an empty message sends nothing but that disconnect. S_OK is returned even if
// waitForDisconnected runs out of time.
HRESULT SendInstanceMessage(QLocalSocket* socket, const QByteArray& message, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    if (!message.isEmpty() && socket->write(message) != message.size())
        return E_FAIL;
    while (socket->bytesToWrite() > 0) {
        if (socket->state() != QLocalSocket::ConnectedState)
            return E_FAIL;
        const int left = Remaining(clock, timeoutMs);
        if (left == 0)
            return E_TIMEOUT;
        socket->waitForBytesWritten(left);
    }
    socket->disconnectFromServer();
    if (socket->state() != QLocalSocket::UnconnectedState)
        socket->waitForDisconnected(Remaining(clock, timeoutMs));
    return S_OK;
}

// False for a socket without a descriptor or when the lookup fails, so a peer whose uid cannot be
// read counts as another user.
bool IsPeerSameUser(QLocalSocket* socket) {
    uid_t uid = 0;
    const qintptr descriptor = socket->socketDescriptor();
    return descriptor >= 0 && g_peerUid(descriptor, &uid) && uid == geteuid();
}

void SetInstancePeerUidForTesting(bool (*peerUid)(qintptr descriptor, uid_t* uid)) {
    g_peerUid = peerUid ? peerUid : PeerUidFromSocket;
}

// Appends whatever is buffered until the peer disconnects. Buffered bytes are read before the
// state is checked, so data that arrived with the close is not lost. The size cap is checked
// before each append, and an over-long or late message leaves *message empty.
HRESULT ReadInstanceMessage(QLocalSocket* socket, int timeoutMs, QByteArray* message) {
    message->clear();
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const qint64 available = socket->bytesAvailable();
        if (available > 0) {
            if (static_cast<quint64>(message->size()) + static_cast<quint64>(available) >
                kMaxInstanceMessage) {
                message->clear();
                Trace(L"a later invocation's message is too long", E_INVALID_DATA);
                return E_INVALID_DATA;
            }
            message->append(socket->readAll());
            continue;
        }
        // The sender closes after its last byte: only then is the message whole.
        if (socket->state() != QLocalSocket::ConnectedState)
            return S_OK;
        const int left = Remaining(clock, timeoutMs);
        if (left == 0) {
            message->clear();
            Trace(L"a later invocation's message did not end in time", E_TIMEOUT);
            return E_TIMEOUT;
        }
        socket->waitForReadyRead(left);
    }
}

bool ListenForInstances(QLocalServer* server, const QString& name) {
    // Limits the socket to this user's access before listening.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (server->listen(name))
        return true;
    if (server->serverError() != QAbstractSocket::AddressInUseError) {
        Trace(L"listening for later invocations failed", E_FAIL);
        return false;
    }
    // Nobody answered the connection attempt made under the semaphore: the
    // file is what a crashed instance left behind.
    QLocalServer::removeServer(name);
    if (server->listen(name))
        return true;
    Trace(L"listening for later invocations failed after removing the old socket", E_FAIL);
    return false;
}
