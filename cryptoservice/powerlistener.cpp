// The power-event listener on the D-Bus system bus (libdbus-1).
#include "cryptoservice/internal/powerlistener.h"

#include <dbus/dbus.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace vqca {

const char kPowerEventInterface[] = "eu.tolva.hibernate";
const char kPowerEventSenderName[] = "eu.tolva.hibernate";

namespace {

// Where the system bus listens unless DBUS_SYSTEM_BUS_ADDRESS says otherwise.
constexpr char kDefaultSystemBus[] = "unix:path=/var/run/dbus/system_bus_socket";
constexpr char kMatchRule[] = "type='signal',interface='eu.tolva.hibernate'";
constexpr DWORD kPollMs = 1000;
constexpr DWORD kStopWaitMs = 5000;
// How long a question to the bus about a sender may take.
constexpr int kBusQuestionMs = 2000;

// The current owner (a unique name) of a bus name; false when it has none or
// the bus does not answer.
bool NameOwner(DBusConnection* bus, const char* name, std::string* owner) {
    DBusMessage* call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                     DBUS_INTERFACE_DBUS, "GetNameOwner");
    if (call == nullptr)
        return false;
    bool found = false;
    if (dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply =
            dbus_connection_send_with_reply_and_block(bus, call, kBusQuestionMs, &error);
        const char* text = nullptr;
        if (reply != nullptr &&
            dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) &&
            text != nullptr) {
            owner->assign(text);
            found = true;
        }
        if (reply != nullptr)
            dbus_message_unref(reply);
        dbus_error_free(&error);
    }
    dbus_message_unref(call);
    return found;
}

// Whether a signal's sender may report power events: the owner of the
// sender name, or a connection of the super-user. The sender's user id comes
// from the bus, which took it from the connection's socket credentials.
bool IsTrustedSender(DBusConnection* bus, const char* sender) {
    if (sender == nullptr || sender[0] == 0)
        return false;
    std::string owner;
    if (NameOwner(bus, kPowerEventSenderName, &owner) && owner == sender)
        return true;
    DBusError error;
    dbus_error_init(&error);
    const unsigned long uid = dbus_bus_get_unix_user(bus, sender, &error);
    const bool known = !dbus_error_is_set(&error);
    dbus_error_free(&error);
    return known && uid == 0;
}

} // namespace

uint32_t PowerEventCode(DBusMessage* message) {
    if (message == nullptr)
        return 0;
    if (dbus_message_is_signal(message, kPowerEventInterface, "Hibernate"))
        return kPowerEventSuspend;
    if (dbus_message_is_signal(message, kPowerEventInterface, "Thaw"))
        return kPowerEventResume;
    return 0;
}

_PowerEvtListenerThread::_PowerEvtListenerThread(PowerEventCallback callback, void* context)
    : callback_(callback), context_(context) {}

_PowerEvtListenerThread::~_PowerEvtListenerThread() {
    SyncEventClose(stop_);
}

HRESULT _PowerEvtListenerThread::CreateStopEvent() {
    return SyncEventCreate(nullptr, TRUE, FALSE, nullptr, &stop_);
}

HRESULT _PowerEvtListenerThread::Run() {
    const HRESULT hr = Listen();
    result_.store(hr);
    ended_.store(true);
    return hr;
}

bool _PowerEvtListenerThread::StopAsked() const {
    return SyncEventWait(stop_, 0) == S_OK;
}

HRESULT _PowerEvtListenerThread::Listen() {
    DBusError error;
    dbus_error_init(&error);
    // A connection of its own: the process-wide shared one could have its
    // messages taken by other code, and closing it would end theirs. The
    // address is read on every start (libdbus would keep the first one it
    // saw for the life of the process).
    const char* address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address == nullptr || address[0] == 0)
        address = kDefaultSystemBus;
    DBusConnection* bus = dbus_connection_open_private(address, &error);
    if (bus == nullptr) {
        dbus_error_free(&error);
        return E_FAIL;
    }
    if (!dbus_bus_register(bus, &error)) {
        dbus_error_free(&error);
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
        return E_FAIL;
    }
    // libdbus would otherwise end the whole process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    HRESULT result = E_FAIL;
    dbus_bus_add_match(bus, kMatchRule, &error);
    dbus_connection_flush(bus);
    if (!dbus_error_is_set(&error)) {
        listening_.store(true);
        for (;;) {
            dbus_connection_read_write(bus, 0);
            while (DBusMessage* message = dbus_connection_pop_message(bus)) {
                const uint32_t code = PowerEventCode(message);
                // Once a stop is asked for, the callback's context may be on
                // its way out: nothing more is delivered.
                if (code != 0 && callback_ != nullptr && !StopAsked() &&
                    IsTrustedSender(bus, dbus_message_get_sender(message)))
                    callback_(context_, code);
                dbus_message_unref(message);
            }
            const HRESULT waited = SyncEventWait(stop_, kPollMs);
            if (waited == S_OK) {
                result = S_OK;
                break;
            }
            if (waited != E_TIMEOUT) {
                result = waited;
                break;
            }
        }
    }
    listening_.store(false);
    dbus_error_free(&error);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return result;
}

HRESULT StartPowerEventListener(PowerEventCallback callback, void* context,
                                _PowerEvtListenerThread** listener) {
    if (listener == nullptr)
        return E_INVALIDARG;
    *listener = nullptr;
    // libdbus is used from this thread and from whoever else in the process
    // uses it; make its locks real before the first connection.
    if (!dbus_threads_init_default())
        return E_OUTOFMEMORY;
    _PowerEvtListenerThread* object = new (std::nothrow) _PowerEvtListenerThread(callback, context);
    if (object == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = object->CreateStopEvent();
    if (SUCCEEDED(hr))
        hr = object->Start(FALSE);
    if (FAILED(hr)) {
        delete object;
        return hr;
    }
    *listener = object;
    return S_OK;
}

void StopPowerEventListener(_PowerEvtListenerThread* listener) {
    if (listener == nullptr)
        return;
    SyncEventSet(listener->stopEvent());
    listener->Stop(kStopWaitMs, FALSE);
    // A thread still inside a callback keeps the object until it ends.
    if (!listener->DeleteWhenThreadEnds())
        delete listener;
}

} // namespace vqca
