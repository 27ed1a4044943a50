// Archives are made at test time with the real tools (GNU tar, bsdtar) and, for
// entries those tools refuse to write, with Python's tarfile.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/archive/extract.h"
#include "core/paths.h"
#include "core/archive/stored_names.h"

namespace fs = std::filesystem;
using namespace yantu;

namespace {

// The command is wrapped in single quotes for bash, so it must not contain any itself; the tests
// below use double quotes instead. Output is discarded, which leaves the exit status as the only
// sign of failure. For a pipeline that is the status of its last command.
int sh(const std::string& cmd) { return std::system(("bash -c '" + cmd + "' >/dev/null 2>&1").c_str()); }

// A file that cannot be opened reads as an empty string, just like an empty file. Where that
// difference matters, a test has to check existence or size as well.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates missing parent directories and replaces the file's old contents. Binary mode keeps the
// bytes exactly as given.
void spit(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Every file and directory below `root`, relative, with the files' contents.
std::map<std::string, std::string> tree(const fs::path& root)
{
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        // Keys are relative to root, so the trees of two different directories can be compared
        // with ==. Empty directories count too, through their "<dir>" entry, but permissions and
        // times are not part of the comparison.
        auto rel = fs::relative(e.path(), root).string();
        out[rel] = e.is_directory() ? "<dir>" : slurp(e.path());
    }
    return out;
}

// Keeps the nine rwx bits and drops setuid, setgid and sticky, which a directory may inherit from
// its parent and which would upset an exact comparison.
unsigned modeOf(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777; }

unsigned currentUmask()
{
#ifdef _WIN32
    return 0;
#else
    // The umask can only be read by setting it, so it is 0 for a moment and then put back. Files
    // created by another thread in between would get wider permissions.
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
#endif
}

// Gives each test its own directory, named after suite and test. It is emptied before the test
// rather than after it, so the archives and the unpacked files of a failed run remain for
// inspection.
class Extract : public testing::Test {
protected:
    void SetUp() override
    {
#ifdef _WIN32
        GTEST_SKIP() << "these archives are made with bash, tar and Python";
#endif
        const char* base = std::getenv("YANTU_TEST_DIR");
        auto* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        m_dir = fs::path(base ? base : fs::temp_directory_path().string()) / "archive" / name;
        // Leftovers of an earlier run would break the tests that expect "out" not to exist, and
        // would make a plain mkdir in their shell commands fail.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    fs::path dir() const { return m_dir; }
    // Python builds hostile or hand-made archives; `body` adds members to `t`.
    void python(const std::string& archive, const std::string& body, const std::string& mode = "w:gz")
    {
        // The body is pasted inside the with block, so each of its lines needs four spaces of
        // indentation. Keyword arguments are set directly on the TarInfo, which is how links,
        // devices and odd modes get in. The size comes from data, so entries without data have
        // size 0.
        spit(m_dir / "mk.py", "import tarfile, io\n"
                              "def add(t, name, data=b'', **kw):\n"
                              "    i = tarfile.TarInfo(name); i.size = len(data)\n"
                              "    for k, v in kw.items(): setattr(i, k, v)\n"
                              "    t.addfile(i, io.BytesIO(data) if data else None)\n"
                              "with tarfile.open('" + archive + "', '" + mode + "', format=tarfile.GNU_FORMAT) as t:\n" +
                                  body);
        // A fatal assertion leaves only this helper, not the test that called it. The test carries
        // on and then fails when it reads the archive.
        ASSERT_EQ(sh("cd " + m_dir.string() + " && python3 mk.py"), 0);
    }
    // Entries outside the destination would land here or above.
    std::size_t entriesBeside() const
    {
        std::size_t n = 0;
        // Leaves out the destination, the archives and mk.py, so 0 means that nothing escaped. A
        // test that puts other files into dir(), such as a source tree or an uncompressed tar,
        // cannot expect 0.
        for (auto& e : fs::directory_iterator(m_dir))
            n += e.path().filename() != "out" && e.path().extension() != ".gz" && e.path().extension() != ".py";
        return n;
    }

private:
    fs::path m_dir;
};

// Covers the shapes that tar formats treat differently: an empty file, an empty directory, a
// non-ASCII name, a file of many blocks and a long path. That path has 50 + 1 + 84 + 1 + 14 = 150
// characters, more than the 100-byte name field of a tar header, so each format needs its own way
// of storing the rest.
void makeSourceTree(const fs::path& src)
{
    spit(src / "Inbox", "From a\nSubject: x\n\nbody\n");
    spit(src / "Inbox.sbd" / "Work", "From b\n\nwork\n");
    spit(src / "Inbox.sbd" / "Work.sbd" / "Old", std::string(300000, 'o'));
    spit(src / "Envoyés", "From c\n\nnon-ASCII name\n");
    spit(src / std::string(50, 'd') / (std::string(80, 'n') + ".sbd") / "long-name-file", "deep\n");
    spit(src / "empty", "");
    fs::create_directories(src / "lonely.sbd");
    // The mode differs from the 0700 expected after unpacking, so a test can tell that the entry's
    // mode was not copied.
    fs::permissions(src / "lonely.sbd", static_cast<fs::perms>(0750));
}

} // namespace

TEST_F(Extract, UnpacksWhatRealToolsWrite)
{
    struct Case {
        const char* name;
        const char* command; // run in dir(), archive a.tar.gz from src
    };
    // The last case cuts the tar after byte 20000 and compresses the two parts separately. The
    // reader must go on past the first gzip trailer, and since 39 * 512 = 19968, the cut also
    // falls 32 bytes into a tar block.
    const Case cases[] = {
        {"gnu", "tar --format=gnu -czf a.tar.gz -C src ."},
        {"pax", "tar --format=pax -czf a.tar.gz -C src ."},
        {"ustar", "tar --format=ustar -czf a.tar.gz -C src ."},
        {"bsdtar", "bsdtar -czf a.tar.gz -C src ."},
        {"bsdtar pax, names without ./", "cd src && bsdtar --format=pax -czf ../a.tar.gz *"},
        {"gzip of two members", "tar --format=gnu -cf a.tar -C src . && head -c 20000 a.tar | gzip > a.tar.gz"
                                " && tail -c +20001 a.tar | gzip >> a.tar.gz"},
    };
    makeSourceTree(dir() / "src");
    const auto expected = tree(dir() / "src");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir() / "out");
        // Without this, a tool that failed to write its archive could leave the previous case's
        // one to be tested again.
        fs::remove(dir() / "a.tar.gz");
        ASSERT_EQ(sh("cd " + dir().string() + " && " + c.command), 0);
        auto r = extractTarGz((dir() / "a.tar.gz").string(), (dir() / "out").string());
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(tree(dir() / "out"), expected);
        // Expected modes depend on the umask of whoever runs the tests: with 022, a file gets 0644
        // and a directory stays at 0700.
        const unsigned mask = currentUmask();
        EXPECT_EQ(modeOf(dir() / "out" / "Inbox"), 0666u & ~mask);
        EXPECT_EQ(modeOf(dir() / "out" / "lonely.sbd"), 0700u & ~mask); // owner only, whatever the entry says
    }
}

