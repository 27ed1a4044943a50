#pragma once
// The private working folder of one run: a new folder, created exclusively and
// readable by its owner only, beside the archive (or in the temporary folder when
// the archive's folder cannot take it), removed with everything in it when the
// run ends. A marker file inside names the process that made it, and a record in
// the user's state folder names the folder, so a folder that a killed run left
// behind is recognised and removed by a later start, wherever it was made.
#include <string>
#include <string_view>

#include "core/error.h"

namespace yantu {

class WorkDir {
  public:
    // `tempDir` empty: the system's temporary folder.
    static Result<WorkDir> create(const std::string &archivePath, const std::string &tempDir = "");

    WorkDir(WorkDir &&other) noexcept;
    WorkDir &operator=(WorkDir &&other) noexcept;
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    ~WorkDir();

    // The folder itself.
    const std::string &path() const { return m_path; }
    // Where the archive is unpacked: a folder inside, apart from the marker.
    std::string treePath() const;
    // Removes the folder now; idempotent.
    void remove();

  private:
    explicit WorkDir(std::string path) : m_path(std::move(path)) {}
    std::string m_path;
};

// The working folder's name for an archive: its name less two extensions (cut
// to a few dozen bytes and made storable everywhere), ".yantu-import-" and
// `unique`.
std::string workDirName(std::string_view archivePath, std::string_view unique);
// Whether `name` has the form workDirName gives.
bool isWorkDirName(std::string_view name);

// Removes the working folders in `dir` whose marker names a process that is no
// longer running. Anything else, including a folder of that name without a
// marker, a link, or a folder of another user, is left alone. Returns how many
// were removed.
int removeStaleWorkDirs(const std::string &dir);

// At the start of the window or the CLI: removes, by the same rule, the folders
// that this user's earlier runs noted and that their process left behind, and
// those in the temporary folder. Records of folders that are gone are dropped.
// Returns how many folders were removed.
int removeLeftoverWorkDirs();

// Whether removeLeftoverWorkDirs found a folder of a killed run since this was
// last asked: the server may still be storing what that run sent. The first
// run after it asks; later ones come after enough time.
bool takeInterruptedRunFound();

// Removes the working folders of this process's runs that are still going: the
// window was closed and the runs are abandoned.
void removeActiveWorkDirs();

} // namespace yantu
