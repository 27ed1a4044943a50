#include <gtest/gtest.h>

#include "core/mail/gmail_labels.h"
#include "core/mail/header.h"
#include "core/mail/status.h"

using namespace yantu::mail;

TEST(GmailLabels, SplitAtCommasOutsideQuotesAfterDecoding)
{
    struct Case {
        const char* value;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {"Inbox,Opened,Travail/Clients", {"Inbox", "Opened", "Travail/Clients"}},
        {"\"Amis, proches\",Opened", {"Amis, proches", "Opened"}},
        {" Sent ,  \"a \\\"b\\\", c\" , ,", {"Sent", "a \"b\", c"}},
        // Encoded words are decoded before splitting, the field unfolded by the header reader.
        {"=?UTF-8?Q?Famille_=C3=A9t=C3=A9?=,=?UTF-8?B?Qm/DrnRlIGRlIHLDqWNlcHRpb24=?=",
         {"Famille été", "Boîte de réception"}},
        {"=?koi8-r?B?9MXT1A==?=,Inbox", {"=?koi8-r?B?9MXT1A==?=", "Inbox"}}, // a charset not known: as written
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto labels = parseGmailLabels(c.value);
        EXPECT_EQ(labels, c.labels);
    }
}

TEST(GmailLabels, FoldersAndFlagsByChoice)
{
    struct Case {
        std::vector<std::string> labels;
        std::vector<std::string> oneFolder, perLabel, flags;
        std::string leftOutBy = {};
    };
    const Case cases[] = {
        // The first own label in the list's order, whatever else comes before it.
        {{"Inbox", "Opened", "Travail/Clients", "Famille"}, {"Travail/Clients"}, {"Inbox", "Travail/Clients", "Famille"},
         {"\\Seen"}},
        {{"Sent", "Inbox", "Starred"}, {"Sent"}, {"Sent", "Inbox"}, {"\\Flagged"}},
        {{"Boîte de réception", "Ouvert", "Important"}, {"Boîte de réception"}, {"Boîte de réception"}, {"\\Seen"}},
        {{"Envoyés", "Boîte de réception"}, {"Envoyés"}, {"Envoyés", "Boîte de réception"}, {}},
        {{"Archived", "Category Updates", "Catégorie Promotions", "Unread", "Non lus"}, {"Archives"}, {"Archives"}, {}},
        {{}, {"Archives"}, {"Archives"}, {}},
        {{"Drafts", "IMAP_$Forwarded", "IMAP_bad keyword", "Opened"}, {"Drafts"}, {"Drafts"},
         {"\\Draft", "\\Seen", "$Forwarded"}},
        // Nested labels: empty levels say nothing; a label given twice is one folder.
        {{"/Projets//2024/", "Projets/2024"}, {"Projets/2024"}, {"Projets/2024"}, {}},
        {{"Travail", "Spam"}, {"Travail"}, {"Travail"}, {}, "Spam"},
        {{"Corbeille", "Ouvert"}, {"Archives"}, {"Archives"}, {"\\Seen"}, "Corbeille"},
        {{"Chat"}, {"Archives"}, {"Archives"}, {}, "Chat"},
        // Other languages: the label as written, one of the user's.
        {{"Posteingang", "Gesendet"}, {"Posteingang"}, {"Posteingang", "Gesendet"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.labels));
        const LabelPlacement one = placeByLabels(c.labels, false);
        const LabelPlacement each = placeByLabels(c.labels, true);
        EXPECT_EQ(one.folders, c.oneFolder);
        EXPECT_EQ(each.folders, c.perLabel);
        EXPECT_EQ(one.flags, c.flags);
        EXPECT_EQ(each.flags, c.flags);
        EXPECT_EQ(one.leftOutBy, c.leftOutBy);
    }
}

TEST(GmailLabels, StateOfAMessageFromItsLabelsUnlessItsOwnFieldsSay)
{
    EXPECT_EQ(messageState("X-Gmail-Labels: Inbox,\r\n Opened,Starred\r\nSubject: s\r\n\r\nb\r\n").flags,
              (std::vector<std::string>{"\\Seen", "\\Flagged"}));
    EXPECT_EQ(messageState("X-Gmail-Labels: Inbox\r\n\r\n").flags, std::vector<std::string>{});
    // A mail program's own state is newer than the export's.
    EXPECT_EQ(messageState("X-Gmail-Labels: Opened\r\nStatus: O\r\n\r\n").flags, std::vector<std::string>{});
    EXPECT_EQ(messageState("X-Gmail-Labels: Starred\r\nX-Mozilla-Status: 0001\r\n\r\n").flags,
              std::vector<std::string>{"\\Seen"});
    // readpst marks read mail with Status: RO.
    EXPECT_EQ(messageState("Status: RO\r\n\r\n").flags, std::vector<std::string>{"\\Seen"});
}
