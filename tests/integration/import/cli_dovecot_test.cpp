// yantu-import-cli in-process against the private Dovecot: exit statuses, the
// JSON lines and the plain report lines of whole imports.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "core/mbox/reader.h"
#include "support/dovecot.h"
#include "unit/import/test_archive.h"

using namespace yantu;
namespace fs = std::filesystem;

namespace {

class CliDovecot : public yantu::test::DovecotTest {
protected:
    struct Run {
        int status;
        std::string out, err;
    };

    Run cli(std::vector<std::string> args, const std::string& password, bool terminal = false)
    {
        std::ostringstream out, err;
        cli::CliIo io(out, err);
        io.outIsTerminal = terminal;
        io.getEnv = [password](const std::string& k) -> std::optional<std::string> {
            if (k == "YANTU_IMPORT_PASSWORD") return password;
            return std::nullopt;
        };
        io.readSecret = [](const std::string&) { return std::nullopt; };
        io.cancel = std::make_shared<CancellationToken>();
        int status = cli::runCli(args, io);
        return {status, out.str(), err.str()};
    }

    std::string archive(const std::vector<yantu::testing::TarEntry>& entries)
    {
        auto dir = fs::temp_directory_path() / ("yantu-cli-" + prefix());
        fs::create_directories(dir);
        m_dirs.push_back(dir);
        auto file = dir / ("backup" + std::to_string(m_dirs.size()) + ".tar.gz");
        yantu::testing::writeTarGz(file, entries);
        return file.string();
    }

    void TearDown() override
    {
        for (const auto& d : m_dirs) fs::remove_all(d);
        DovecotTest::TearDown();
    }

    std::vector<fs::path> m_dirs;
};

std::vector<nlohmann::json> jsonLines(const std::string& out)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

} // namespace

TEST_F(CliDovecot, ExitStatusTellsWhetherEveryMessageWasImported_Dovecot)
{
    const auto& d = dovecot();
    const std::string big(d.quotaLimit + 100, 'x');
    auto path = archive({{"Inbox", yantu::testing::mbox({{"small"}, {"big", big + "\n"}})}});
    struct Case {
        const char* name;
        std::string user, password;
        int status;
        std::size_t errors; // error lines among the JSON objects
    };
    const Case cases[] = {
        {"every message imported", d.user, d.password, 0, 0},
        {"one message refused", d.quotaUser, d.quotaPassword, 1, 1},
        {"wrong password", d.user, "not-the-password", 1, 1},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = prefix() + "/c" + std::to_string(index++);
        auto r = cli({"-json", "-server", d.host, "-port", d.port, "-user", c.user, "-folder", folder, path},
                     c.password);
        EXPECT_EQ(r.status, c.status) << r.err;
        auto lines = jsonLines(r.out);
        ASSERT_FALSE(lines.empty());
        std::size_t errors = 0, finished = 0;
        for (const auto& l : lines) {
            ASSERT_TRUE(l.contains("text") && l.contains("longtext") && l.contains("error") && l.contains("finished"));
            errors += l["error"].get<bool>();
            finished += l["finished"].get<bool>();
        }
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(finished, 1u);
        EXPECT_TRUE(lines.back()["finished"].get<bool>());
    }
}

TEST_F(CliDovecot, PlainLinesAndRefusalDetailsAsText_Dovecot)
{
    const auto& d = dovecot();
    auto path = archive({{"Inbox", yantu::testing::mbox({{"small"}, {"Too big", std::string(d.quotaLimit + 100, 'x') + "\n"}})}});
    const std::string refused = (fs::path(path).parent_path() / "refused.mbox").string();
    auto r = cli({"-server", d.host, "-port", d.port, "-user", d.quotaUser, "-folder", prefix(), "-refused", refused, path},
                 d.quotaPassword);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Decompressing selected archive\nFinished decompressing\nSuccessfully connected to IMAP server\n"
                     "Created \"" + prefix() + "/Inbox\" mailbox\nProcessed total of 1 mails\nImported 1 mails in \"" +
                         prefix() + "/Inbox\"\nFinished importing: 1 imported, 1 refused\n");
    // The server's own reason, with its code.
    EXPECT_TRUE(r.err.starts_with("Error encountered while processing mails: Failed to execute operation: [LIMIT] "
                                  "Mail size is larger than the maximum size allowed"))
        << r.err;
    EXPECT_NE(r.err.find("1 refused messages written to " + refused), std::string::npos) << r.err;
    std::vector<std::string> saved;
    auto read = yantu::readMboxFile(refused, [&](yantu::MessageReader& m) { saved.push_back(m.bytes()); });
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], yantu::testing::sentBytes({"Too big", std::string(d.quotaLimit + 100, 'x') + "\n"}));
    EXPECT_NE(r.err.find("\nErreur d'importation\n\nSuite à une erreur, le mail suivant n'a pas pu être importé :\n"
                         "- De : Sender <sender@example.org>\n- À : rcpt@example.org\n- Sujet : Too big\n"
                         "- Date : 05 Mar 2015 09:07\n"),
              std::string::npos)
        << r.err;
}

TEST_F(CliDovecot, LiveLineCountsFromTheFirstPass_Dovecot)
{
    const auto& d = dovecot();
    auto path = archive({{"A", yantu::testing::mboxOf(3, "a")}, {"B", yantu::testing::mboxOf(2, "b")}});
    auto r = cli({"-server", d.host, "-port", d.port, "-user", d.user, "-folder", prefix(), path}, d.password, true);
    EXPECT_EQ(r.status, 0) << r.err;
    // The last line is the final state of the live line: every message of the total done.
    EXPECT_NE(r.out.find("Finished importing: 5 imported, 0 refused\n" + prefix() + "/B  5/5 msgs"), std::string::npos) << r.out;
}
