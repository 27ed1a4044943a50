#pragma once
// The names under which archive entries are stored in the working folder. A name
// Windows cannot store (a device name such as CON or LPT1, a reserved character,
// a control character, a trailing dot or blank, bytes that are not UTF-8) is
// escaped, and two names of one directory that differ only in case get distinct
// names, because Windows' file system folds case. The rules are the same on
// every platform, so an archive unpacks, walks and imports the same way on
// Linux and on Windows; the walk asks for the real names back.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace yantu {

// One level of an entry's name as it can be stored on any platform: every byte
// of "<>:\"|?*\\%", every control character and every byte that is not part of
// valid UTF-8 becomes "%" and two uppercase hex digits; a trailing "." or " "
// likewise; a device name (CON, PRN, AUX, NUL, COM1..9, LPT1..9, any case, with
// or without an extension) has the last letter of its stem escaped. A name that
// needs none of this is returned unchanged.
std::string escapeStoredName(std::string_view name);

// Distinct stored names for the real names of one archive, level by level.
class StoredNames {
  public:
    // The stored relative path ("/" between levels) for an entry's real levels.
    // The same real path always gets the same stored path; a level whose escaped
    // name is already taken in its directory, ignoring ASCII case, gets "~2",
    // "~3"... added.
    std::string store(const std::vector<std::string> &realLevels);

    // The real name of the last level of a stored relative path; the stored name
    // itself when it was not renamed (or is unknown).
    std::string realName(std::string_view storedPath) const;

  private:
    struct Directory {
        std::map<std::string, std::string> storedByReal;
        std::set<std::string> takenFolded;
    };
    std::map<std::string, Directory> m_directories; // by stored relative path
    std::map<std::string, std::string> m_realByStored;
};

} // namespace yantu
