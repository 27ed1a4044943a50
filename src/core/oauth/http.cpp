/*
 * Performs blocking HTTPS requests, with a new libcurl handle for each. GET and POST both go
 * through perform, which points libcurl's callbacks at a local Exchange; the body and reason
 * phrase gather there during the transfer and then become the HttpResponse. The one link between
 * requests is an atomic counter: abortHttpRequests raises it, and the progress callback of each
 * running transfer compares it with the value read at the start.
 */
#include "core/oauth/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/trust.h"
#include "core/timeouts.h"

namespace yantu::oauth {

namespace {

void globalInit()
{
    // Requests may begin on several threads, and libcurl's global set-up must come before any
    // handle is made; call_once lets one thread do it while the others wait.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
    std::string body;
    std::string reason;
};

// libcurl delivers the body in pieces without a terminating null, so each is appended by length.
// Returning any other count than the one received would end the transfer with a write error.
size_t onBody(char* data, size_t size, size_t count, void* user)
{
    static_cast<Exchange*>(user)->body.append(data, size * count);
    return size * count;
}

// Keeps the reason phrase of the last status line: an interim "100 Continue"
// is followed by the final one.
size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        auto& reason = static_cast<Exchange*>(user)->reason;
        // Cleared for every status line, so that one without a phrase does not keep the phrase of
        // an earlier line.
        reason.clear();
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.remove_suffix(1);
        }
        // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, and the phrase starts at 13.
        // "HTTP/2 200" has no second space and leaves the reason empty.
        auto sp1 = line.find(' ');
        auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 != std::string_view::npos) {
            reason = std::string(line.substr(sp2 + 1));
        }
    }
    return size * count;
}

// libcurl calls this while it prepares the TLS connection. The cast holds only where libcurl's TLS
// backend is OpenSSL or compatible with it. When the roots cannot be loaded, the error code ends
// the request.
CURLcode addTrustedRoots(CURL*, void* sslCtx, void*)
{
    return loadTrustedRoots(static_cast<SSL_CTX*>(sslCtx)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Bumped by abortHttpRequests: a request that started under an older value ends.
std::atomic<unsigned> abortGeneration{0};

// Called repeatedly during a transfer; a non-zero result makes libcurl abort it. A request begun
// at generation 3 ends once the counter is 4, while one begun afterwards reads 4 and carries on.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const unsigned started = *static_cast<const unsigned*>(user);
    return started != abortGeneration.load() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A non-null postBody makes the request a POST; method serves only the error text. An answer such
// as 302 or 500 is returned as a value, since libcurl neither follows redirects nor fails on error
// statuses unless told to.
Result<HttpResponse> perform(const char* method, const std::string& url, const std::string* postBody,
                             const std::vector<std::string>& headers)
{
    globalInit();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    auto transportError = [&](std::string_view cause) {
        return fail(std::string(method) + " \"" + url + "\": " + std::string(cause));
    };
    if (!curl) {
        return transportError("cannot create an HTTP client");
    }
    CURL* c = curl.get();
    Exchange ex;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& h : headers) {
        // Appending keeps the head of a non-empty list; only the first append makes one.
        curl_slist* head = curl_slist_append(list.get(), h.c_str());
        // A failed append leaves the existing list untouched, and its owner still frees it.
        if (!head) {
            return transportError("cannot build the request");
        }
        if (!list) {
            list.reset(head);
        }
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its time-outs, which does not suit a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Codes and tokens travel over TLS only.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    // Never a request that hangs for ever, and one that the program can call off.
    const Timeouts limits = currentTimeouts();
    // The option is read as a long from variable arguments, hence the cast. To libcurl, 0 means
    // its default connect limit here and no limit at all for the total below.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.httpConnect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.httpTotal.count()));
    // Read before the transfer starts, so an abort that falls between here and curl_easy_perform
    // still counts.
    unsigned generation = abortGeneration.load();
    // Progress reports are off by default; without this line onProgress would not run and the
    // request could not be called off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &generation);
    // The same roots as the IMAP connection: SSL_CERT_FILE (which libcurl does
    // not read by itself), the system's, and on Windows its ROOT store.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addTrustedRoots);
    if (list) {
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    }
    if (postBody) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying the text, so the body must live until the
        // transfer ends. The explicit size lets it contain null bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    }
    CURLcode rc = curl_easy_perform(c);
    // The buffer starts zeroed, so a non-empty first byte means libcurl wrote a detailed message;
    // otherwise the general text for the code is used.
    if (rc != CURLE_OK) {
        return transportError(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    return HttpResponse{code, statusText(code, ex.reason), std::move(ex.body)};
}

// Stands in when the server sent no phrase; an unlisted code gives the empty text.
const char* standardReason(long code)
{
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
    }
}

} // namespace

// Returns without waiting: each running transfer ends when libcurl next calls its progress
// callback.
void abortHttpRequests() { ++abortGeneration; }

std::string statusText(long code, const std::string& reason)
{
    std::string text = std::to_string(code);
    const std::string phrase = reason.empty() ? standardReason(code) : reason;
    // With no reason given, 404 becomes "404 Not Found" and the unlisted 599 just "599", without a
    // trailing space. A phrase from the server takes precedence over the table.
    if (!phrase.empty()) {
        text += ' ';
        text += phrase;
    }
    return text;
}

Result<HttpResponse> httpPostForm(const std::string& url, const std::string& body)
{
    return perform("Post", url, &body, {"Content-Type: application/x-www-form-urlencoded"});
}

Result<HttpResponse> httpGet(const std::string& url, const std::vector<std::string>& headers)
{
    // Without a body libcurl keeps its default method, GET.
    return perform("Get", url, nullptr, headers);
}

} // namespace yantu::oauth
