// The management daemon's command line: what each option does, what ends the daemon before it
// starts, and the usage text.
#include "server/service/server_command_line.h"

#include "common/base/qorin_build_version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Runs the daemon's option parser on made-up command lines and checks its return value, the
// options it filled in and the text it printed. Each test goes through parse(), which gathers all
// three in a Parsed. An empty result means the daemon may go on to start; a number means it ends
// there, 0 after help or version and -22 after a bad command line.
struct Parsed {
    std::optional<int> result;
    QorinServerOptions opts;
    std::string out;
};

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "qorin_server");
    std::vector<char*> argv;
    // The pointers refer into the strings of args, so they are taken only after the program name
    // is inserted, which may move the strings, and args must not change until the parser returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Parsed p;
    testing::internal::CaptureStdout();
    // The count leaves out the closing null: {"-p", "0"} gives a count of 3 and four pointers.
    p.result = qorin_server_parse_args(static_cast<int>(args.size()), argv.data(), &p.opts);
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

// Compared as a whole with the captured output, so a changed tab or line break in the usage text
// fails the tests.
const char* const USAGE =
    "\nUsage: qorin_server [options]\n\nOptions\n"
    "\t--root-ca\t\t\tRoot CA for SSL cert\n"
    "\t--server-crt\t\t\tServer Cert for SSL cert\n"
    "\t--server-key\t\t\tServer Key for SSL cert\n"
    "\t-v\t\t\t\tShow program version\n"
    "\t-h\t\t\t\tShow usage\n"
    "\t-p\t\t\t\tPort to listen on\n"
    "\t--root\t\t\t\tRoot directory of a simulated machine\n";

TEST(ServerCommandLine, OptionsInOrderLaterOnesWin) {
    // The last port is also the highest one accepted: 65533 + 2 is 65535, the top of the port
    // range.
    Parsed p = parse({"--root-ca", "/a/ca", "--server-crt", "/a/crt", "--server-key", "/a/key", "-p", "40000",
                      "--root-ca", "/b/ca", "--root", "/m", "-p", "65533"});
    EXPECT_EQ(p.result, std::nullopt);
    EXPECT_EQ(p.opts.root_ca_file, "/b/ca");
    EXPECT_EQ(p.opts.server_crt_file, "/a/crt");
    EXPECT_EQ(p.opts.server_key_file, "/a/key");
    EXPECT_EQ(p.opts.root, "/m");
    EXPECT_EQ(p.opts.port, 65533);
    EXPECT_EQ(p.out, "");

    Parsed defaults = parse({});
    EXPECT_EQ(defaults.result, std::nullopt);
    EXPECT_EQ(defaults.opts.port, 50056);
    EXPECT_EQ(defaults.opts.root_ca_file, "");
}

TEST(ServerCommandLine, EndsBeforeStartingWithTheResultAndText) {
    const std::string version = std::string(get_driver_product_line_str()) + " " + qorin_version_str() + "\n";
    struct Case {
        // Never empty, since the first argument labels a failure below.
        std::vector<std::string> args;
        int result;
        std::string out;
    } cases[] = {
        {{"-h"}, 0, USAGE},
        {{"-v"}, 0, version},
        {{"-v", "-h"}, 0, version},  // the first that ends wins
        {{"-x"}, -22, USAGE},
        {{"--root-ca"}, -22, USAGE},  // missing argument
        {{"stray"}, -22, "Unexpected argument: stray\n" + std::string(USAGE)},
        // A typo must not become port 0; the core daemons need port + 1 and port + 2.
        {{"-p", "abc"}, -22, "Invalid port: abc (a number from 1 to 65533)\n" + std::string(USAGE)},
        {{"-p", "500x"}, -22, "Invalid port: 500x (a number from 1 to 65533)\n" + std::string(USAGE)},
        {{"-p", "0"}, -22, "Invalid port: 0 (a number from 1 to 65533)\n" + std::string(USAGE)},
        {{"-p", "-1"}, -22, "Invalid port: -1 (a number from 1 to 65533)\n" + std::string(USAGE)},
        {{"-p", "65534"}, -22, "Invalid port: 65534 (a number from 1 to 65533)\n" + std::string(USAGE)},
        {{"-p", ""}, -22, "Invalid port:  (a number from 1 to 65533)\n" + std::string(USAGE)},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.result, c.result) << c.args[0];
        EXPECT_EQ(p.out, c.out) << c.args[0];
    }
}

}  // namespace
