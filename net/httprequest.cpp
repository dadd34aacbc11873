// The process-wide HTTP request factory and sign-in hooks. Each hook is one
// atomic pointer: hosts install them at start-up, before any thread asks.
#include "net/httprequest.h"

#include <atomic>
#include <cstdlib>

#include "runtime/status.h"

namespace {

// What a sign-in hook answers when it cannot sign in itself, so that the
// fallback hook is tried.
constexpr HRESULT kSignInNotSupported = static_cast<HRESULT>(0x80070032u);

// The factory starts as NotImplementedHttpFactory rather than null, and SetHttpRequestFactory maps
// null back to it, so GetHttpRequestFactory's result can be called without a null check.
std::atomic<HttpRequestFactory> g_factory{&NotImplementedHttpFactory};
// All five sign-in hooks start null; RunSignInHooks and RunShareSignInHooks answer
// E_NOT_INITIALIZED while their primary hook is null, whatever the fallback holds.
std::atomic<SignInCallback> g_signIn{nullptr};
std::atomic<SignInCallback> g_signInFallback{nullptr};
std::atomic<ShareSignInCallback> g_shareSignIn{nullptr};
std::atomic<ShareSignInCallback> g_shareSignInFallback{nullptr};
std::atomic<CredentialPromptCallback> g_credentialPrompt{nullptr};

// Only a non-null value is stored, so SetSignInCallbacks can install hooks across several calls
// but can never clear one; ResetSignInCallbacks is the only way back to null.
template <class T> void StoreIfSet(std::atomic<T>& hook, T value) {
    if (value != nullptr)
        hook.store(value, std::memory_order_release);
}

} // namespace

// A null array is ignored and null entries are skipped; each record's two texts are freed before
// the record, and the array last. count must not exceed the array's length.
void FreeHttpHeaders(HttpHeaderRecord** headers, uint32_t count) {
    if (headers == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        if (headers[i] == nullptr)
            continue;
        free(headers[i]->name);
        free(headers[i]->value);
        free(headers[i]);
    }
    free(headers);
}

void SetHttpRequestFactory(HttpRequestFactory factory) {
    g_factory.store(factory != nullptr ? factory : &NotImplementedHttpFactory,
                    std::memory_order_release);
}

HttpRequestFactory GetHttpRequestFactory() {
    return g_factory.load(std::memory_order_acquire);
}

void ResetHttpRequestFactory() {
    SetHttpRequestFactory(&NotImplementedHttpFactory);
}

// Clearing the out lets a caller that invokes the factory directly also rely on null after
// failure.
HRESULT NotImplementedHttpFactory(iVQHttpRequest** request) {
    if (request != nullptr)
        *request = nullptr;
    return E_NOTIMPL;
}

HRESULT CreateHttpRequest(iVQHttpRequest** request) {
    if (request == nullptr)
        return E_INVALIDARG;
    *request = nullptr;
    // The factory writes into a local, so *request is set only on success, and an object left
    // behind by a failing factory is released here rather than leaked.
    iVQHttpRequest* made = nullptr;
    const HRESULT hr = GetHttpRequestFactory()(&made);
    if (FAILED(hr)) {
        if (made != nullptr)
            made->Release();
        return hr;
    }
    // A factory that reports success but makes nothing becomes E_UNEXPECTED, so success always
    // hands out an object; a positive factory status still ends as S_OK below.
    if (made == nullptr)
        return E_UNEXPECTED;
    *request = made;
    return S_OK;
}

void SetSignInCallbacks(SignInCallback signIn, SignInCallback signInFallback,
                        ShareSignInCallback shareSignIn, ShareSignInCallback shareSignInFallback,
                        CredentialPromptCallback credentialPrompt) {
    StoreIfSet(g_signIn, signIn);
    StoreIfSet(g_signInFallback, signInFallback);
    StoreIfSet(g_shareSignIn, shareSignIn);
    StoreIfSet(g_shareSignInFallback, shareSignInFallback);
    StoreIfSet(g_credentialPrompt, credentialPrompt);
}

void GetSignInCallbacks(SignInCallbacks* callbacks) {
    if (callbacks == nullptr)
        return;
    // Each hook is loaded on its own, so a concurrent SetSignInCallbacks could yield a mix of old
    // and new hooks; hosts install them before any thread asks.
    callbacks->signIn = g_signIn.load(std::memory_order_acquire);
    callbacks->signInFallback = g_signInFallback.load(std::memory_order_acquire);
    callbacks->shareSignIn = g_shareSignIn.load(std::memory_order_acquire);
    callbacks->shareSignInFallback = g_shareSignInFallback.load(std::memory_order_acquire);
    callbacks->credentialPrompt = g_credentialPrompt.load(std::memory_order_acquire);
}

void ResetSignInCallbacks() {
    g_signIn.store(nullptr);
    g_signInFallback.store(nullptr);
    g_shareSignIn.store(nullptr);
    g_shareSignInFallback.store(nullptr);
    g_credentialPrompt.store(nullptr);
}

HRESULT RunSignInHooks(const WCHAR* authorizeUrl, const WCHAR* promptText,
                       const WCHAR* expectedState, const WCHAR* userAgent, uint32_t hintValue,
                       BOOL authorised, WCHAR** code) {
    if (code == nullptr)
        return E_INVALIDARG;
    *code = nullptr;
    SignInCallbacks hooks;
    GetSignInCallbacks(&hooks);
    if (hooks.signIn == nullptr)
        return E_NOT_INITIALIZED;
    // The callback type requires this out, but its value is never read here.
    uint32_t unread = 0;
    HRESULT hr = hooks.signIn(authorizeUrl, promptText, expectedState, userAgent, 0, hintValue,
                              authorised, code, &unread);
    // Only the exact status 0x80070032 passes to the fallback; any other result, or that status
    // with no fallback installed, is returned as it is. A code the first hook may have left is
    // freed and cleared so the fallback starts from null and nothing leaks.
    if (hr == kSignInNotSupported && hooks.signInFallback != nullptr) {
        free(*code);
        *code = nullptr;
        hr = hooks.signInFallback(authorizeUrl, promptText, expectedState, userAgent, 0, hintValue,
                                  authorised, code, &unread);
    }
    return hr;
}

HRESULT RunShareSignInHooks(const WCHAR* invitationLink, const WCHAR* authorizeUrl,
                            const WCHAR* promptText, const WCHAR* expectedState,
                            const WCHAR* userAgent, BOOL authorised, WCHAR** code) {
    if (code == nullptr)
        return E_INVALIDARG;
    *code = nullptr;
    SignInCallbacks hooks;
    GetSignInCallbacks(&hooks);
    if (hooks.shareSignIn == nullptr)
        return E_NOT_INITIALIZED;
    HRESULT hr = hooks.shareSignIn(invitationLink, authorizeUrl, promptText, expectedState,
                                   userAgent, authorised, code, 0);
    // Same hand-over as RunSignInHooks: only the share hook's 0x80070032 moves on to the share
    // fallback, after dropping any partial code.
    if (hr == kSignInNotSupported && hooks.shareSignInFallback != nullptr) {
        free(*code);
        *code = nullptr;
        hr = hooks.shareSignInFallback(invitationLink, authorizeUrl, promptText, expectedState,
                                       userAgent, authorised, code, 0);
    }
    return hr;
}
