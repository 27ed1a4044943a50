#pragma once
// Command-line switches: one or two dashes, "-name=value" or "-name value"
// (booleans only take "=value"), parsing stops at the first argument that is not
// a switch or after "--"; "-h" and "-help" ask for the usage.
#include <map>
#include <string>
#include <vector>

namespace yantu {

class FlagSet {
public:
    explicit FlagSet(std::string programName) : m_program(std::move(programName)) {}

    void boolFlag(const std::string& name, bool* target, std::string usage);
    void stringFlag(const std::string& name, std::string* target, std::string usage);

    enum class Status { Ok, Help, Error };
    struct Outcome {
        Status status = Status::Ok;
        std::string error;             // e.g. "flag provided but not defined: -nope"
        std::vector<std::string> args; // what follows the switches
    };
    // Parses the arguments after the program name.
    Outcome parse(const std::vector<std::string>& args);

    // "Usage of NAME:" and one entry per switch, sorted by name: "  -name" (and
    // " string" for a switch that takes text), then its usage after a tab, on the
    // same line for a one-letter boolean, else on the next line after four blanks.
    std::string usage() const;

private:
    struct Flag {
        bool isBool = false;
        bool* boolTarget = nullptr;
        std::string* stringTarget = nullptr;
        std::string usage;
        std::string defaultText;
    };
    bool setValue(const std::string& name, Flag& flag, const std::string& value, std::string& error);

    std::string m_program;
    std::map<std::string, Flag> m_flags;
};

} // namespace yantu
