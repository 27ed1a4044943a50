/*
 * Turns the value of a Gmail label header into the folders and flags a message should get.
 * parseGmailLabels decodes the value and splits it into labels; placeByLabels then sorts each one
 * with labelKind, collecting folders, flags and the first label that speaks for leaving the
 * message out. English and French names of the built-in labels are recognized, and a label that
 * matches none of the known names or prefixes is taken as the user's own folder.
 */
#include "core/mail/gmail_labels.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/mail/encoded_word.h"

namespace yantu::mail {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// The result is a view into `s`, empty when there are only blanks.
std::string_view trimmed(std::string_view s)
{
    const std::size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

bool anyOf(std::string_view label, std::initializer_list<std::string_view> names)
{
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equalsIgnoreCase(label, n); });
}

// An IMAP keyword: an atom that is no system flag.
bool isKeyword(std::string_view s)
{
    // The backslash test keeps a label from setting a system flag by way of the keyword prefix.
    if (s.empty() || s.front() == '\\') return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && std::string_view("(){%*\"\\]").find(c) == std::string_view::npos;
    });
}

// Keeps the order of first appearance; the comparison is exact, case included.
void addOnce(std::vector<std::string>& list, std::string value)
{
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// "Travail/Clients/" -> "Travail/Clients": empty levels say nothing.
std::string folderOf(std::string_view label)
{
    std::string out;
    std::size_t start = 0;
    // The "<=" allows one last pass with an empty level when the label ends in "/"; `end` then
    // equals the size, and start = end + 1 stops the loop. A label of slashes and blanks only
    // gives an empty string, which the caller must skip.
    while (start <= label.size()) {
        std::size_t end = label.find('/', start);
        if (end == std::string_view::npos) end = label.size();
        const std::string_view level = trimmed(label.substr(start, end - start));
        if (!level.empty()) {
            if (!out.empty()) out += '/';
            out.append(level);
        }
        start = end + 1;
    }
    return out;
}

} // namespace

std::vector<std::string> parseGmailLabels(std::string_view value)
{
    // A charset the decoder does not know leaves the words as written.
    auto decoded = decodeHeader(value);
    // Decoding comes before splitting, so commas and quotes that were inside encoded words act as
    // separators and quotes below.
    const std::string text = decoded ? *decoded : std::string(value);
    std::vector<std::string> labels;
    std::string label;
    bool quoted = false;
    bool wasQuoted = false;
    auto endLabel = [&] {
        // Quoted text is taken exactly, with its inner blanks; only unquoted labels are trimmed.
        // `t` points into `label`, so it has to be copied into the list before the clear. Empty
        // labels, as from ",,", are dropped.
        const std::string_view t = wasQuoted ? std::string_view(label) : trimmed(label);
        if (!t.empty()) labels.emplace_back(t);
        label.clear();
        wasQuoted = false;
    };
    // For example, Inbox, "Travail, 2015" ,Opened gives three labels: the comma inside the quotes
    // is kept as text, and the blanks on both sides of the quotes are lost.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // A backslash takes the next character literally, so a quoted label can contain a
            // quote. As the last character of the text it is kept as itself.
            if (c == '\\' && i + 1 < text.size()) {
                label += text[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                label += c;
            }
        } else if (c == '"') {
            // Blanks before the opening quote are not part of the label.
            if (trimmed(label).empty()) label.clear();
            quoted = true;
            wasQuoted = true;
        } else if (c == ',') {
            endLabel();
        } else if (!(wasQuoted && kBlanks.find(c) != std::string_view::npos)) {
            label += c;
        }
    }
    // The last label has no comma after it; this also closes one whose quote was never ended.
    endLabel();
    return labels;
}

