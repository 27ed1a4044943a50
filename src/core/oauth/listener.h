#pragma once
// The loopback listener that receives the provider's redirect after consent:
// port 1080 of 127.0.0.1 and ::1, the one path /callback. At most one listener
// exists in the process; it shuts itself down after the first redirect it serves.
#include <functional>
#include <string>

#include "core/error.h"

namespace yantu::oauth {

inline constexpr int callbackPort = 1080;

// The acknowledgment the browser shows, whatever became of the sign-in.
inline constexpr const char* acknowledgment = "Processus d'authentification termin\xC3\xA9 ! Vous pouvez fermer cette page...";

// What the redirect brought back: the first value of `code` and of `state`
// (empty when absent).
struct Redirect {
    std::string code;
    std::string state;
};

using RedirectCallback = std::function<void(const Redirect&)>;
using ListenErrorCallback = std::function<void(const Error&)>;

// Claims the port and starts serving; returns without waiting for the redirect.
// When a listener is already active nothing happens and cb is dropped: the next
// redirect goes to the flow that started the active one. When the port cannot be
// listened on, onListenError gets the failure and a later call may try again.
// cb runs on the request's thread and the browser waits until it returns.
void startCallbackListener(RedirectCallback cb, ListenErrorCallback onListenError = {});

// True from a successful claim until the shutdown that follows a served redirect.
bool listenerActive();

// Whether a served listener's shutdown (on a thread of its own) is still to
// finish. For tests that must know it has run.
bool listenerShutdownPending();

// Shuts the active listener down (if any) and waits until it has stopped. For a
// sign-in that is abandoned (the terminal's Ctrl-C) and for tests.
void stopCallbackListener();

} // namespace yantu::oauth