TEST_F(Extract, BadInputIsAClearErrorAndNothingIsCreated)
{
    spit(dir() / "plain.txt", "just text, not gzip at all\n");
    spit(dir() / "empty.gz", "");
    ASSERT_EQ(sh("cd " + dir().string() + " && mkdir s && echo hi > s/f && tar -cf raw.tar -C s ."
                 " && echo not a tar | gzip > text.tar.gz"),
              0);
    struct Case {
        const char* archive;
        std::string error;
    };
    const Case cases[] = {
        {"missing.tar.gz", "open " + (dir() / "missing.tar.gz").string() + ": No such file or directory"},
        {"plain.txt", "gzip: invalid header"},
        {"empty.gz", "gzip: invalid header"},
        {"raw.tar", "gzip: invalid header"}, // a tar that is not compressed
        {"text.tar.gz", "Unrecognized archive format"}, // gzip, but no tar inside
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        auto r = extractTarGz((dir() / c.archive).string(), (dir() / "out").string());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        // Input that is refused before a first entry must not leave an empty destination behind.
        // An archive that is valid but has no entries does create it, as EndOfArchiveForms checks.
        EXPECT_FALSE(fs::exists(dir() / "out"));
    }
}

TEST_F(Extract, DamagedStreamsFailWithTheReadersError)
{
    // Random bytes do not compress, so the archive stays about 3 MB long and its middle lies
    // inside the data of "big", far from the headers and the gzip trailer.
    ASSERT_EQ(sh("cd " + dir().string() + " && mkdir s && head -c 3000000 /dev/urandom > s/big && echo small > s/z"
                 " && tar --format=gnu -czf good.tar.gz -C s big z"),
              0);
    const std::string good = slurp(dir() / "good.tar.gz");
    auto variant = [&](const char* name, std::string bytes) {
        spit(dir() / name, bytes);
        return (dir() / name).string();
    };
    std::string badCrc = good;
    // A gzip stream ends with eight bytes: four of CRC-32, then four of uncompressed length, low
    // byte first. Index size - 8 is thus the first CRC byte and size - 1 the highest length byte.
    // Cutting off four bytes, as a case below does, removes just the length.
    badCrc[badCrc.size() - 8] ^= 0x55; // the trailer's CRC-32
    std::string badLength = good;
    badLength[badLength.size() - 1] ^= 0x01; // the trailer's length
    std::string flipped = good;
    flipped[good.size() / 2] ^= 0xff; // inside the compressed data

    struct Case {
        std::string archive;
        std::string error; // a part of the expected text
    };
    // The variants are written while this table is initialised, so they all exist before the loop
    // starts. For the flipped byte only the prefix is checked, since the message depends on
    // whether the decoder trips over the byte itself or only over the checksum at the end.
    const Case cases[] = {
        {variant("cut-in-data.tar.gz", good.substr(0, good.size() / 2)), "gzip: unexpected end of file"},
        {variant("cut-in-trailer.tar.gz", good.substr(0, good.size() - 4)), "gzip: unexpected end of file"},
        {variant("bad-crc.tar.gz", badCrc), "gzip: incorrect data check"},
        {variant("bad-length.tar.gz", badLength), "gzip: incorrect length check"},
        {variant("flipped.tar.gz", flipped), "gzip: "},
    };
    // "out" is not cleared between the cases, as entries unpacked before the damage may stay. Only
    // the error is checked here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        auto r = extractTarGz(c.archive, (dir() / "out").string());
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
}

