/*
 * Turns the JSON text of a server's error challenge into an OAuthErrorReport, reporting bad syntax
 * and wrong types as a failed Result instead of an exception.
 */
#include "core/imap/sasl.h"

#include <nlohmann/json.hpp>

namespace yantu::imap {

Result<OAuthErrorReport> decodeOAuthErrorReport(std::string_view challenge)
{
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(challenge.begin(), challenge.end());
    } catch (const nlohmann::json::exception& e) {
        // An empty challenge ends here too, since it is not valid JSON.
        return fail(e.what());
    }
    if (!doc.is_object()) return fail(std::string("json: cannot decode ") + doc.type_name() + " into an error report");
    OAuthErrorReport report;
    struct Member {
        const char* name;
        std::string* field;
    } members[] = {{"status", &report.status}, {"schemes", &report.schemes}, {"scope", &report.scope}};
    // The first member of a wrong type ends the decoding, so no half-filled report gets out.
    for (const auto& m : members) {
        auto it = doc.find(m.name);
        if (it == doc.end() || it->is_null()) continue;
        if (!it->is_string())
            return fail(std::string("json: cannot decode ") + it->type_name() + " into the string member \"" + m.name +
                        "\"");
        *m.field = it->get<std::string>();
    }
    return report;
}

} // namespace yantu::imap
