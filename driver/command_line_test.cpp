#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/capture_stderr.h"

namespace {

WRAPPER_OPTIONS parse(std::vector<const char*> args) {
    args.insert(args.begin(), "vmpilot");
    WRAPPER_OPTIONS parsed;
    parse_command_line(static_cast<int>(args.size()), args.data(), parsed);
    return parsed;
}

TEST(CommandLine, ReadsEveryOptionAndSkipsUnknownOnes) {
    WRAPPER_OPTIONS p =
        parse({"--foo", "--trickle", "3600", "--nthreads", "2.5", "--memory_size_mb", "2048",
               "--vmimage", "3", "--register_only", "bar"});
    EXPECT_EQ(p.trickle_interval, 3600);
    EXPECT_EQ(p.nthreads, 2.5);
    EXPECT_EQ(p.memory_size_mb, 2048);
    EXPECT_EQ(p.vm_image_index, 3);
    EXPECT_TRUE(p.register_only);
}

TEST(CommandLine, ValuesAreNumericPrefixesAndNeverOptions) {
    WRAPPER_OPTIONS p = parse({"--vmimage", "x", "--nthreads", "4cpus"});
    EXPECT_EQ(p.vm_image_index, 0);
    EXPECT_EQ(p.nthreads, 4);
    // A consumed value is not examined as an option.
    p = parse({"--trickle", "--register_only"});
    EXPECT_FALSE(p.register_only);
    EXPECT_EQ(p.trickle_interval, 0);
    // Case matters and the whole argument must match.
    p = parse({"--Register_only", "--register_only=1"});
    EXPECT_FALSE(p.register_only);
    // An option without its value at the end is ignored.
    p = parse({"--nthreads"});
    EXPECT_EQ(p.nthreads, 0);
}

// A trickle interval that is no finite number of 0 or more would send a
// trickle-up every pass: it is logged with its text and read as 0 (off).
TEST(CommandLine, BadTrickleIntervalsAreLoggedAndTurnTrickleUpsOff) {
    const struct {
        const char* text;
        double interval;
        bool logged;
    } cases[] = {
        {"nan", 0, true}, {"-nan", 0, true},     {"inf", 0, true},    {"-inf", 0, true},
        {"-5", 0, true},  {"-0.001", 0, true},   {"1e999", 0, true},  {"0", 0, false},
        {"x", 0, false},  {"3600", 3600, false}, {"0.5", 0.5, false}, {"60s", 60, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WRAPPER_OPTIONS p;
        std::string log = test_support::capture_stderr([&] { p = parse({"--trickle", c.text}); });
        EXPECT_EQ(p.trickle_interval, c.interval);
        if (c.logged) {
            EXPECT_NE(log.find(std::string("WARNING: --trickle ") + c.text +
                               " is not a number of seconds of 0 or more; using the default 0"),
                      std::string::npos)
                << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

// The other numbers of the command line follow the same rule: a value that
// is not finite or is negative is logged and the option's default is used.
TEST(CommandLine, BadNumbersOfTheOtherOptionsAreLoggedAndGetTheirDefault) {
    const struct {
        const char* option;
        const char* text;
        double value;
        bool logged;
    } cases[] = {
        {"--nthreads", "nan", 0, true},      {"--nthreads", "-5", 0, true},
        {"--nthreads", "inf", 0, true},      {"--nthreads", "4", 4, false},
        {"--memory_size_mb", "-1", 0, true}, {"--memory_size_mb", "2048", 2048, false},
        {"--vmimage", "-3", 0, true},        {"--vmimage", "99999999999", 0, true},
        {"--vmimage", "nan", 0, true},       {"--vmimage", "2", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.text);
        WRAPPER_OPTIONS p;
        std::string log = test_support::capture_stderr([&] { p = parse({c.option, c.text}); });
        double got = !strcmp(c.option, "--nthreads")         ? p.nthreads
                     : !strcmp(c.option, "--memory_size_mb") ? p.memory_size_mb
                                                             : p.vm_image_index;
        EXPECT_EQ(got, c.value);
        if (c.logged) {
            EXPECT_NE(log.find(std::string("WARNING: ") + c.option + " " + c.text + " is not "),
                      std::string::npos)
                << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

TEST(CommandLine, HelpAndVersionAreFoundByTheOptionRules) {
    struct {
        std::vector<const char*> args;
        INFO_REQUEST expected;
    } cases[] = {
        {{}, INFO_REQUEST::NONE},
        {{"--help"}, INFO_REQUEST::HELP},
        {{"--version"}, INFO_REQUEST::VERSION},
        {{"--nthreads", "2", "--register_only", "--version"}, INFO_REQUEST::VERSION},
        {{"--version", "--help"}, INFO_REQUEST::VERSION},
        {{"--help", "--version"}, INFO_REQUEST::HELP},
        {{"--nthreads", "2", "--check-host"}, INFO_REQUEST::CHECK_HOST},
        {{"--check-host", "--help"}, INFO_REQUEST::CHECK_HOST},
        {{"--trickle", "--check-host"}, INFO_REQUEST::NONE},
        // A value taken by an option is never an option itself.
        {{"--trickle", "--help"}, INFO_REQUEST::NONE},
        {{"--vmimage", "--version", "--nthreads"}, INFO_REQUEST::NONE},
        // Exact, case-sensitive, whole-argument matches only.
        {{"--Help", "-H", "--version=1", "-v", "help", "--help "}, INFO_REQUEST::NONE},
        // -h is --help; --check comes first when it comes first.
        {{"-h"}, INFO_REQUEST::HELP},
        {{"--check", "--help"}, INFO_REQUEST::CHECK},
        {{"--vmimage", "2", "--check", "slot"}, INFO_REQUEST::CHECK},
        {{"--plan"}, INFO_REQUEST::PLAN},
        {{"--nthreads", "2", "--plan", "slot", "--memory_size_mb", "512"}, INFO_REQUEST::PLAN},
        {{"--trickle", "--plan"}, INFO_REQUEST::NONE},
        {{"--plan=slot", "--Plan"}, INFO_REQUEST::NONE},
    };
    for (auto& c : cases) {
        std::string shown;
        for (const char* a : c.args) shown += std::string(" '") + a + "'";
        c.args.insert(c.args.begin(), "vmpilot");
        EXPECT_EQ(informational_request(static_cast<int>(c.args.size()), c.args.data()), c.expected)
            << "arguments:" << shown;
    }
}

// The argument after --check is its directory unless it is an option; the
// job's own options still count, and each unknown option is listed once.
TEST(CommandLine, CheckDirectoryAndUnknownOptions) {
    struct {
        std::vector<const char*> args;
        const char* dir;
    } cases[] = {
        {{"vmpilot", "--check"}, "."},
        {{"vmpilot", "--check", "slots/1"}, "slots/1"},
        {{"vmpilot", "--check", "--vmimage", "2"}, "."},
    };
    for (auto& c : cases) {
        std::string dir = "unset";
        EXPECT_EQ(informational_request(static_cast<int>(c.args.size()), c.args.data(), &dir),
                  INFO_REQUEST::CHECK);
        EXPECT_EQ(dir, c.dir);
    }

    std::vector<const char*> args = {"vmpilot", "--check", "d",     "-x", "--vmimage", "-y",
                                     "--frob",  "-x",      "plain", "-h", "--version"};
    WRAPPER_OPTIONS options;
    std::vector<std::string> unknown;
    parse_command_line(static_cast<int>(args.size()), args.data(), options, &unknown);
    EXPECT_EQ(unknown, (std::vector<std::string>{"-x", "--frob"}));

    // --plan takes its directory as --check does; what the shell's typos
    // look like is unknown; a value is never an option.
    std::vector<const char*> plan = {"vmpilot",      "--plan",      "dir",       "--check_host",
                                     "-V",           "--check=dir", "--trickle", "-1",
                                     "--check-host", "--plan",      "-q"};
    EXPECT_EQ(unknown_options(static_cast<int>(plan.size()), plan.data()),
              (std::vector<std::string>{"--check_host", "-V", "--check=dir", "-q"}));
    std::string dir;
    EXPECT_EQ(informational_request(static_cast<int>(plan.size()), plan.data(), &dir),
              INFO_REQUEST::PLAN);
    EXPECT_EQ(dir, "dir");
}

// The check's arguments: every argument that is no option and no option's
// value is a path; the check's own options; anything else is a usage error.
TEST(CommandLine, CheckRequest) {
    struct {
        std::vector<const char*> args;
        std::vector<std::string> paths;
        bool json, strict, no_files;
        const char* error;  // the start of it; empty: none
    } cases[] = {
        {{"--check"}, {"."}, false, false, false, ""},
        {{"--check", "jobs/a", "jobs/b/vbox_job.xml", "jobs/c"},
         {"jobs/a", "jobs/b/vbox_job.xml", "jobs/c"},
         false,
         false,
         false,
         ""},
        {{"--nthreads", "2", "--check", "--vmimage", "3", "d", "--memory_size_mb", "512"},
         {"d"},
         false,
         false,
         false,
         ""},
        {{"--check", "--format=json", "--strict", "--no-files", "d"}, {"d"}, true, true, true, ""},
        {{"--check", "--format=json", "--format=text"}, {"."}, false, false, false, ""},
        {{"--check", "--register_only", "--help"}, {"."}, false, false, false, ""},
        {{"--check", "--format", "json"}, {"json"}, false, false, false, "--format takes"},
        {{"--check", "--format=xml"}, {"."}, false, false, false, "--format takes"},
        {{"--check", "--strict=1", "-x"},
         {"."},
         false,
         false,
         false,
         "unknown option '--strict=1'"},
    };
    for (auto& c : cases) {
        std::string shown;
        for (const char* a : c.args) shown += std::string(" ") + a;
        SCOPED_TRACE(shown);
        c.args.insert(c.args.begin(), "vmpilot");
        CHECK_REQUEST r = read_check_request(static_cast<int>(c.args.size()), c.args.data());
        EXPECT_EQ(r.paths, c.paths);
        EXPECT_EQ(r.json, c.json);
        EXPECT_EQ(r.strict, c.strict);
        EXPECT_EQ(r.no_files, c.no_files);
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
        EXPECT_EQ(r.error.empty(), !c.error[0]) << r.error;
    }
}

}  // namespace
