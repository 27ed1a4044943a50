// On Windows the window keeps its form in the user's registry (HKCU), not in a
// file: a run writes it there, the next start of the program shows it again,
// and the password is never written. The registry is read with the Windows API
// itself, not through Qt, and the "restart" is a second process.
//
// Run under Wine, in the build tree's own prefix: the key it writes and removes
// is that prefix's, never a real user's.
#ifdef _WIN32

#include <windows.h>

#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "gui_test_util.h"

namespace yantu::app::test {
namespace {

const wchar_t* const productKey = L"Software\\yantu-import";
const wchar_t* const settingsKey = L"Software\\yantu-import\\yantu-import";
const char* const password = "hunter2-registre";

struct RegValue {
    std::wstring key;
    std::wstring name;
    DWORD type = 0;
    std::wstring text; // REG_SZ / REG_EXPAND_SZ / REG_MULTI_SZ; the raw bytes otherwise
};

// Every value under HKCU\<key>, its subkeys included.
void collectValues(const std::wstring& key, std::vector<RegValue>& out)
{
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return;
    for (DWORD i = 0;; ++i) {
        wchar_t name[16384];
        DWORD nameLen = 16384;
        DWORD type = 0;
        BYTE data[65536];
        DWORD dataLen = sizeof data;
        if (RegEnumValueW(h, i, name, &nameLen, nullptr, &type, data, &dataLen) != ERROR_SUCCESS) break;
        RegValue v{key, std::wstring(name, nameLen), type, {}};
        if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)
            v.text.assign(reinterpret_cast<const wchar_t*>(data), dataLen / sizeof(wchar_t));
        else
            v.text.assign(data, data + dataLen);
        out.push_back(v);
    }
    std::vector<std::wstring> subkeys;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLen = 256;
        if (RegEnumKeyExW(h, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        subkeys.emplace_back(name, nameLen);
    }
    RegCloseKey(h);
    for (const auto& s : subkeys) collectValues(key + L"\\" + s, out);
}

std::wstring regText(const std::vector<RegValue>& values, const wchar_t* name)
{
    for (const auto& v : values)
        if (v.key == settingsKey && v.name == name) {
            std::wstring t = v.text;
            while (!t.empty() && t.back() == L'\0') t.pop_back();
            return t;
        }
    return L"<missing>";
}

std::string narrow(const std::wstring& w) { return QString::fromStdWString(w).toStdString(); }

// The tests point the settings at a file (main.cpp); these go to the real place.
class RegistrySettings : public GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        m_testFile = userSettings()->fileName();
        useSettingsFile(QString());
    }
    void TearDown() override
    {
        GuiTest::TearDown();
        if (m_owner) RegDeleteTreeW(HKEY_CURRENT_USER, productKey);
        useSettingsFile(m_testFile);
    }
    QString m_testFile;
    bool m_owner = false; // the parent test cleans up; its restarted copy does not
};

TEST_F(RegistrySettings, FormGoesToTheUsersRegistryAndComesBackAfterARestartWithoutThePassword)
{
    m_owner = true;
    RegDeleteTreeW(HKEY_CURRENT_USER, productKey);
    EXPECT_TRUE(settingsLocation().startsWith("HKEY_CURRENT_USER\\Software\\yantu-import"))
        << settingsLocation().toStdString();
    QTemporaryDir archives;
    ASSERT_TRUE(archives.isValid());
    {
        auto& m = buildScripted();
        importSettings().path.set(QDir::toNativeSeparators(archives.filePath("sauvegarde.tar.gz")).toStdString());
        m.inputServerAddress->setText("imap.example.org");
        m.inputServerPort->setText("1993");
        m.inputUsername->setText(QString::fromUtf8("zoé@example.org"));
        m.inputPassword->setText(password);
        m.inputImapVirtroot->setText(QString::fromUtf8("Archivé/2024"));
        m.buttonImport->click();
        ASSERT_EQ(m_runs.runs->size(), 1u);
        m_window.reset();
        drainEvents();
    }

    std::vector<RegValue> values;
    collectValues(productKey, values);
    ASSERT_FALSE(values.empty()) << "nothing under HKCU\\Software\\yantu-import";
    EXPECT_EQ(regText(values, L"server"), L"imap.example.org");
    EXPECT_EQ(regText(values, L"port"), L"1993");
    EXPECT_EQ(regText(values, L"username"), L"zo\u00e9@example.org");
    EXPECT_EQ(regText(values, L"folder"), L"Archiv\u00e9/2024");
    EXPECT_EQ(QDir(QString::fromStdWString(regText(values, L"archiveFolder"))).canonicalPath(),
              QDir(archives.path()).canonicalPath());
    const std::wstring secret = QString::fromUtf8(password).toStdWString();
    const std::string secretBytes = password;
    for (const auto& v : values) {
        SCOPED_TRACE(narrow(v.key + L"\\" + v.name));
        EXPECT_EQ(v.text.find(secret), std::wstring::npos);
        const std::string raw(reinterpret_cast<const char*>(v.text.data()), v.text.size() * sizeof(wchar_t));
        EXPECT_EQ(raw.find(secretBytes), std::string::npos);
        EXPECT_EQ(QString::fromStdWString(v.name).toLower().indexOf("password"), -1);
    }

    // The restart: this program again, as a new process, running only the
    // check below (never run on its own).
    QProcess restart;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    restart.setProcessEnvironment(env);
    restart.setProcessChannelMode(QProcess::MergedChannels);
    restart.start(QCoreApplication::applicationFilePath(),
                  {"--gtest_also_run_disabled_tests",
                   "--gtest_filter=RegistrySettings.DISABLED_RestartedWindowShowsTheRememberedForm"});
    ASSERT_TRUE(restart.waitForFinished(120000)) << "the restarted program did not end";
    const QString out = QString::fromUtf8(restart.readAll());
    EXPECT_EQ(restart.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

// The second start of the test above.
TEST_F(RegistrySettings, DISABLED_RestartedWindowShowsTheRememberedForm)
{
    auto& m = build();
    EXPECT_EQ(m.inputServerAddress->text(), "imap.example.org");
    EXPECT_EQ(m.inputServerPort->text(), "1993");
    EXPECT_EQ(m.inputUsername->text(), QString::fromUtf8("zoé@example.org"));
    EXPECT_EQ(m.inputImapVirtroot->text(), QString::fromUtf8("Archivé/2024"));
    EXPECT_TRUE(m.inputPassword->text().isEmpty());
}

} // namespace
} // namespace yantu::app::test

#endif // _WIN32
