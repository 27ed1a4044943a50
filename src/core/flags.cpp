/*
 * Switches are registered by name with a pointer to the caller's variable, and parsing writes each
 * value straight through that pointer. Registration has to come before parsing or printing the
 * usage, as both work from the map it fills, and the variables must still exist when parsing runs.
 * Parsing stops at the first bad switch, and values already written by earlier switches stay
 * written.
 */
#include "core/flags.h"

namespace yantu {

namespace {

// Matches whole spellings exactly, so "tRUE" or "yes" is refused. On false, out is left untouched.
bool parseBool(const std::string& s, bool& out)
{
    static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (const char* y : yes)
        if (s == y) return out = true, true;
    for (const char* n : no)
        if (s == n) return out = false, true;
    return false;
}

} // namespace

void FlagSet::boolFlag(const std::string& name, bool* target, std::string usage)
{
    Flag f;
    f.isBool = true;
    f.boolTarget = target;
    f.usage = std::move(usage);
    // Read from the target at registration, so the caller sets the default beforehand. A false
    // default gives an empty text, for which usage() prints no "(default ...)".
    f.defaultText = *target ? "true" : "";
    m_flags[name] = std::move(f);
}

void FlagSet::stringFlag(const std::string& name, std::string* target, std::string usage)
{
    Flag f;
    f.stringTarget = target;
    f.usage = std::move(usage);
    f.defaultText = target->empty() ? "" : "\"" + *target + "\"";
    m_flags[name] = std::move(f);
}

bool FlagSet::setValue(const std::string& name, Flag& flag, const std::string& value, std::string& error)
{
    if (flag.isBool) {
        bool b = false;
        if (!parseBool(value, b)) {
            error = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
            return false;
        }
        *flag.boolTarget = b;
        return true;
    }
    *flag.stringTarget = value;
    return true;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args)
{
    Outcome out;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument or a lone "-" is an ordinary argument: i stays on it, so it becomes
        // the first of out.args.
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) { // "--" ends the switches
                // Steps past "--" so that it is not handed back among the arguments.
                ++i;
                break;
            }
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            out.status = Status::Error;
            out.error = "bad flag syntax: " + arg;
            return out;
        }
        bool hasValue = false;
        std::string value;
        // Splits at the first '=' only: "-q=a=b" gives name "q" and value "a=b". "-q=" counts as
        // having a value, the empty one.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        auto it = m_flags.find(name);
        if (it == m_flags.end()) {
            // Reached only when no switch of that name is registered, so a program can define its
            // own "h" or "help".
            if (name == "h" || name == "help") {
                out.status = Status::Help;
                return out;
            }
            out.status = Status::Error;
            out.error = "flag provided but not defined: -" + name;
            return out;
        }
        Flag& flag = it->second;
        // A boolean never takes the next argument: "-v false" sets it to true, and "false" then
        // ends the switches.
        if (flag.isBool && !hasValue) {
            value = "true";
            hasValue = true;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                out.status = Status::Error;
                out.error = "flag needs an argument: -" + name;
                return out;
            }
            // Taken whatever it looks like, so in "-o -v" the text of "o" is "-v". Advancing i
            // keeps the loop from reading it again as a switch.
            value = args[++i];
        }
        if (!setValue(name, flag, value, out.error)) {
            out.status = Status::Error;
            return out;
        }
    }
    out.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return out;
}

std::string FlagSet::usage() const
{
    std::string s = "Usage of " + m_program + ":\n";
    for (const auto& [name, flag] : m_flags) {
        std::string line = "  -" + name;
        // Takes the line past the four characters of "  -v", so a text switch always has its usage
        // on the next line.
        if (!flag.isBool) line += " string";
        // A one-letter boolean's usage fits on its own line.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        std::string usage;
        for (char c : flag.usage) usage += c == '\n' ? std::string("\n    \t") : std::string(1, c);
        line += usage;
        if (!flag.defaultText.empty()) line += " (default " + flag.defaultText + ")";
        s += line + "\n";
    }
    return s;
}

} // namespace yantu
