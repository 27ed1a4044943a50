#pragma once
// The CLI's wording of the facts the core diagnoses (core/diagnosis.h): one
// line of English advice printed after the error itself.
#include <string>

#include "core/diagnosis.h"
#include "core/mode.h"

namespace yantu::cli {

// "" when there is nothing more useful to say than the error.
std::string englishAdvice(const Diagnosis& diagnosis, AuthMode authMode = AuthModePlain,
                          const std::string& server = {});

} // namespace yantu::cli