// Whole names are compared before prefixes, and in full, so "Sent/2015" is a user label and not
// the sent folder.
LabelKind labelKind(std::string_view label)
{
    if (anyOf(label, {"Inbox", "Boîte de réception"})) return LabelKind::Inbox;
    if (anyOf(label, {"Sent", "Envoyés", "Messages envoyés"})) return LabelKind::Sent;
    if (anyOf(label, {"Drafts", "Brouillons"})) return LabelKind::Drafts;
    if (anyOf(label, {"Opened", "Ouvert"})) return LabelKind::Opened;
    if (anyOf(label, {"Starred", "Suivis", "Messages suivis"})) return LabelKind::Starred;
    if (anyOf(label, {"Spam"})) return LabelKind::Spam;
    if (anyOf(label, {"Trash", "Corbeille"})) return LabelKind::Trash;
    if (anyOf(label, {"Chat"})) return LabelKind::Chat;
    if (anyOf(label, {"Unread", "Non lus", "Important", "Archived", "Archivés"})) return LabelKind::Dropped;
    auto startsWith = [&](std::string_view prefix) {
        // The label must be longer than the prefix: "IMAP_" alone is a user label, so a Keyword
        // label has at least one character after its prefix.
        return label.size() > prefix.size() && equalsIgnoreCase(label.substr(0, prefix.size()), prefix);
    };
    if (startsWith("Category ") || startsWith("Catégorie ")) return LabelKind::Dropped;
    if (startsWith("IMAP_")) return LabelKind::Keyword;
    return LabelKind::User;
}

// With `copyPerLabel` the message goes to every folder its labels name; without it, to a single
// one. Flags are collected the same way in both cases.
LabelPlacement placeByLabels(const std::vector<std::string>& labels, bool copyPerLabel)
{
    LabelPlacement placement;
    std::string firstUser, sent, drafts, inbox;
    for (const std::string& label : labels) {
        switch (labelKind(label)) {
        case LabelKind::User:
            if (std::string folder = folderOf(label); !folder.empty()) {
                // The copy into firstUser has to come before the move on the next line, which
                // empties `folder`.
                if (firstUser.empty()) firstUser = folder;
                if (copyPerLabel) addOnce(placement.folders, std::move(folder));
            }
            break;
        case LabelKind::Inbox:
        case LabelKind::Sent:
        case LabelKind::Drafts: {
            const LabelKind kind = labelKind(label);
            std::string& slot = kind == LabelKind::Inbox ? inbox : kind == LabelKind::Sent ? sent : drafts;
            // The first label of each kind wins and keeps its own spelling, so a French label
            // gives a French folder name.
            if (slot.empty()) slot = label;
            if (copyPerLabel) addOnce(placement.folders, label);
            if (kind == LabelKind::Drafts) addOnce(placement.flags, "\\Draft");
            break;
        }
        case LabelKind::Opened: addOnce(placement.flags, "\\Seen"); break;
        case LabelKind::Starred: addOnce(placement.flags, "\\Flagged"); break;
        case LabelKind::Keyword:
            // 5 is the length of "IMAP_": "IMAP_$Forwarded" gives the keyword "$Forwarded". A rest
            // that is no valid keyword is silently ignored.
            if (const std::string_view kw = std::string_view(label).substr(5); isKeyword(kw))
                addOnce(placement.flags, std::string(kw));
            break;
        case LabelKind::Spam:
        case LabelKind::Trash:
        case LabelKind::Chat:
            // Only the first such label is recorded, and the folders and flags are still filled in
            // beside it.
            if (placement.leftOutBy.empty()) placement.leftOutBy = label;
            break;
        case LabelKind::Dropped: break;
        }
    }
    if (!copyPerLabel) {
        // The order of this list is the precedence: a message labelled Inbox, Sent and Travail
        // goes to Travail, and one labelled Inbox and Sent goes to Sent.
        for (const std::string* f : {&firstUser, &sent, &drafts, &inbox})
            if (!f->empty()) {
                placement.folders.push_back(*f);
                break;
            }
    }
    // Reached with no folder when the labels carry only state, such as Opened alone, so the result
    // always names at least one folder.
    if (placement.folders.empty()) placement.folders.emplace_back(kArchivesFolder);
    // System flags first, then keywords, as the rest of the import gives them.
    std::stable_partition(placement.flags.begin(), placement.flags.end(),
                          [](const std::string& f) { return f.front() == '\\'; });
    return placement;
}

} // namespace yantu::mail
