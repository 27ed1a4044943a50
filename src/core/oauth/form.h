#pragma once
// The form encoding shared by the authorization queries and the token request
// bodies, and its inverse for the redirect's query.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yantu::oauth {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Escapes one key or value: ASCII letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX" with uppercase hexadecimal digits.
std::string formEscape(std::string_view text);

// Sorts the pairs by key in ascending byte order (pairs with the same key keep
// their order) and joins them as key=value with "&".
std::string formEncode(FormPairs pairs);

// Parses a query: pairs separated by "&", "+" read as a space, percent escapes
// decoded. A malformed pair (a bad escape, a ";") is dropped; a pair without "="
// has the empty value. The order of the pairs is kept.
FormPairs parseQuery(std::string_view query);

// The first value of key, or the empty text when the key is absent.
std::string firstValue(const FormPairs& pairs, std::string_view key);

} // namespace yantu::oauth