TEST_F(Extract, CorruptTarHeaderIsTheTarReadersError)
{
    // A valid gzip stream around a tar whose second header has a wrong checksum.
    python("in.tar", "    add(t, 'a', b'x' * 10)\n    add(t, 'b', b'y' * 10)\n", "w");
    // The first entry takes a 512-byte header and one padded data block, so the second header
    // starts at 1024. Offset 1030 is in its name field, after the NUL that ends "b": the name
    // still reads the same, but the header checksum no longer fits. conv=notrunc keeps dd from
    // cutting the file there.
    ASSERT_EQ(sh("cd " + dir().string() +
                 " && printf X | dd of=in.tar bs=1 seek=1030 conv=notrunc && gzip -c in.tar > bad.tar.gz"),
              0);
    auto r = extractTarGz((dir() / "bad.tar.gz").string(), (dir() / "out").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Damaged tar archive");
    EXPECT_EQ(slurp(dir() / "out" / "a"), "xxxxxxxxxx"); // the entry before it stays
    EXPECT_FALSE(fs::exists(dir() / "out" / "b"));
}

TEST_F(Extract, HostileEntriesWriteNothingOutside)
{
    struct Case {
        const char* name;
        const char* members;
        bool fails;
        std::vector<std::string> present; // below out/ afterwards
    };
    // A name that leaves the destination once folded stops the run: "first" stays, "after" is not
    // written. "a/../../evil" folds to "../evil", and not even "a" may appear. "a/b/../c" folds to
    // "a/c" without creating "b". Skipped links do not stop the run, so "escape" must become a
    // real directory when the file below it arrives; had the link been made, that file would have
    // landed beside "out".
    const Case cases[] = {
        {"dot-dot file", "    add(t, 'first', b'1')\n    add(t, '../evil', b'x')\n    add(t, 'after', b'2')\n", true,
         {"first"}},
        {"dot-dot inside", "    add(t, 'a/../../evil', b'x')\n", true, {}},
        {"dot-dot directory", "    add(t, '../evil.sbd', type=tarfile.DIRTYPE, mode=0o755)\n", true, {}},
        {"absolute name stays below", "    add(t, '/abs/file', b'x')\n", false, {"abs", "abs/file"}},
        {"folding that stays inside", "    add(t, 'a/b/../c', b'x')\n", false, {"a", "a/c"}},
        {"links and devices skipped",
         "    add(t, 'sym', type=tarfile.SYMTYPE, linkname='/etc/passwd')\n"
         "    add(t, 'escape', type=tarfile.SYMTYPE, linkname='..')\n"
         "    add(t, 'hard', type=tarfile.LNKTYPE, linkname='../outside')\n"
         "    add(t, 'chr', type=tarfile.CHRTYPE, devmajor=1, devminor=3)\n"
         "    add(t, 'blk', type=tarfile.BLKTYPE, devmajor=7, devminor=0)\n"
         "    add(t, 'fifo', type=tarfile.FIFOTYPE)\n"
         "    add(t, 'escape/through-link', b'x')\n"
         "    add(t, 'after', b'data')\n",
         false,
         {"after", "escape", "escape/through-link"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir() / "out");
        python("h.tar.gz", c.members);
        auto r = extractTarGz((dir() / "h.tar.gz").string(), (dir() / "out").string());
        EXPECT_EQ(!r, c.fails) << (r ? "" : r.error().message());
        if (!r) {
            EXPECT_NE(r.error().message().find("outside"), std::string::npos) << r.error().message();
        }
        std::vector<std::string> present;
        // The iterator throws if "out" does not exist, so the destination has to be there even in
        // the cases that fail.
        for (auto& e : fs::recursive_directory_iterator(dir() / "out"))
            present.push_back(fs::relative(e.path(), dir() / "out").string());
        // Directory iteration has no defined order, so the names are sorted to match the lists
        // above.
        std::sort(present.begin(), present.end());
        EXPECT_EQ(present, c.present);
        EXPECT_EQ(entriesBeside(), 0u);
        // entriesBeside() looks only at the level next to "out"; this looks one level higher.
        EXPECT_FALSE(fs::exists(dir().parent_path() / "evil"));
        EXPECT_FALSE(fs::is_symlink(dir() / "out" / "escape"));
    }
}

TEST_F(Extract, EndOfArchiveForms)
{
    struct Case {
        const char* name;
        const char* shell; // writes a.tar.gz in dir()
        std::vector<std::string> present;
    };
    // A tar normally ends with two zero blocks of 512 bytes, the 1024 bytes of the first case.
    // t.tar holds one header block and one data block for "f", so 1024 bytes of it stop right
    // after the data and 1536 bytes include a single zero block. All these forms count as a normal
    // end.
    const Case cases[] = {
        {"only the end blocks", "head -c 1024 /dev/zero | gzip > a.tar.gz", {}},
        {"empty tar stream", "printf \"\" | gzip > a.tar.gz", {}},
        {"no end blocks", "python3 -c \"import sys; sys.stdout.buffer.write(open(\\\"t.tar\\\",\\\"rb\\\").read()[:1024])\" "
                          "| gzip > a.tar.gz",
         {"f"}},
        {"one zero block then the end", "head -c 1536 t.tar | gzip > a.tar.gz", {"f"}},
    };
    ASSERT_EQ(sh("cd " + dir().string() + " && mkdir s && printf abc > s/f && tar --format=ustar -cf t.tar -C s f"), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir() / "out");
        ASSERT_EQ(sh("cd " + dir().string() + " && " + c.shell), 0);
        auto r = extractTarGz((dir() / "a.tar.gz").string(), (dir() / "out").string());
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(fs::is_directory(dir() / "out"));
        std::vector<std::string> present;
        for (auto& e : fs::directory_iterator(dir() / "out"))
            present.push_back(e.path().filename().string());
        EXPECT_EQ(present, c.present);
    }
    // Looks at what the last case left, since "out" is cleared only at the start of each round.
    EXPECT_EQ(slurp(dir() / "out" / "f"), "abc");
}

TEST_F(Extract, DirectoriesParentsAndOverwriting)
{
    // The file comes before the entry of its directory "x", so parents must be created on demand
    // and a later directory entry must accept one that exists. "oldstyle/" has the type of a
    // regular file, and only its trailing slash marks it as a directory. "nested" has no entry of
    // its own.
    python("a.tar.gz", "    add(t, 'x/y/file', b'new contents')\n"
                       "    add(t, 'x', type=tarfile.DIRTYPE, mode=0o700)\n"
                       "    add(t, 'oldstyle/', type=tarfile.AREGTYPE)\n"
                       "    add(t, 'nested/deeper/', type=tarfile.DIRTYPE, mode=0o751)\n");
    // The old text is longer than the new, so a missing truncation would show as leftover bytes at
    // the end.
    spit(dir() / "out" / "x" / "y" / "file", "old contents that are longer than the new ones");
    spit(dir() / "out" / "keep", "not in the archive");
    const unsigned mask = currentUmask();

    // The second run finds everything the first one made, including the owner-only directories,
    // and must give the same result.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto r = extractTarGz((dir() / "a.tar.gz").string(), (dir() / "out").string());
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(slurp(dir() / "out" / "x" / "y" / "file"), "new contents");
        EXPECT_EQ(slurp(dir() / "out" / "keep"), "not in the archive");
        EXPECT_TRUE(fs::is_directory(dir() / "out" / "oldstyle"));
        // New directories are owner only: the run must be able to write into them and remove them.
        EXPECT_EQ(modeOf(dir() / "out" / "nested"), 0700u & ~mask);
        EXPECT_EQ(modeOf(dir() / "out" / "nested" / "deeper"), 0700u & ~mask);
    }
}

