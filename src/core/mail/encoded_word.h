#pragma once
// RFC 2047 encoded words ("=?charset?B|Q?text?=") in header text, decoded to
// UTF-8 without any charset converter: utf-8, iso-8859-1 and us-ascii only.
#include <string>
#include <string_view>

#include "core/error.h"

namespace yantu::mail {

// Decodes every encoded word of `text`. A word whose encoding letter or encoded
// text is malformed stays as written; white space that only separates two encoded
// words is dropped. A word in any other charset fails the whole decoding with
// "mime: unhandled charset \"name\"".
Result<std::string> decodeHeader(std::string_view text);

} // namespace yantu::mail
