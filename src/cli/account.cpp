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
        if (!result) {
            result = std::move(r);
        }
        cv.notify_all();
    }
};

} // namespace

Result<SignInResult> browserSignIn(const CliOptions& opts, CliIo& io)
{
    return browserSignIn(opts, io, BrowserSignInSeam{.openBrowser = oauth::platform::openInSystemBrowser});
}

Result<SignInResult> browserSignIn(const CliOptions& opts, CliIo& io, const BrowserSignInSeam& seam)
{
    const bool gmail = opts.account == "gmail";
    if (!gmail && opts.account != "outlook") {
        return fail("browser sign-in needs -account gmail or outlook, not \"" + opts.account + "\"");
    }
    const std::string redirectURI = gmail ? seam.gmail.redirectURI : seam.outlook.redirectURI;
    auto outcome = std::make_shared<Outcome>();

    oauth::SignInHandlers handlers;
    handlers.openBrowser = [&](const std::string& url) -> Result<void> {
        io.err << "Sign in to your " << (gmail ? "Gmail" : "Outlook") << " account in the browser:\n\n  " << url
               << "\n\n";
        if (seam.openBrowser) {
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
        outcome->finish(SignInResult{r.serverAddress, r.serverPort, r.username, r.accessToken});
    };
    handlers.onError = [outcome](const Error& e) { outcome->finish(std::unexpected(e)); };

    if (gmail) {
        oauth::startGmailSignIn(handlers, seam.gmail);
    } else {
        oauth::startOutlookSignIn(handlers, seam.outlook);
    }

    std::unique_lock lock(outcome->mu);
    while (!outcome->result) {
        if (io.cancel && io.cancel->fired()) {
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
