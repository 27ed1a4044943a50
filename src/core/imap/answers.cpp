/*
 * Each reader checks the number of fields, the keyword and the list's shape before it indexes into
 * a response, and gives nothing on a mismatch, so a caller can try a response against one reader
 * after another. Keywords are compared without regard to case, and numbers go through one strict
 * conversion. The last function instead turns a command's completion into success or an error.
 */
#include "core/imap/answers.h"

#include <charconv>

#include "core/ascii.h"

namespace yantu::imap {

std::optional<std::uint64_t> numberOf(const Value& v)
{
    if (v.type != Value::Type::Atom) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
    // from_chars stops quietly at the first character that is not a digit, so the end is compared
    // too: "12a" is refused. A number beyond 64 bits is reported through ec.
    if (ec != std::errc() || end != v.text.data() + v.text.size() || v.text.empty()) return std::nullopt;
    return n;
}

std::optional<ListEntry> listEntry(const Response& r)
{
    // The fields are the keyword, the flags, the hierarchy delimiter and the name, hence at least
    // four.
    if (r.fields.size() < 4 || !equalsIgnoreCase(r.fields[0].text, "LIST") || r.fields[1].type != Value::Type::List)
        return std::nullopt;
    ListEntry entry{r.fields[3].text};
    for (const Value& flag : r.fields[1].items) {
        if (equalsIgnoreCase(flag.text, "\\NonExistent")) entry.nonExistent = true;
        if (equalsIgnoreCase(flag.text, "\\NoSelect")) entry.noSelect = true;
    }
    return entry;
}

std::optional<StatusMessages> statusMessages(const Response& r)
{
    if (r.fields.size() < 3 || !equalsIgnoreCase(r.fields[0].text, "STATUS")) return std::nullopt;
    const Value& items = r.fields.back();
    if (items.type != Value::Type::List) return std::nullopt;
    // Items come as name and value in turn. The bound i + 1 leaves out a last name that has no
    // value.
    for (std::size_t i = 0; i + 1 < items.items.size(); i += 2) {
        if (!equalsIgnoreCase(items.items[i].text, "MESSAGES")) continue;
        const auto n = numberOf(items.items[i + 1]);
        // A count beyond 32 bits drops the whole answer, so the cast below cannot cut it short.
        if (!n || *n > UINT32_MAX) return std::nullopt;
        return StatusMessages{r.fields[1].text, static_cast<std::uint32_t>(*n)};
    }
    return std::nullopt;
}

std::optional<FetchedHeader> fetchedHeader(const Response& r, bool withText)
{
    // The message number comes first here, so the keyword is the second field.
    if (r.fields.size() < 3 || !equalsIgnoreCase(r.fields[1].text, "FETCH") || r.fields[2].type != Value::Type::List)
        return std::nullopt;
    const auto& list = r.fields[2].items;
    FetchedHeader fetched;
    bool haveHeader = false;
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
        const std::string key = toUpperAscii(list[i].text);
        const Value& value = list[i + 1];
        if (key == "UID") {
            // A UID that is not a number becomes 0, which the check after the loop refuses.
            fetched.uid = static_cast<std::uint32_t>(numberOf(value).value_or(0));
        } else if (key == "RFC822.SIZE") {
            fetched.size = numberOf(value).value_or(0);
        } else if (key.starts_with("BODY[HEADER.FIELDS")) {
            // NIL: the server holds none of the fields.
            fetched.header = value.type == Value::Type::String ? std::string_view(value.text) : std::string_view();
            haveHeader = true;
        } else if (key == "BODY[TEXT]") {
            // A NIL body becomes an empty view, which still counts as present; text stays unset
            // only when the item is missing.
            fetched.text = value.type == Value::Type::String ? std::string_view(value.text) : std::string_view();
        }
    }
    if (!haveHeader || fetched.uid == 0 || (withText && !fetched.text)) return std::nullopt;
    return fetched;
}

std::optional<std::vector<std::uint32_t>> searchNumbers(const Response& r)
{
    if (r.fields.empty() || !equalsIgnoreCase(r.fields[0].text, "SEARCH")) return std::nullopt;
    std::vector<std::uint32_t> numbers;
    // Starts after the keyword and passes over what is not a 32-bit number. A bare "SEARCH" gives
    // an empty list, meaning no match, which differs from nothing.
    for (std::size_t i = 1; i < r.fields.size(); ++i)
        if (auto n = numberOf(r.fields[i]); n && *n <= UINT32_MAX) numbers.push_back(static_cast<std::uint32_t>(*n));
    return numbers;
}

std::optional<bool> quotaRoomFor(const Response& r, std::uint64_t bytes)
{
    if (r.fields.size() < 3 || !equalsIgnoreCase(r.fields[0].text, "QUOTA") || r.fields[2].type != Value::Type::List)
        return std::nullopt;
    std::optional<bool> room;
    const auto& items = r.fields[2].items;
    // Each resource takes three items: name, usage, limit. One whose numbers can't be read is
    // skipped and has no say in the answer.
    for (std::size_t i = 0; i + 2 < items.size(); i += 3) {
        const auto usage = numberOf(items[i + 1]);
        const auto limit = numberOf(items[i + 2]);
        if (!usage || !limit) continue;
        const std::string& resource = items[i].text;
        bool fits = true;
        // With usage 512, limit 1024 and 524288 bytes, 524288 + 524288 equals the limit of 1048576
        // and fits; one byte more does not. A resource of another name leaves fits true.
        if (equalsIgnoreCase(resource, "STORAGE"))
            fits = *usage * 1024 + bytes <= *limit * 1024;
        else if (equalsIgnoreCase(resource, "MESSAGE"))
            fits = *usage + 1 <= *limit;
        // Stays unset until a resource has been read; after that, a single one without room keeps
        // the answer false.
        room = room.value_or(true) && fits;
    }
    return room;
}

// An error in place of a completion is passed on unchanged, while a completion with any status but
// "OK" is made into an error by responseError.
Result<void> okOr(const Result<Response>& completion)
{
    if (!completion) return std::unexpected(completion.error());
    if (completion->status != "OK") return fail(responseError(*completion));
    return {};
}

} // namespace yantu::imap
