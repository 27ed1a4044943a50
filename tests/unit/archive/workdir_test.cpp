#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/archive/workdir.h"

namespace fs = std::filesystem;
using namespace yantu;

namespace {

class WorkDirTest : public testing::Test {
  protected:
    void SetUp() override
    {
        const char *base = std::getenv("YANTU_TEST_DIR");
        m_dir = fs::path(base ? base : fs::temp_directory_path().string()) / "workdir" /
                testing::UnitTest::GetInstance()->current_test_info()->name();
        m_state = m_dir.string() + "-state";
        fs::remove_all(m_dir);
        fs::remove_all(m_state);
        fs::create_directories(m_dir / "temp");
#ifndef _WIN32
        // Runs note their folders here, not in the real user's state folder.
        ::setenv("XDG_STATE_HOME", m_state.c_str(), 1);
#endif
    }
    void TearDown() override
    {
        fs::remove_all(m_dir);
        fs::remove_all(m_state);
    }
    fs::path dir() const { return m_dir; }
    // Where the runs' notes of their working folders go.
    fs::path records() const { return m_state / "yantu-import" / "working-folders"; }
    // The names in `d`, sorted.
    static std::vector<std::string> names(const fs::path &d)
    {
        std::vector<std::string> out;
        for (auto &e : fs::directory_iterator(d))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // A folder as a run of process `pid` leaves it.
    fs::path leftover(const std::string &name, const std::string &marker)
    {
        fs::create_directories(m_dir / name / "mail" / "Inbox.sbd");
        std::ofstream(m_dir / name / "mail" / "Inbox") << "From x\n";
        if (!marker.empty()) std::ofstream(m_dir / name / ".yantu-import-run") << marker;
        return m_dir / name;
    }

  private:
    fs::path m_dir;
    fs::path m_state;
};

} // namespace

TEST(WorkDirName, DerivesFromTheArchiveAndIsRecognised)
{
    struct Case {
        std::string archive;
        std::string name;
    };
    const Case cases[] = {
        {"/m/backup.tar.gz", "backup.yantu-import-0123456789ab"},
        {"/m/x.backup.tgz", "x.yantu-import-0123456789ab"},
        {"/m/only", "only.yantu-import-0123456789ab"},
        {"/m/CON.tar.gz", "CO%4E.yantu-import-0123456789ab"},
        {"/m/" + std::string(39, 'a') + "é.tar.gz",
         std::string(39, 'a') + ".yantu-import-0123456789ab"}, // whole characters
        {"", ".yantu-import-0123456789ab"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.archive);
        const std::string name = workDirName(c.archive, "0123456789ab");
        EXPECT_EQ(name, c.name);
        EXPECT_TRUE(isWorkDirName(name));
    }
    for (auto other : {"backup", "backup.yantu-import-", "backup.yantu-import-0123456789AB",
                       "backup.yantu-import-0123456789abc", "backup.yantu-import-0123456789a"})
        EXPECT_FALSE(isWorkDirName(other)) << other;
}

TEST_F(WorkDirTest, NewPrivateFolderBesideTheArchiveRemovedAtTheEnd)
{
#ifdef _WIN32
    GTEST_SKIP() << "plants a symbolic link and reads POSIX permission bits";
#else
    const std::string archive = (dir() / "backup.tar.gz").string();
    std::ofstream(archive) << "x";
    // What an earlier version unpacked into, with a planted link: never touched.
    fs::create_directories(dir() / "backup");
    std::ofstream(dir() / "victim") << "keep";
    fs::create_symlink(dir() / "victim", dir() / "backup" / "Inbox");
    std::string path;
    {
        auto a = WorkDir::create(archive, (dir() / "temp").string());
        ASSERT_TRUE(a) << a.error().message();
        auto b = WorkDir::create(archive, (dir() / "temp").string());
        ASSERT_TRUE(b) << b.error().message();
        EXPECT_NE(a->path(), b->path());
        path = a->path();
        EXPECT_EQ(fs::path(path).parent_path(), dir());
        EXPECT_TRUE(isWorkDirName(fs::path(path).filename().string()));
        EXPECT_EQ(a->treePath(), path + "/mail");
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::lstat(a->treePath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        std::ofstream(a->treePath() + "/Inbox") << "From x\n";
        EXPECT_EQ(names(dir() / "temp").size(), 0u);
    }
    EXPECT_EQ(names(dir()), (std::vector<std::string>{"backup", "backup.tar.gz", "temp", "victim"}));
    EXPECT_TRUE(fs::is_symlink(dir() / "backup" / "Inbox"));
    std::ifstream victim(dir() / "victim");
    std::string text;
    victim >> text;
    EXPECT_EQ(text, "keep");
#endif
}

TEST_F(WorkDirTest, TemporaryFolderWhenTheArchivesFolderTakesNothing)
{
#ifdef _WIN32
    GTEST_SKIP() << "uses /proc, a folder no one can write to";
#else
    // procfs accepts no new folder, not even from root.
    auto a = WorkDir::create("/proc/backup.tar.gz", (dir() / "temp").string());
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(fs::path(a->path()).parent_path(), dir() / "temp");
    a->remove();
    EXPECT_TRUE(names(dir() / "temp").empty());

    auto none = WorkDir::create("/proc/backup.tar.gz", "/proc/nowhere");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().message().starts_with("mkdir /proc/backup.yantu-import-")) << none.error().message();
#endif
}

TEST_F(WorkDirTest, LeftoversOfDeadRunsOnlyAreRemoved)
{
#ifdef _WIN32
    GTEST_SKIP() << "plants a symbolic link and names the parent process";
#else
    const std::string header = "yantu-import working folder\npid ";
    // Beyond any pid the kernel hands out: no such process.
    const auto dead = leftover("old.yantu-import-aaaaaaaaaaaa", header + "2147483646\n");
    const auto mine = leftover("mine.yantu-import-bbbbbbbbbbbb", header + std::to_string(::getpid()) + "\n");
    const auto parent = leftover("live.yantu-import-cccccccccccc", header + std::to_string(::getppid()) + "\n");
    const auto unmarked = leftover("user.yantu-import-dddddddddddd", "");
    const auto foreign = leftover("other.yantu-import-eeeeeeeeeeee", "something else\npid 2147483646\n");
    const auto misnamed = leftover("old.yantu-import-x", header + "2147483646\n");
    fs::create_directories(dir() / "target");
    fs::create_symlink(dir() / "target", dir() / "link.yantu-import-ffffffffffff");
    std::ofstream(dir() / "target" / ".yantu-import-run") << header << "2147483646\n";

    // A marker of gigabytes without a line end is read no further than its first bytes.
    const auto huge = leftover("huge.yantu-import-999999999999", "yantu-import working folder");
    fs::resize_file(huge / ".yantu-import-run", std::uintmax_t{4} << 30); // sparse: no disk used

    EXPECT_EQ(removeStaleWorkDirs(dir().string()), 1);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(huge));
    for (const auto &kept : {mine, parent, unmarked, foreign, misnamed, dir() / "target"})
        EXPECT_TRUE(fs::exists(kept)) << kept;

