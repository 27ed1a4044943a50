// Messages written back in mbox form read again as they were sent, each with
// its own separator line.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mbox/reader.h"
#include "core/mbox/writer.h"

using namespace yantu;

namespace {

TEST(MboxWriter, WhatIsWrittenReadsBackByteForByteWithItsOwnFromLine)
{
    // (envelope, message)
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"alice@example.org Thu Mar  5 09:07:33 2015", "From: a@example.org\r\nSubject: one\r\n\r\nHello.\r\n"},
        // Body lines that would start a message are quoted on the way out.
        {"MAILER-DAEMON Fri Jan  2 10:00:00 2009", "Subject: two\r\n\r\nFrom here on\r\nFrom the top\r\n\r\n\r\n"},
        // A bare "From " line stays bare; a message without a line end gets one.
        {"", "Subject: three\r\n\r\nno end"},
        {"x@y Sat Jan  3 11:00:00 2009", ""},
    };
    std::string file;
    for (const auto& [envelope, bytes] : messages) appendMboxMessage(file, envelope, bytes);
    EXPECT_NE(file.find("\r\n>From here on\r\n>From the top\r\n"), std::string::npos);

    std::vector<std::pair<std::string, std::string>> read;
    MboxSplitter splitter([&](MessageReader& m) { read.emplace_back(m.envelope(), m.bytes()); });
    ASSERT_TRUE(splitter.feed(file));
    ASSERT_TRUE(splitter.finish());
    auto expected = messages;
    expected[2].second += "\r\n";
    EXPECT_EQ(read, expected);
}

} // namespace
