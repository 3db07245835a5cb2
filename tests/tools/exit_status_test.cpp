// The one exit-status scheme, across every subcommand that reads a file: an input that is
// missing or not a regular file is status 2 with one line naming it, and is never waited on;
// an input whose content or an option that leaves nothing to do is 2 as well, an output that
// cannot be written 3, and 1 is kept for work done whose result needs attention.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/command_capture.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using namespace std::chrono_literals;
using testing::readBytes;
using testing::runAerial;
using testing::TempDir;
using testing::writeBytes;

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

// A scene that images quickly: the base the faulty scenes below differ from.
const char* kScene = R"([optics]
wavelength = 193
na = 0.5

[source]
shape = "conventional"
sigma = 0.3

[mask]
period = [400, 400]
background = 1

[[mask.lines]]
pitch = 400
width = 150
t = 0
)";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Every command on real faulty files: what it refuses (2: the input's content or the options
// leave nothing to do; 3: an output cannot be written) and what it does but flags (1). Each
// message is one line naming the file; a refusal writes nothing.
TEST(ExitStatus, ContentAndOptionFaultsOfEveryCommand) {
    TempDir dir;
    const std::string fixtures = AERIAL_FIXTURE_DIR;
    writeBytes(dir.file("good.toml"), kScene);
    writeBytes(dir.file("unknown-key.toml"), replaced(kScene, "na = 0.5", "na = 0.5\nnx = 3"));
    writeBytes(dir.file("wrong-type.toml"),
               replaced(kScene, "wavelength = 193", "wavelength = \"blue\""));
    writeBytes(dir.file("na-above-index.toml"), replaced(kScene, "na = 0.5", "na = 1.2"));
    // A GDSII file cut off inside its second record, and a scene whose mask is drawn from it.
    const std::string gds = *readBytes(fixtures + "/layout/rects.gds");
    writeBytes(dir.file("broken.gds"), gds.substr(0, 30));
    writeBytes(dir.file("gds-mask.toml"),
               "[optics]\nwavelength = 193\nna = 0.5\n[mask.gds]\nfile = \"broken.gds\"\n"
               "layer = 1\nwindow = [[-200, -200], [200, 200]]\n");
    // Engine input tables whose values leave the physical model no scene.
    const std::string table = *readBytes(fixtures + "/contact_hole_16/IN_FM.txt");
    std::filesystem::create_directories(dir.file("grid0"));
    std::filesystem::create_directories(dir.file("na0"));
    std::filesystem::create_directories(dir.file("good"));
    writeBytes(dir.file("grid0/IN_FM.txt"), replaced(table, "gridSize\t\t16", "gridSize\t\t0"));
    writeBytes(dir.file("na0/IN_FM.txt"), replaced(table, "na\t\t1.35", "na\t\t0"));
    writeBytes(dir.file("good/IN_FM.txt"), table);
    const auto made = runAerial({"run", "-q", dir.file("good")});
    ASSERT_LE(made.status, 1) << made.err;
    const std::string intensity = dir.file("good/OUT_M.xls");
    const std::string amplitude = dir.file("good/OUT_MR.xls");
    writeBytes(dir.file("not-a-summary.csv"), "a,b,c\n1,2,3\n");
    writeBytes(dir.file("short-row.csv"), "run,dir,defocus,dose,status,cd\n1,r,0,1,ok\n");
    // The summary of another sweep in the directory a sweep is asked to resume.
    std::filesystem::create_directories(dir.file("resumed"));
    const std::string otherSweep = "run,dir,sigma,status\n";
    writeBytes(dir.file("resumed/summary.csv"), otherSweep);
    writeBytes(dir.file("a-file"), "");
    const std::string underFile = dir.file("a-file/out");  // an output that cannot be made

    struct Fault {
        const char* what;
        std::vector<std::string> args;  // OUT: an output path that must stay unwritten
        int status;
        std::string names;  // the file the message names
        const char* says;
    };
    const std::string cut = "y=0";
    const std::vector<Fault> faults = {
        // aerial image, on a scene and on the scene of an engine input
        {"image: unknown key",
         {"image", "-q", dir.file("unknown-key.toml"), "-o", "OUT"},
         2,
         dir.file("unknown-key.toml"),
         "optics.nx: unknown key"},
        {"image: wrong type",
         {"image", "-q", dir.file("wrong-type.toml"), "-o", "OUT"},
         2,
         dir.file("wrong-type.toml"),
         "optics.wavelength: expected a number"},
        {"image: NA above the immersion index",
         {"image", "-q", dir.file("na-above-index.toml"), "-o", "OUT"},
         2,
         dir.file("na-above-index.toml"),
         "is above immersion_index"},
        {"image: --set of an unknown key",
         {"image", "-q", dir.file("good.toml"), "--set", "optics.nax=1", "-o", "OUT"},
         2,
         dir.file("good.toml"),
         "optics.nax"},
        {"image: a malformed GDSII mask",
         {"image", "-q", dir.file("gds-mask.toml"), "-o", "OUT"},
         2,
         dir.file("broken.gds"),
         "runs past the end of the file"},
        {"image --from: gridSize 0",
         {"image", "-q", "--from", dir.file("grid0/IN_FM.txt")},
         2,
         dir.file("grid0/IN_FM.txt"),
         "gridSize 0 leaves no image"},
        {"image: output under a file",
         {"image", "-q", dir.file("good.toml"), "-o", underFile},
         3,
         underFile,
         "cannot create"},
        // aerial compare: refused before either run
        {"compare: gridSize 0",
         {"compare", "-q", dir.file("grid0"), "-o", "OUT"},
         2,
         dir.file("grid0/IN_FM.txt"),
         "gridSize 0 leaves no image"},
        {"compare: na 0",
         {"compare", "-q", dir.file("na0"), "-o", "OUT"},
         2,
         dir.file("na0/IN_FM.txt"),
         "must be a positive number"},
        {"compare: output under a file",
         {"compare", "-q", dir.file("good"), "-o", underFile},
         3,
         underFile,
         "cannot create"},
        // aerial kernels
        {"kernels: unknown key",
         {"kernels", dir.file("unknown-key.toml"), "-o", "OUT"},
         2,
         dir.file("unknown-key.toml"),
         "unknown key"},
        {"kernels: wrong type",
         {"kernels", dir.file("wrong-type.toml"), "-o", "OUT"},
         2,
         dir.file("wrong-type.toml"),
         "expected a number"},
        {"kernels: NA above the immersion index",
         {"kernels", dir.file("na-above-index.toml"), "-o", "OUT"},
         2,
         dir.file("na-above-index.toml"),
         "is above immersion_index"},
        {"kernels: output under a file",
         {"kernels", dir.file("good.toml"), "--no-cache", "--pictures", "0", "-o", underFile},
         3,
         underFile,
         "cannot create"},
        // aerial sweep of a scene, and a resumed sweep that is another one
        {"sweep: unknown key",
         {"sweep", "-q", dir.file("unknown-key.toml"), "--param", "optics.defocus", "--values",
          "0,10", "--cut", cut, "--threshold", "0.3", "-o", "OUT"},
         2,
         dir.file("unknown-key.toml"),
         "unknown key"},
        {"sweep: wrong type",
         {"sweep", "-q", dir.file("wrong-type.toml"), "--param", "optics.defocus", "--values",
          "0,10", "--cut", cut, "--threshold", "0.3", "-o", "OUT"},
         2,
         dir.file("wrong-type.toml"),
         "expected a number"},
        {"sweep: NA above the immersion index",
         {"sweep", "-q", dir.file("na-above-index.toml"), "--param", "optics.defocus", "--values",
          "0,10", "--cut", cut, "--threshold", "0.3", "-o", "OUT"},
         2,
         dir.file("na-above-index.toml"),
         "is above immersion_index"},
        {"sweep: --resume of another sweep",
         {"sweep", "-q", dir.file("good/IN_FM.txt"), "--param", "defocus", "--values", "0,1",
          "--cut", cut, "--threshold", "0.3", "-o", dir.file("resumed"), "--resume"},
         2,
         dir.file("resumed/summary.csv"),
         "its columns are not this sweep's"},
        // aerial layout
        {"layout: malformed GDSII",
         {"layout", dir.file("broken.gds"), "-o", "OUT.png"},
         2,
         dir.file("broken.gds"),
         "runs past the end of the file"},
        {"layout: no such cell",
         {"layout", fixtures + "/layout/rects.gds", "--cell", "NOPE", "-o", "OUT.png"},
         2,
         fixtures + "/layout/rects.gds",
         "no cell named \"NOPE\""},
        {"layout: nothing on the layer asked for",
         {"layout", fixtures + "/layout/rects.gds", "--layer", "9/9", "-o", "OUT.png"},
         2,
         fixtures + "/layout/rects.gds",
         "nothing on layer 9/9"},
        {"layout: output under a file",
         {"layout", fixtures + "/layout/rects.gds", "-o", underFile + ".png"},
         3,
         underFile + ".png",
         "cannot write"},
        // aerial window
        {"window: not a sweep summary",
         {"window", dir.file("not-a-summary.csv"), "--target", "90", "-o", "OUT"},
         2,
         dir.file("not-a-summary.csv"),
         "not a sweep summary"},
        {"window: a row short of fields",
         {"window", dir.file("short-row.csv"), "--target", "90", "-o", "OUT"},
         2,
         dir.file("short-row.csv"),
         "5 fields where the header has 6"},
        {"window --meef: not a sweep summary",
         {"window", dir.file("not-a-summary.csv"), "--meef", "mask.gds.bias"},
         2,
         dir.file("not-a-summary.csv"),
         "not a sweep summary"},
        // aerial metrics: the request refused (2), the image without the feature (1)
        {"metrics: not the intensity table",
         {"metrics", amplitude, "--cut", cut, "--threshold", "0.3"},
         2,
         amplitude,
         "metrics need the intensity table"},
        {"metrics: cut outside the grid",
         {"metrics", intensity, "--cut", "y=1e6", "--threshold", "0.3"},
         2,
         intensity,
         "lies outside the grid"},
        {"metrics: threshold 0",
         {"metrics", intensity, "--cut", cut, "--threshold", "0"},
         2,
         intensity,
         "threshold 0 is not a positive number"},
        {"metrics --contact: threshold -1",
         {"metrics", intensity, "--contact", "0,0", "--threshold", "-1"},
         2,
         intensity,
         "threshold -1 is not a positive number"},
        {"metrics: no feature",
         {"metrics", intensity, "--cut", cut, "--threshold", "50"},
         1,
         intensity,
         "bounds no feature"},
        // aerial plot
        {"plot: --contour on a spectrum table",
         {"plot", amplitude, "--contour", "0.3", "-o", "OUT.png"},
         2,
         amplitude,
         "need the intensity table"},
        {"plot: cut outside the grid",
         {"plot", intensity, "--cut", "x=1e6", "-o", "OUT.png"},
         2,
         intensity,
         "lies outside the grid"},
        {"plot: threshold -1",
         {"plot", intensity, "--cut", cut, "--threshold", "-1", "-o", "OUT.png"},
         2,
         intensity,
         "threshold -1 is not a positive number"},
        {"plot: output under a file",
         {"plot", intensity, "-o", underFile + ".png"},
         3,
         underFile + ".png",
         "cannot write"},
    };
    int row = 0;
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        const std::string out = dir.file("out-" + std::to_string(row++));
        std::vector<std::string> args;
        for (const std::string& a : f.args) {
            args.push_back(a.rfind("OUT", 0) == 0 ? out + a.substr(3) : a);
        }
        const auto r = runAerial(args, dir.path().string());
        EXPECT_EQ(r.status, f.status) << r.err;
        EXPECT_EQ(r.err.rfind("aerial: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        EXPECT_NE(r.err.find(f.names), std::string::npos) << "names " << f.names << ": " << r.err;
        EXPECT_NE(r.err.find(f.says), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << "nothing written";
        EXPECT_FALSE(std::filesystem::exists(out + ".png")) << "nothing drawn";
    }
    EXPECT_EQ(*readBytes(dir.file("resumed/summary.csv")), otherSweep) << "left as it was";
    EXPECT_FALSE(std::filesystem::exists(dir.file("resumed/run-0001")));
}

// A word that is no subcommand is named as unknown, with the list; the help tells the scheme.
// Every command that reads the contest's kernel files refuses an unknown --reading alike, status
// 2 and one line, before it reads anything.
TEST(ExitStatus, AnUnknownReadingOfTheContestsKernelsIsTwoForEveryCommand) {
    TempDir dir;
    const std::string gds = std::string(AERIAL_FIXTURE_DIR) + "/iccad/shapes.gds";
    const std::string kernels = dir.file("no-kernels");
    const struct {
        std::vector<std::string> args;
        std::string line;  // what stderr says
    } cases[] = {
        {{"score", gds, gds, "--kernels", kernels}, "aerial: score: --reading: "},
        {{"kernels", "--fit", kernels}, "aerial: kernels: --reading: "},
        {{"ilt", gds, "-o", dir.file("ilt"), "--kernels", kernels}, "aerial: --reading: "},
        {{"opc", gds, "--layer", "1/0", "-o", dir.file("o.gds"), "--kernels", kernels},
         "aerial: --reading: "},
        {{"fullchip", gds, "--layer", "1/0", "-o", dir.file("chip"), "--kernels", kernels},
         "aerial: --reading: "},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--reading", "byte22"});
        const auto r = runAerial(args, dir.path().string());
        EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err;
        EXPECT_EQ(r.err, c.line + "\"byte22\" is not byte20 or byte24\n") << args[0];
    }
}

TEST(ExitStatus, UnknownSubcommandIsNamedAndTheHelpTellsTheScheme) {
    const auto help = runAerial({"--help"});
    ASSERT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status, the same for every subcommand:"), std::string::npos)
        << help.out;
    for (const char* status : {"  0  success", "  1  done, but", "  2  nothing done",
                               "  3  an output could not be written", "  4  --strict"}) {
        EXPECT_NE(help.out.find(status), std::string::npos) << status;
    }

    // A --help or --version beside the unknown word must not turn it into a success.
    const std::vector<std::vector<std::string>> unknownCalls = {
        {"frobnicate"},           {"frobnicate", "--help"}, {"--help", "frobnicate"},
        {"frobnicate", "-h"},     {"frobnicate", "--version"},
        {"frobnicate", "run"},
    };
    for (const auto& call : unknownCalls) {
        SCOPED_TRACE(call.front() + " " + call.back());
        const auto unknown = runAerial(call);
        EXPECT_EQ(unknown.status, 2);
        EXPECT_EQ(unknown.out, "");
        EXPECT_EQ(
            unknown.err.rfind("aerial: unknown subcommand 'frobnicate'; the subcommands are ", 0),
            0u)
            << unknown.err;
        EXPECT_EQ(unknown.err.find('\n'), unknown.err.size() - 1) << "one line";
        for (const char* name : {"run", "drive", "template", "check", "metrics", "plot", "sweep",
                                 "verify", "layout", "window", "image", "compare", "kernels"}) {
            EXPECT_NE(unknown.err.find(std::string(" ") + name), std::string::npos) << name;
            // Each one the list names is one the help names.
            EXPECT_NE(help.out.find(std::string("  ") + name), std::string::npos) << name;
        }
    }
    // A known subcommand's help is still its help.
    const auto runHelp = runAerial({"run", "--help"});
    EXPECT_EQ(runHelp.status, 0) << runHelp.err;
    EXPECT_NE(runHelp.out.find("run"), std::string::npos);

    const auto none = runAerial({});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("a subcommand is needed: run, drive"), std::string::npos) << none.err;
}

}  // namespace
}  // namespace aerial
