// The one exit-status scheme, across every subcommand that reads a file: an input that is
// missing or not a regular file is status 2 with one line naming it, and is never waited on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/command_capture.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using namespace std::chrono_literals;
using testing::runAerial;
using testing::TempDir;

// Each subcommand with the file it reads: `dirInput` commands take the directory holding
// IN_FM.txt.
struct Reader {
    const char* name;
    bool dirInput;
    std::vector<std::string> before;  // arguments before the input
    std::vector<std::string> after;   // arguments after it (OUT stands for an output path)
};

const std::vector<Reader>& readers() {
    static const std::vector<Reader> all = {
        {"run", true, {"run"}, {}},
        {"verify", true, {"verify"}, {}},
        {"compare", true, {"compare"}, {"-o", "OUT"}},
        {"check", false, {"check"}, {}},
        {"metrics", false, {"metrics"}, {"--cut", "y=0", "--threshold", "0.3"}},
        {"plot", false, {"plot"}, {"-o", "OUT.png"}},
        {"sweep",
         false,
         {"sweep"},
         {"--param", "defocus", "--values", "0", "--cut", "y=0", "--threshold", "0.3", "-o",
          "OUT"}},
        {"image", false, {"image"}, {"-o", "OUT"}},
        {"image --from", false, {"image", "--from"}, {"-o", "OUT"}},
        {"kernels", false, {"kernels"}, {"-o", "OUT"}},
        {"layout", false, {"layout"}, {"-o", "OUT.png"}},
        {"window", false, {"window"}, {"--target", "90"}},
    };
    return all;
}

std::vector<std::string> arguments(const Reader& r, const std::string& input,
                                   const std::string& out) {
    std::vector<std::string> args = r.before;
    args.push_back(input);
    for (const std::string& a : r.after) {
        args.push_back(a.rfind("OUT", 0) == 0 ? out + a.substr(3) : a);
    }
    return args;
}

TEST(ExitStatus, AMissingOrSpecialInputIsTwoForEverySubcommand) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("fifo-dir"));
    ASSERT_EQ(mkfifo(dir.file("fifo-dir/IN_FM.txt").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(dir.file("empty"));
    for (const Reader& r : readers()) {
        SCOPED_TRACE(r.name);
        const std::string missing =
            r.dirInput ? dir.file("empty/IN_FM.txt") : dir.file("missing.file");
        const auto gone =
            runAerial(arguments(r, r.dirInput ? dir.file("empty") : missing, dir.file("out")));
        EXPECT_EQ(gone.status, 2) << gone.err;
        EXPECT_EQ(gone.err, "aerial: " + missing + ": no such file\n");
        EXPECT_EQ(gone.out, "");

        // A FIFO nobody writes: refused at once (a reader that opened it would wait for ever).
        const std::string fifo = r.dirInput ? dir.file("fifo-dir/IN_FM.txt") : dir.file("fifo");
        const auto special = runAerial(
            arguments(r, r.dirInput ? dir.file("fifo-dir") : fifo, dir.file("out")), ".", 20s);
        EXPECT_EQ(special.status, 2) << special.err;
        EXPECT_EQ(special.err, "aerial: " + fifo + ": not a regular file (a FIFO): not read\n");
        EXPECT_FALSE(std::filesystem::exists(dir.file("out"))) << "nothing written";
    }
}

// A word that is no subcommand is named as unknown, with the list; the help tells the scheme.
TEST(ExitStatus, UnknownSubcommandIsNamedAndTheHelpTellsTheScheme) {
    const auto help = runAerial({"--help"});
    ASSERT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status, the same for every subcommand:"), std::string::npos)
        << help.out;
    for (const char* status : {"  0  success", "  1  done, but", "  2  nothing done",
                               "  3  an output could not be written", "  4  --strict"}) {
        EXPECT_NE(help.out.find(status), std::string::npos) << status;
    }

    const auto unknown = runAerial({"frobnicate"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err.rfind("aerial: unknown subcommand 'frobnicate'; the subcommands are ", 0),
              0u)
        << unknown.err;
    EXPECT_EQ(unknown.err.find('\n'), unknown.err.size() - 1) << "one line";
    for (const char* name : {"run", "drive", "template", "check", "metrics", "plot", "sweep",
                             "verify", "layout", "window", "image", "compare", "kernels"}) {
        EXPECT_NE(unknown.err.find(std::string(" ") + name), std::string::npos) << name;
        // Each one the list names is one the help names.
        EXPECT_NE(help.out.find(std::string("  ") + name), std::string::npos) << name;
    }

    const auto none = runAerial({});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("a subcommand is needed: run, drive"), std::string::npos) << none.err;
}

}  // namespace
}  // namespace aerial
