#pragma once
// Test archives written at test time with libarchive: a .tar.gz of mbox files
// and ".sbd" directories, plus mbox text built from a few fields per message.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace yantu::testing {

struct TarEntry {
    std::string name;    // relative, "/" separated; a trailing "/" makes a directory
    std::string content; // file content
};

// A .tar.gz, or with `zip` a .zip (deflated entries).
inline void writeTarGz(const std::filesystem::path& file, const std::vector<TarEntry>& entries, bool zip = false)
{
    archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_add_filter_gzip(a);
        archive_write_set_format_pax_restricted(a);
    }
    if (archive_write_open_filename(a, file.string().c_str()) != ARCHIVE_OK)
        throw std::runtime_error(std::string("cannot write ") + file.string() + ": " + archive_error_string(a));
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
#ifdef _WIN32
        // The narrow form would be read in the ANSI code page; names here are UTF-8.
        archive_entry_set_pathname_utf8(entry, e.name.c_str());
#else
        archive_entry_set_pathname(entry, e.name.c_str());
#endif
        bool dir = !e.name.empty() && e.name.back() == '/';
        archive_entry_set_filetype(entry, dir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, dir ? 0755 : 0644);
        archive_entry_set_size(entry, dir ? 0 : static_cast<la_int64_t>(e.content.size()));
        if (zip) archive_entry_set_mtime(entry, 1700000000, 0); // a DOS date needs a year after 1980
        archive_write_header(a, entry);
        if (!dir) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

struct TestMessage {
    TestMessage(std::string s, std::string b = "Hello.\n", std::string h = "")
        : subject(std::move(s)), body(std::move(b)), extraHeaders(std::move(h))
    {
    }
    std::string subject;
    std::string body;
    std::string extraHeaders; // each line ending in "\n"
};

// One mbox message with LF line ends, as a mail client stores it.
inline std::string mboxMessage(const TestMessage& m)
{
    return "From sender@example.org Thu Mar  5 09:07:33 2015\n"
           "From: Sender <sender@example.org>\n"
           "To: rcpt@example.org\n"
           "Subject: " +
           m.subject +
           "\n"
           "Date: Thu, 5 Mar 2015 09:07:33 +0100\n" +
           m.extraHeaders + "\n" + m.body + "\n";
}

// What the server should store for mboxMessage(m) when m's body and extra headers
// hold no "From " lines: the lines after the separator in CR LF form, without the
// empty line that separates messages in the file.
inline std::string sentBytes(const TestMessage& m)
{
    std::string lf = mboxMessage(m);
    lf = lf.substr(lf.find('\n') + 1);
    lf.pop_back(); // the separating empty line
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

inline std::string mbox(const std::vector<TestMessage>& messages)
{
    std::string out;
    for (const auto& m : messages) out += mboxMessage(m);
    return out;
}

// n messages with subjects "<prefix> 1" .. "<prefix> n".
inline std::string mboxOf(int n, const std::string& prefix)
{
    std::vector<TestMessage> messages;
    for (int i = 1; i <= n; ++i) messages.push_back({prefix + " " + std::to_string(i)});
    return mbox(messages);
}

} // namespace yantu::testing
