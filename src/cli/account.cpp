/*
 * Signs a user in to Gmail or Outlook from a terminal and hands back the access token, blocking
 * until the browser flow ends or is cancelled. The two-argument browserSignIn registers the
 * configured clients, then calls the overload that takes a seam, which checks the account and its
 * client, starts the provider's flow and waits. The flow's handlers write into a shared Outcome,
 * which the waiting thread reads under its mutex.
 */
#include "cli/account.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>

#include "core/oauth/listener.h"
#include "core/oauth/platform.h"

namespace yantu::cli {

namespace {

// Filled by the flow on the listener's thread; shared so that a sign-in given
// up with Ctrl-C leaves nothing dangling behind.
struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<SignInResult>> result;

    void finish(Result<SignInResult> r)
    {
        std::lock_guard lock(mu);
        // The first result stays: an error reported after a success, or the reverse, changes
        // nothing.
        if (!result) {
            result = std::move(r);
        }
        cv.notify_all();
    }
};

} // namespace

oauth::OAuthClients configuredClients(const CliOptions& opts, CliIo& io)
{
    // An environment without a reader, or a variable that is not set, gives an empty string.
    auto env = [&io](const char* name) {
        auto value = io.getEnv ? io.getEnv(name) : std::nullopt;
        return value ? *value : std::string();
    };
    return oauth::OAuthClients{
        .gmailClientID = opts.gmailClientID.empty() ? env("YANTU_GMAIL_CLIENT_ID") : opts.gmailClientID,
        .gmailClientSecret = env("YANTU_GMAIL_CLIENT_SECRET"),
        .outlookClientID = opts.outlookClientID.empty() ? env("YANTU_OUTLOOK_CLIENT_ID") : opts.outlookClientID,
    };
}

Result<SignInResult> browserSignIn(const CliOptions& opts, CliIo& io)
{
    // Before the seam is made: its providers take the configured clients.
    oauth::setConfiguredClients(configuredClients(opts, io));
    return browserSignIn(opts, io, BrowserSignInSeam{.openBrowser = oauth::platform::openInSystemBrowser});
}

Result<SignInResult> browserSignIn(const CliOptions& opts, CliIo& io, const BrowserSignInSeam& seam)
{
    const bool gmail = opts.account == "gmail";
    if (!gmail && opts.account != "outlook") {
        return fail("browser sign-in needs -account gmail or outlook, not \"" + opts.account + "\"");
    }
    // Said in the CLI's own terms: where an admin gives the client.
    if (gmail && !oauth::checkGmailRegistration(seam.gmail)) {
        return fail("Gmail sign-in is not available: no Google OAuth client is configured; give -gmail-client-id "
                    "(or YANTU_GMAIL_CLIENT_ID) and YANTU_GMAIL_CLIENT_SECRET");
    }
    if (!gmail && !oauth::checkOutlookRegistration(seam.outlook)) {
        return fail("Outlook sign-in is not available: no Microsoft OAuth client is configured; give "
                    "-outlook-client-id (or YANTU_OUTLOOK_CLIENT_ID)");
    }
    const std::string redirectURI = gmail ? seam.gmail.redirectURI : seam.outlook.redirectURI;
    auto outcome = std::make_shared<Outcome>();

    oauth::SignInHandlers handlers;
    handlers.openBrowser = [&](const std::string& url) -> Result<void> {
        io.err << "Sign in to your " << (gmail ? "Gmail" : "Outlook") << " account in the browser:\n\n  " << url
               << "\n\n";
        if (seam.openBrowser) {
            // A browser that fails to open does not end the sign-in: the handler still returns
            // success, since the address printed above can be opened by hand.
            if (auto opened = seam.openBrowser(url); !opened) {
                io.err << "Could not open a browser (" << opened.error().message()
                       << "); open the address above yourself.\n";
            }
        }
        io.err << "Waiting for the browser to come back to " << redirectURI << " (Ctrl-C gives up)...\n";
        io.err.flush();
        return {};
    };
    handlers.onSuccess = [outcome](const oauth::SignInResult& r) {
        outcome->finish(SignInResult{r.serverAddress, r.serverPort, r.username, r.accessToken, r.tokens});
    };
    handlers.onError = [outcome](const Error& e) { outcome->finish(std::unexpected(e)); };

    if (gmail) {
        oauth::startGmailSignIn(handlers, seam.gmail);
    } else {
        oauth::startOutlookSignIn(handlers, seam.outlook);
    }

    // Taken only after the flow has started, so a handler that calls finish on this same thread
    // cannot deadlock on the mutex.
    std::unique_lock lock(outcome->mu);
    // The result is looked at before the token, so a sign-in that completed wins over a Ctrl-C
    // seen in the same pass. A notify ends the wait at once; a Ctrl-C alone is noticed after about
    // 200 ms at the latest.
    while (!outcome->result) {
        if (io.cancel && io.cancel->fired()) {
            // finish needs this mutex: holding it while stopping the listener would block a
            // callback that is just delivering its result.
            lock.unlock();
            oauth::stopCallbackListener();
            return fail("sign-in cancelled");
        }
        // Ctrl-C only fires a token, so look at it now and then.
        outcome->cv.wait_for(lock, std::chrono::milliseconds(200));
    }
    return *outcome->result;
}

} // namespace yantu::cli
