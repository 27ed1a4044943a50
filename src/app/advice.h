#pragma once
// The window's wording of the facts the core diagnoses (core/diagnosis.h): in
// French, what happened and what to do. The server's or system's own English
// text is shown apart, under "Détails".
#include <optional>

#include <QString>

#include "core/diagnosis.h"
#include "core/mode.h"

namespace yantu::app {

struct Advice {
    QString what; // what happened, one sentence
    QString todo; // what the person can do about it
};

// What the window knows about the failed attempt, to word the advice for it.
struct AdviceContext {
    AuthMode authMode = AuthModePlain;
    QString server; // as entered
    // Messages may be on the server already: running the import again skips
    // them. Not so for a run that failed before storing any: then the advice
    // says what to fix, never just to run it again.
    bool somethingStored = true;
};

// The French advice for a diagnosed fact; a fact never seen gets a general
// advice (run again, show the details to someone who can help).
Advice frenchAdvice(const Diagnosis& diagnosis, const AdviceContext& context = {});

// A refused message's reason in a few words ("Trop grand pour le serveur").
QString frenchRefusalReason(Fact fact);

} // namespace yantu::app
