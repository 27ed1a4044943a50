#pragma once
// The loopback listener that receives the provider's redirect after consent:
// 127.0.0.1 and ::1, on the port the redirect URI names or else on a free port
// chosen at sign-in (RFC 8252: any loopback port will do), the one path
// /callback. At most one listener exists in the process; it shuts itself down
// after the first redirect it serves.
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yantu::oauth {

// The port of a redirect URI that names one (the tests' fixed one).
inline constexpr int callbackPort = 1080;

// The port a redirect URI names ("http://localhost:1080/callback": 1080), or 0.
int redirectPort(std::string_view uri);
// The URI with port written into it, unless it names one already.
std::string redirectWithPort(std::string_view uri, int port);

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

// Claims the port (0: a free one) and starts serving; returns the port
// listened on without waiting for the redirect. When a listener is already
// active nothing is started, cb is dropped (the next redirect goes to the flow
// that started the active one) and the active listener's port is returned.
// When the port cannot be listened on, onListenError gets the failure, the
// result is 0, and a later call may try again. cb runs on the request's thread
// and the browser waits until it returns.
int startCallbackListener(RedirectCallback cb, ListenErrorCallback onListenError = {}, int port = callbackPort);

// True from a successful claim until the shutdown that follows a served redirect.
bool listenerActive();

// Whether a served listener's shutdown (on a thread of its own) is still to
// finish. For tests that must know it has run.
bool listenerShutdownPending();

// Shuts the active listener down (if any) and waits until it has stopped. For a
// sign-in that is abandoned (the terminal's Ctrl-C) and for tests.
void stopCallbackListener();

} // namespace yantu::oauth
