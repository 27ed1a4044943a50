// Refused messages written back to an mbox file read again as they were sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string_view>
#include <vector>

#include "core/mbox/reader.h"
#include "core/mbox/writer.h"

namespace fs = std::filesystem;
using namespace yantu;

namespace {

TEST(MboxWriter, WhatIsWrittenReadsBackByteForByte)
{
    const std::vector<std::string_view> messages = {
        "From: a@example.org\r\nSubject: one\r\n\r\nHello.\r\n",
        // Body lines that would start a message are quoted on the way out.
        "Subject: two\r\n\r\nFrom here on\r\nFrom the top\r\n\r\n\r\n",
        "Subject: three\r\n\r\n",
    };
    const fs::path file = fs::temp_directory_path() / ("yantu-writer-" + std::to_string(std::random_device{}()) + ".mbox");
    ASSERT_TRUE(writeMboxFile(file.string(), messages));
    std::vector<std::string> read;
    auto ok = readMboxFile(file.string(), [&](MessageReader& m) { read.push_back(m.bytes()); });
    fs::remove(file);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(read, std::vector<std::string>(messages.begin(), messages.end()));
    EXPECT_NE(mboxBytes(messages).find("\r\n>From here on\r\n>From the top\r\n"), std::string::npos);
}

TEST(MboxWriter, AFileThatCannotBeWrittenSaysWhere)
{
    const std::vector<std::string_view> one = {"Subject: x\r\n\r\n"};
    auto written = writeMboxFile("/nonexistent/yantu/dir/refused.mbox", one);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message().find("/nonexistent/yantu/dir/refused.mbox"), std::string::npos);
}

} // namespace