    // The next run beside an archive there removes a dead run's folder on its own.
    const auto dead2 = leftover("old.yantu-import-111111111111", header + "2147483646\n");
    auto w = WorkDir::create((dir() / "old.tar.gz").string(), (dir() / "temp").string());
    ASSERT_TRUE(w);
    EXPECT_FALSE(fs::exists(dead2));
#endif
}

TEST_F(WorkDirTest, ActiveFoldersGoWhenTheWindowCloses)
{
    auto a = WorkDir::create((dir() / "a.tar.gz").string(), (dir() / "temp").string());
    auto b = WorkDir::create((dir() / "b.tar.gz").string(), (dir() / "temp").string());
    ASSERT_TRUE(a && b);
    std::ofstream(a->treePath() + "/Inbox") << "From x\n";
    removeActiveWorkDirs();
    EXPECT_FALSE(fs::exists(a->path()));
    EXPECT_FALSE(fs::exists(b->path()));
    EXPECT_EQ(names(dir()), std::vector<std::string>{"temp"});
#ifndef _WIN32
    EXPECT_TRUE(names(records()).empty()) << "their notes go with them";
#endif
}

TEST_F(WorkDirTest, KilledRunsFoldersGoAtTheNextStartWhereverTheyWere)
{
#ifdef _WIN32
    GTEST_SKIP() << "plants a symbolic link and names the parent process";
#else
    const std::string header = "yantu-import working folder\npid ";
    ::setenv("TMPDIR", (dir() / "temp").c_str(), 1);
    // Each run notes its folder; a folder removed at the end takes its note along.
    fs::create_directories(dir() / "Documents");
    const fs::path records = this->records();
    {
        auto w = WorkDir::create((dir() / "Documents" / "backup.tar.gz").string(), (dir() / "temp").string());
        ASSERT_TRUE(w) << w.error().message();
        const std::string unique = fs::path(w->path()).filename().string().substr(std::string("backup.yantu-import-").size());
        std::ifstream record(records / unique);
        std::string noted;
        std::getline(record, noted);
        EXPECT_EQ(noted, w->path());
    }
    EXPECT_TRUE(names(records).empty());

    // What a killed run leaves, as the note and the folder that a run of a dead
    // process wrote; and notes that must not lead anywhere else.
    const auto note = [&](const std::string &unique, const std::string &folder) {
        std::ofstream(records / unique) << folder << "\n";
    };
    const auto killed = leftover("Documents/backup.yantu-import-aaaaaaaaaaaa", header + "2147483646\n");
    note("aaaaaaaaaaaa", killed.string());
    const auto live = leftover("Documents/live.yantu-import-bbbbbbbbbbbb", header + std::to_string(::getppid()) + "\n");
    note("bbbbbbbbbbbb", live.string());
    note("cccccccccccc", (dir() / "Documents" / "gone.yantu-import-cccccccccccc").string());
    // A note naming a folder of another name, a link to a dead run's folder, a
    // folder not marked as ours: each left alone.
    const auto elsewhere = leftover("Documents/photos", header + "2147483646\n");
    note("dddddddddddd", elsewhere.string());
    const auto target = leftover("target", header + "2147483646\n");
    fs::create_symlink(target, dir() / "Documents" / "link.yantu-import-eeeeeeeeeeee");
    note("eeeeeeeeeeee", (dir() / "Documents" / "link.yantu-import-eeeeeeeeeeee").string());
    const auto unmarked = leftover("Documents/user.yantu-import-ffffffffffff", "");
    note("ffffffffffff", unmarked.string());
    // Folders made before runs took notes: found in the temporary folder.
    const auto unnoted = leftover("temp/old.yantu-import-111111111111", header + "2147483646\n");

    EXPECT_EQ(removeLeftoverWorkDirs(), 2);
    ::unsetenv("TMPDIR");
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(unnoted));
    for (const auto &kept : {live, elsewhere, target, unmarked, dir() / "Documents" / "link.yantu-import-eeeeeeeeeeee"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    // Notes of folders that are gone (or never were ours) are dropped; the others
    // stay for the next start.
    EXPECT_EQ(names(records), (std::vector<std::string>{"bbbbbbbbbbbb", "eeeeeeeeeeee", "ffffffffffff"}));
#endif
}
