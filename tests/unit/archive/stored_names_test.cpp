#include <gtest/gtest.h>

#include "core/archive/stored_names.h"

using namespace yantu;

TEST(StoredNames, EscapesWhatWindowsCannotStore)
{
    struct Case {
        std::string real;
        std::string stored;
    };
    const Case cases[] = {
        {"Inbox", "Inbox"},
        {"Envoyés", "Envoyés"},
        {"Inbox.sbd", "Inbox.sbd"},
        {"...sbd", "...sbd"},
        {"CON", "CO%4E"},
        {"con", "co%6E"},
        {"Nul.txt", "Nu%6C.txt"},
        {"aux.tar.gz", "au%78.tar.gz"},
        {"COM1", "COM%31"},
        {"lpt9.sbd", "lpt%39.sbd"},
        {"CON .x", "CO%4E .x"},
        {"COM0", "COM0"}, // not a device
        {"CONSOLE", "CONSOLE"},
        {"COM10", "COM10"},
        {"a<b>c", "a%3Cb%3Ec"},
        {R"(re: "x"?)", "re%3A %22x%22%3F"},
        {"a|b*c", "a%7Cb%2Ac"},
        {R"(back\slash)", "back%5Cslash"},
        {"50%", "50%25"}, // "%" escaped too, so two different names never meet
        {"tab\there\x01", "tab%09here%01"},
        {std::string("nul\0", 4), "nul%00"},
        {"trailing.", "trailing%2E"},
        {"trailing ", "trailing%20"},
        {"..", ".%2E"},
        {"caf\xe9", "caf%E9"},         // Latin-1, not UTF-8
        {"\xc3\x28", "%C3("},          // a cut sequence
        {"\xed\xa0\x80", "%ED%A0%80"}, // a surrogate
        {"\xf0\x9f\x93\xa7 mail", "\xf0\x9f\x93\xa7 mail"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.real);
        EXPECT_EQ(escapeStoredName(c.real), c.stored);
    }
}

TEST(StoredNames, DistinctNamesPerDirectoryAndTheRealNamesBack)
{
    StoredNames names;
    struct Step {
        std::vector<std::string> real;
        std::string stored;
    };
    const Step steps[] = {
        {{"Inbox"}, "Inbox"},
        {{"Inbox.sbd", "Work"}, "Inbox.sbd/Work"},
        {{"Inbox.SBD", "Work"}, "Inbox.SBD~2/Work"}, // case-only: its own folder
        {{"Inbox.sbd", "Home"}, "Inbox.sbd/Home"},   // the same real folder again
        {{"Inbox.SBD", "Home"}, "Inbox.SBD~2/Home"},
        {{"INBOX"}, "INBOX~2"},
        {{"inbox~2"}, "inbox~2~2"}, // a real name that looks like a renamed one
        {{"CON"}, "CO%4E"},
        {{"con"}, "co%6E"}, // escaped forms differ in case only: distinct all the same
        {{"Inbox.sbd", "CON"}, "Inbox.sbd/CO%4E"},
        {{"Inbox"}, "Inbox"}, // a duplicate entry overwrites its first copy
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.stored);
        EXPECT_EQ(names.store(s.real), s.stored);
        EXPECT_EQ(names.realName(s.stored), s.real.back());
    }
    EXPECT_EQ(names.realName("Inbox.SBD~2"), "Inbox.SBD");
    EXPECT_EQ(names.realName("co%6E"), "con");
    EXPECT_EQ(names.realName("never/stored"), "stored");
}