TEST_F(Extract, FileEntryOverAnExistingDirectoryIsTheOpenError)
{
    python("a.tar.gz", "    add(t, 'box', b'data')\n    add(t, 'later', b'x')\n");
    fs::create_directories(dir() / "out" / "box");
    auto r = extractTarGz((dir() / "a.tar.gz").string(), (dir() / "out").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open " + (dir() / "out" / "box").string() + ": Is a directory");
    // The failed open ends the run, so entries after it are not unpacked.
    EXPECT_FALSE(fs::exists(dir() / "out" / "later"));
}

TEST_F(Extract, DestinationThatIsAFileIsTheMkdirError)
{
    python("a.tar.gz", "    add(t, 'f', b'x')\n");
    spit(dir() / "out", "a file where the directory should go");
    auto r = extractTarGz((dir() / "a.tar.gz").string(), (dir() / "out").string());
    ASSERT_FALSE(r);
    // A bare mkdir on a path taken by a file reports "File exists"; the expected text is the one
    // for a path that is not a directory.
    EXPECT_EQ(r.error().message(), "mkdir " + (dir() / "out").string() + ": Not a directory");
}

// Plain tar names carry no charset and are read as the UTF-8 they are written
// in; pax names are UTF-8 by rule. Both come out right on every platform
// (Windows would otherwise read "Envoyés" as "EnvoyÃ©s", or lose "日本語").
TEST(ExtractNames, Utf8OnEveryPlatform)
{
    // This is a plain TEST because the Extract fixture skips on Windows, where these names matter
    // most. The archives are ready-made, so no shell or Python is needed.
    const char* src = std::getenv("YANTU_SOURCE_DIR");
    const char* base = std::getenv("YANTU_TEST_DIR");
    ASSERT_TRUE(src && base);
    const std::map<std::string, std::string> expected = {
        {"Boîte", "From c@example.org Mon Jan  1 00:00:00 2024\n\ntrois\n"},
        {"Boîte.sbd", "<dir>"},
        {"Boîte.sbd/日本語", "From b@example.org Mon Jan  1 00:00:00 2024\nSubject: x\n\ndeux\n"},
        {"Envoyés", "From a@example.org Mon Jan  1 00:00:00 2024\nSubject: envoyé\n\nun\n"},
    };
    for (const char* fixture : {"utf8-names.tar.gz", "utf8-names-pax.tar.gz"}) {
        SCOPED_TRACE(fixture);
        const std::string dest = pathToUtf8(fs::path(base) / "archive" / "utf8-names");
        fs::remove_all(pathFromUtf8(dest));
        auto r = extractTarGz(pathToUtf8(fs::path(src) / "tests" / "fixtures" / fixture), dest);
        ASSERT_TRUE(r) << r.error().message();
        std::map<std::string, std::string> found;
        for (auto& e : fs::recursive_directory_iterator(pathFromUtf8(dest))) {
            // generic_u8string gives UTF-8 with forward slashes on every platform, so the keys
            // match the literals above. It consists of char8_t, hence the copy into a std::string.
            const std::u8string rel = fs::relative(e.path(), pathFromUtf8(dest)).generic_u8string();
            found[std::string(rel.begin(), rel.end())] = e.is_directory() ? "<dir>" : slurp(e.path());
        }
        EXPECT_EQ(found, expected);
    }
}

TEST_F(Extract, SparseEntriesComeOutWholeWithTheirHoles)
{
    struct Case {
        const char *name;
        const char *make; // writes s/f, run in dir()
    };
    // The sizes are not multiples of 512, so the last block is a partial one: 1048639 is 2048
    // blocks and 63 bytes. A hole at the end is easy to lose, because no data follows it that
    // would extend the file.
    const Case cases[] = {
        {"hole to the end", "printf abc > s/f && truncate -s 1048639 s/f"},
        {"hole in the middle", "printf abc > s/f && truncate -s 300000 s/f && printf xyz >> s/f"},
        {"hole first", "truncate -s 200000 s/f && printf end >> s/f"},
        {"all hole", "truncate -s 70000 s/f"},
    };
    for (const auto &c : cases) {
        // The two formats record the map of holes differently, so both are tried.
        for (const char *format : {"gnu", "pax"}) {
            SCOPED_TRACE(std::string(c.name) + " " + format);
            fs::remove_all(dir() / "out");
            fs::remove_all(dir() / "s");
            fs::create_directories(dir() / "s");
            ASSERT_EQ(sh("cd " + dir().string() + " && " + c.make + " && tar --format=" + format +
                         " --sparse -czf a.tar.gz -C s f"),
                      0);
            auto r = extractTarGz((dir() / "a.tar.gz").string(), (dir() / "out").string());
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(fs::file_size(dir() / "out" / "f"), fs::file_size(dir() / "s" / "f"));
            // Compared with == inside EXPECT_TRUE so that a failure does not print up to a
            // megabyte of contents.
            EXPECT_TRUE(slurp(dir() / "out" / "f") == slurp(dir() / "s" / "f"));
        }
    }
}

TEST_F(Extract, NotEnoughRoomIsAClearErrorBeforeTheFileIsWritten)
{
    // A 202-byte-class bomb: a 20 GiB sparse entry, and a plain 8 MiB one.
    ASSERT_EQ(sh("cd " + dir().string() +
                 " && mkdir s && printf \"From a\\n\" > s/a && truncate -s 20G s/huge"
                 " && head -c 8388608 /dev/zero > s/zeros"
                 " && tar --format=gnu --sparse -czf sparse.tar.gz -C s a huge && tar -czf zeros.tar.gz -C s a zeros"),
              0);
    struct Case {
        const char *archive;
        std::uintmax_t free;
        std::string error; // empty: unpacks
        const char *absent;
    };
    // The expected figures are the entry's size plus a reserve of 32 MiB. The 8 MiB file therefore
    // needs 40 MiB: 35 free is too little, 41 is enough. With 900 bytes free, even the 7-byte "a"
    // is refused, and its need rounds to 32.0 MiB. For the 20 GiB entry the reserve vanishes in
    // the rounding.
    const Case cases[] = {
        {"sparse.tar.gz", 1ull << 30, "not enough disk space to unpack the archive: 20.0 GiB needed, 1.0 GiB free",
         "huge"},
        {"zeros.tar.gz", 35u << 20, "not enough disk space to unpack the archive: 40.0 MiB needed, 35.0 MiB free",
         "zeros"},
        {"zeros.tar.gz", 900, "not enough disk space to unpack the archive: 32.0 MiB needed, 900 bytes free", "a"},
        {"zeros.tar.gz", 41u << 20, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " " + std::to_string(c.free));
        fs::remove_all(dir() / "out");
        std::vector<std::string> asked;
        ExtractOptions options;
        // Replaces the real disk query with a fixed figure, so the result does not depend on the
        // machine. It also records which directory was asked about, which must be the destination
        // itself.
        options.freeSpace = [&](const std::string &d) -> Result<std::uintmax_t> {
            asked.push_back(d);
            return c.free;
        };
        auto r = extractTarGz((dir() / c.archive).string(), (dir() / "out").string(), options);
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front(), (dir() / "out").string());
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
            // The checks below are for refusals; in this case there is no error to read and no
            // absent file.
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        // The refusal must come before the file is created, so not even an empty one may exist.
        EXPECT_FALSE(fs::exists(dir() / "out" / c.absent));
    }
}

