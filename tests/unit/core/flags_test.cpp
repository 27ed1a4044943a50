/*
 * Checks command-line parsing against a table of argument lists, and the usage text in a separate
 * test. Each row is parsed by a fresh FlagSet bound to local variables by pointer: flag values
 * reach the test through those variables, while the status, the error text and the remaining
 * arguments come back in the result of parse. The flags must be registered before parse or usage
 * is called, since both work from what was registered: a name not registered is an error.
 */
#include <gtest/gtest.h>

#include "core/flags.h"

using yantu::FlagSet;

namespace {

// One row: args goes in, the other fields are what must come out. The loop compares debug, server
// and rest only when status is Ok, so their values in an Error or Help row have no effect.
struct Case {
    std::vector<std::string> args;
    FlagSet::Status status;
    std::string error;
    bool debug;
    std::string server;
    std::vector<std::string> rest;
};

} // namespace

TEST(Flags, GoStyleParsing)
{
    const Case cases[] = {
        {{}, FlagSet::Status::Ok, "", false, "", {}},
        {{"-debug"}, FlagSet::Status::Ok, "", true, "", {}},
        {{"--debug"}, FlagSet::Status::Ok, "", true, "", {}},
        {{"-debug=true"}, FlagSet::Status::Ok, "", true, "", {}},
        {{"-debug=T"}, FlagSet::Status::Ok, "", true, "", {}},
        {{"-debug=0"}, FlagSet::Status::Ok, "", false, "", {}},
        {{"-debug=yes"}, FlagSet::Status::Error, "invalid boolean value \"yes\" for -debug: parse error", false, "", {}},
        // A boolean never takes the next argument as its value.
        {{"-debug", "false"}, FlagSet::Status::Ok, "", true, "", {"false"}},
        {{"-server", "imap.example.org", "a.tar.gz"}, FlagSet::Status::Ok, "", false, "imap.example.org", {"a.tar.gz"}},
        {{"--server=x y"}, FlagSet::Status::Ok, "", false, "x y", {}},
        {{"-server"}, FlagSet::Status::Error, "flag needs an argument: -server", false, "", {}},
        {{"-nope"}, FlagSet::Status::Error, "flag provided but not defined: -nope", false, "", {}},
        {{"---debug"}, FlagSet::Status::Error, "bad flag syntax: ---debug", false, "", {}},
        {{"-h"}, FlagSet::Status::Help, "", false, "", {}},
        {{"--help"}, FlagSet::Status::Help, "", false, "", {}},
        // Parsing stops at the first argument that is not a switch, and after "--".
        {{"a.tar.gz", "-debug"}, FlagSet::Status::Ok, "", false, "", {"a.tar.gz", "-debug"}},
        {{"--", "-debug"}, FlagSet::Status::Ok, "", false, "", {"-debug"}},
        {{"-", "-debug"}, FlagSet::Status::Ok, "", false, "", {"-", "-debug"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Declared inside the loop so that a value set by one row cannot leak into the next. Both
        // must outlive the parse call, which writes through the pointers registered below.
        bool debug = false;
        std::string server;
        FlagSet flags("prog");
        flags.boolFlag("debug", &debug, "Enable debug logging");
        flags.stringFlag("server", &server, "IMAP server");
        auto out = flags.parse(c.args);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.error, c.error);
        if (c.status == FlagSet::Status::Ok) {
            EXPECT_EQ(debug, c.debug);
            EXPECT_EQ(server, c.server);
            EXPECT_EQ(out.args, c.rest);
        }
    }
}

TEST(Flags, UsageLooksLikeGo)
{
    bool debug = false;
    // The variable's own value doubles as the flag's default: "993" is printed as (default "993"),
    // while the false of debug prints no default at all.
    std::string port = "993";
    FlagSet flags("prog");
    flags.boolFlag("debug", &debug, "Enable debug logging");
    flags.stringFlag("port", &port, "IMAP port");
    EXPECT_EQ(flags.usage(), "Usage of prog:\n"
                             "  -debug\n    \tEnable debug logging\n"
                             "  -port string\n    \tIMAP port (default \"993\")\n");
}
