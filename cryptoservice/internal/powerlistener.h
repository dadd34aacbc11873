// The power-event listener: a worker thread that listens on the D-Bus system
// bus for the signals "Hibernate" and "Thaw" of the interface
// "eu.tolva.hibernate" and reports them to a callback as the event codes 4
// (the machine is about to suspend) and 7 (it has resumed). The crypto
// service starts one at initialisation and stops it at shutdown.
//
// A signal counts only when its sender is trusted: the current owner of the
// bus name "eu.tolva.hibernate", or a connection of the super-user. Any local
// process may put a signal on the system bus; an untrusted one must not make
// the service drop its keys. The sender is asked about through the bus when
// the signal is taken, so a sender that has already left the bus by then is
// not trusted.
#pragma once
#ifndef VYN_INTERNAL_CRYPTOSERVICE
#error "this header is internal to vyn_cryptoservice"
#endif

#include <atomic>
#include <cstdint>

#include "runtime/threads.h"

struct DBusMessage;

namespace vqca {

constexpr uint32_t kPowerEventSuspend = 4;
constexpr uint32_t kPowerEventResume = 7;

// The interface of the two signals, and the bus name whose owner may send them.
extern const char kPowerEventInterface[];
extern const char kPowerEventSenderName[];

// Receives each event on the listener's thread, one at a time, in the order
// of the signals.
typedef void (*PowerEventCallback)(void* context, uint32_t event);

class _PowerEvtListenerThread : public CVQThreadTpl<_PowerEvtListenerThread> {
public:
    _PowerEvtListenerThread(PowerEventCallback callback, void* context);
    ~_PowerEvtListenerThread() override;

    // Creates the stop event (manual reset, not signalled).
    HRESULT CreateStopEvent();
    SyncEvent* stopEvent() const { return stop_; }
    // Whether Run has returned, and what it returned (0 when stopped,
    // E_FAIL when the bus could not be used, or the failure of the wait).
    bool ended() const { return ended_.load(); }
    // Whether the bus has taken the listener's match rule, so that signals
    // sent from now on reach it.
    bool listening() const { return listening_.load(); }
    HRESULT result() const { return result_.load(); }

protected:
    HRESULT Run() override;

private:
    HRESULT Listen();
    bool StopAsked() const;

    PowerEventCallback callback_;
    void* context_;
    SyncEvent* stop_ = nullptr;
    std::atomic<bool> ended_{false};
    std::atomic<bool> listening_{false};
    std::atomic<HRESULT> result_{S_OK};
};

// Creates a listener for the callback and its context and starts its thread;
// 0 and the listener, or the creation's failure with nothing left behind. A
// bus that cannot be used is not a failure here: the thread then ends at once
// and no event is ever reported.
HRESULT StartPowerEventListener(PowerEventCallback callback, void* context,
                                _PowerEvtListenerThread** listener);
// Stops the thread (waiting up to 5000 ms) and frees the listener; null does
// nothing. A thread still inside a callback after that time frees the
// listener itself when it ends.
void StopPowerEventListener(_PowerEvtListenerThread* listener);

// 4 for the signal "Hibernate" of the interface, 7 for "Thaw", 0 for any
// other message.
uint32_t PowerEventCode(DBusMessage* message);

} // namespace vqca