TEST_F(Extract, NamesWindowsCannotStoreAreStoredEscapedAndDistinct)
{
    python("w.tar.gz", "    add(t, 'Inbox.sbd/Work', b'lower')\n"
                       "    add(t, 'Inbox.SBD/Work', b'upper')\n"
                       "    add(t, 'CON', b'device')\n"
                       "    add(t, 'a\\\\b', b'backslash')\n"
                       "    add(t, 'what?', b'question')\n"
                       "    add(t, 'dir./x', b'dot')\n");
    // Filled in by the extraction through the pointer in options, so it has to outlive the call.
    // The fixture skips on Windows, so the escaping expected here applies on other systems too.
    StoredNames names;
    ExtractOptions options;
    options.names = &names;
    auto r = extractTarGz((dir() / "w.tar.gz").string(), (dir() / "out").string(), options);
    ASSERT_TRUE(r) << r.error().message();
    // "Inbox.SBD" differs from "Inbox.sbd" only in case, so the later one gets "~2", and the files
    // below it follow. Reserved characters turn into "%" and their hex code: a backslash is %5C, a
    // question mark %3F. For the device name CON and for a trailing dot, escaping the last
    // character is enough.
    const std::map<std::string, std::string> expected = {
        {"Inbox.sbd", "<dir>"},        {"Inbox.sbd/Work", "lower"}, {"Inbox.SBD~2", "<dir>"},
        {"Inbox.SBD~2/Work", "upper"}, {"CO%4E", "device"},         {"a%5Cb", "backslash"},
        {"what%3F", "question"},       {"dir%2E", "<dir>"},         {"dir%2E/x", "dot"},
    };
    EXPECT_EQ(tree(dir() / "out"), expected);
    // The original names must be recoverable from the stored ones; each lookup here passes a
    // single path component.
    EXPECT_EQ(names.realName("Inbox.SBD~2"), "Inbox.SBD");
    EXPECT_EQ(names.realName("CO%4E"), "CON");
    EXPECT_EQ(names.realName("a%5Cb"), "a\\b");
    EXPECT_EQ(names.realName("dir%2E"), "dir.");
}
