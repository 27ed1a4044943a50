#pragma once
// The HTTPS requests of the sign-in flows, on libcurl. A transport failure names
// the method and the quoted URL; any answer, whatever its status, is a value.
#include <string>
#include <vector>

#include "core/error.h"

namespace yantu::oauth {

struct HttpResponse {
    long status = 0;
    std::string statusText; // "400 Bad Request": the code, a space and the reason phrase
    std::string body;
};

// POST with content type application/x-www-form-urlencoded.
Result<HttpResponse> httpPostForm(const std::string& url, const std::string& body);

// GET with extra request headers ("Name: value").
Result<HttpResponse> httpGet(const std::string& url, const std::vector<std::string>& headers);

// Ends every request in progress at once, with a transport failure ("callback
// aborted"); requests started afterwards run normally. Each request is also
// bounded by the time-outs of core/timeouts.h.
void abortHttpRequests();

// The status text from the code and the status line's reason phrase; HTTP/2
// has no reason phrase, so the standard one for the code is used.
std::string statusText(long code, const std::string& reason);

} // namespace yantu::oauth
