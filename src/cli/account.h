#pragma once
#include <functional>
#include <string>

#include "cli/cli.h"
#include "core/error.h"
#include "core/oauth/clients.h"
#include "core/oauth/gmail.h"
#include "core/oauth/outlook.h"

namespace yantu::cli {

// What a browser sign-in gives the import: the provider's IMAP server and port,
// the account's address (Gmail only; empty for Outlook) and the access token.
struct SignInResult {
    std::string serverAddress;
    std::string serverPort;
    std::string username;
    std::string accessToken;
    AccessTokenSourcePtr tokens; // renews accessToken during the run
};

// The OAuth clients given to the CLI: each identifier from its switch, else its
// environment variable; the Google secret from YANTU_GMAIL_CLIENT_SECRET.
oauth::OAuthClients configuredClients(const CliOptions& opts, CliIo& io);

// Runs the Gmail or Outlook browser sign-in from a terminal (opts.account says
// which): prints the consent URL, tries to open the browser, waits for the redirect.
Result<SignInResult> browserSignIn(const CliOptions& opts, CliIo& io);

// What the sign-in reaches outside the program; tests pass a mock provider and
// a scripted browser.
struct BrowserSignInSeam {
    oauth::GmailProvider gmail = oauth::gmailProvider();
    oauth::OutlookProvider outlook = oauth::outlookProvider();
    std::function<Result<void>(const std::string& url)> openBrowser;
};
Result<SignInResult> browserSignIn(const CliOptions& opts, CliIo& io, const BrowserSignInSeam& seam);

} // namespace yantu::cli
