// aerial target CLIP -o target.npy: the contest's rasterisation of a clip.
// aerial score MASK TARGET --kernels DIR: L2, PVB and EPE of a mask as the ICCAD-2013 contest and
// the published results count them.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "aerial/command.hpp"
#include "aerial/socs_method.hpp"
#include "io/files/file_io.hpp"
#include "io/json/json.hpp"
#include "study/image_io/contest_process.hpp"
#include "study/image_io/image_files.hpp"

namespace aerial::tools {

namespace {

// The default size equals the side of the tile that the score command describes.
struct TargetOptions {
    std::string clip;
    std::string output;
    int size = 2048;
};

// An empty path never reaches runScore by omission, since mask, target and kernels are all
// required options. A threads value of 0 stands for every core.
struct ScoreOptions {
    std::string mask;
    std::string target;
    std::string kernels;
    std::string reading = "byte20";
    bool json = false;
    int threads = 0;
};

// hardware_concurrency may return 0 when the number is unknown, and the max turns that into one
// thread. Zero and negative requests both take the machine's count.
int threadCount(int asked) {
    return asked > 0 ? asked : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void runTarget(const TargetOptions& o) {
    // The size is checked before anything is allocated, because memory grows with its square: at
    // 65536 the grid has 2^32 pixels, which is 32 GiB of doubles.
    if (o.size < 1 || o.size > 65536) {
        throw CommandFailure("target: --size must be 1 .. 65536", kExitUsage);
    }
    std::vector<double> pixels;
    try {
        // Whatever goes wrong while reading the clip counts as a usage error, while a failed write
        // below has the output status.
        pixels = readContestPicture(o.clip, o.size);
    } catch (const std::exception& e) {
        throw CommandFailure(std::string("target: ") + e.what(), kExitUsage);
    }
    // This counts pixels, not the drawn area: as the closed outline is filled, a 100 x 50
    // rectangle gives 101 x 51 = 5151. The largest grid has 2^32 pixels, one more than 32 bits can
    // count.
    std::size_t area = 0;
    for (double v : pixels) {
        area += v >= 0.5 ? 1 : 0;
    }
    try {
        replaceFile(o.output, npyBytes(pixels, o.size, o.size));
    } catch (const FileError& e) {
        throw CommandFailure(std::string("target: ") + e.what(), kExitOutput);
    }
    std::cout << o.output << ": " << o.size << " x " << o.size << " pixels of 1 nm, " << area
              << " inside\n";
}

// The scores go to stdout in either form. The reading is resolved first, so a misspelt name fails
// before any file is opened.
void runScore(const ScoreOptions& o) {
    // The clock starts before the files are read, so the time reported covers loading the kernels
    // and pictures as well as the scoring.
    const auto start = std::chrono::steady_clock::now();
    const socs::IccadReading reading = readingOrFail(o.reading, "score: ");
    ContestProcess process;
    std::vector<double> mask;
    std::vector<double> target;
    try {
        // The kernels must come first: process.size sets the grid on which the mask and the target
        // are both read, so that they can be compared pixel by pixel.
        process = contestProcess(o.kernels, reading);
        mask = readContestPicture(o.mask, process.size);
        // A target scored as its own mask is read once.
        target = o.target == o.mask ? mask : readContestPicture(o.target, process.size);
    } catch (const std::exception& e) {
        throw CommandFailure(std::string("score: ") + e.what(), kExitUsage);
    }
    // Scoring stands outside the try block, so a failure in the computation is not passed off as a
    // usage error.
    const ContestScores s = scoreMask(mask, target, process, threadCount(o.threads));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The JSON object already carries the reading and the time, so this branch returns before the
    // note on stderr. As an example of the rounding, 1.23456 s becomes 12345.6, then 12346, and is
    // printed as 1.2346.
    if (o.json) {
        // Seconds to 0.1 ms: the figure is a timing, not a result.
        const json::Json j = {{"l2", s.l2},
                              {"pvb", s.pvb},
                              {"epe", s.epe},
                              {"checkpoints", s.checkpoints},
                              {"reading", socs::iccadReadingName(reading)},
                              {"seconds", json::number(std::round(seconds * 1e4) / 1e4)}};
        std::cout << json::line(j);
        return;
    }
    std::cout << "L2 " << s.l2 << "\nPVB " << s.pvb << "\nEPE " << s.epe << " (of "
              << s.checkpoints << " checkpoints)\n";
    // Details of the run go to stderr to keep stdout down to the scores. front() needs at least
    // one source; with several, the first and the last are named.
    std::cerr << "aerial score: kernels " << process.sources.front()
              << (process.sources.size() > 1 ? ", " + process.sources.back() : std::string())
              << ", reading " << socs::iccadReadingName(reading) << ", " << seconds << " s\n";
}

}  // namespace

Command addTargetCommand(CLI::App& app) {
    auto o = std::make_shared<TargetOptions>();
    // A worked case of the centring: an axis spanning 100 to 1100 in a grid of 2048 is shifted by
    // (2048 - 1000) div 2 - 100 = 424 and lands on 524 to 1524.
    CLI::App* cmd = app.add_subcommand(
        "target",
        "Rasterise a clip as the ICCAD-2013 contest does: a SIZE x SIZE grid of 1 nm pixels,\n"
        "[row = y][column = x], the clip's bounding box centred ((SIZE - extent) div 2 - min per\n"
        "axis), each polygon filling the pixels inside it and on its closed outline (a w x h\n"
        "RECT covers (w + 1)(h + 1) pixels). Writes float64 .npy, 1 inside, 0 outside.");
    cmd->add_option("CLIP", o->clip, "the clip: .glp or GDSII (every polygon of the top cell)")
        ->required();
    cmd->add_option("-o,--output", o->output, "the target, .npy")->required();
    cmd->add_option("--size", o->size, "pixels per side")->capture_default_str();
    cmd->footer(kExitStatusHelp);
    // runTarget returns nothing and reports failure by throwing, so reaching the return means the
    // file was written.
    return {cmd, [o] {
        runTarget(*o);
        return kExitSuccess;
    }};
}

Command addScoreCommand(CLI::App& app) {
    // The options live on in the callback, because parsing fills them after this function returns.
    auto o = std::make_shared<ScoreOptions>();
    CLI::App* cmd = app.add_subcommand(
        "score",
        "Score a mask as the ICCAD-2013 contest does: image it at the nominal, max and min\n"
        "corners, print by the sigmoid resist (steepness 50, threshold 0.225, a pixel prints\n"
        "at >= 0.5) and count L2 (nominal print against the target), PVB (max print against min\n"
        "print) and EPE (edge checkpoints every 40 px violating by 15 px), over the 2048 x 2048\n"
        "tile of 1 nm pixels. docs/iccad2013.md states every convention.");
    cmd->add_option("MASK", o->mask, "the mask: .npy, .png, .glp or GDSII; binarised at 0.5")
        ->required();
    cmd->add_option("TARGET", o->target, "the target: .glp, GDSII or .npy")->required();
    cmd->add_option("--kernels", o->kernels,
                    "kernel folder: the contest's (focus/ and defocus/ give the corners:\n"
                    "nominal focus x1.00, max focus x1.02, min defocus x0.98), or one set\n"
                    "(fh*.bin + scales.txt, aerial's own, or kernels.npy + weights.npy) for all\n"
                    "three at those doses")
        ->required();
    // The parser accepts any text here; readingOrFail rejects an unknown name when the command
    // runs.
    cmd->add_option("--reading", o->reading,
                    "the contest files' reading: byte20 (the one behind every published score)\n"
                    "or byte24 (exactly even/odd kernels)")
        ->capture_default_str();
    cmd->add_option("--threads", o->threads, "threads (default: every core)");
    cmd->add_flag("--json", o->json, "print {\"l2\", \"pvb\", \"epe\", ...} as JSON");
    cmd->footer(kExitStatusHelp);
    // As with the target command, failures leave as exceptions; a poor score is still a success.
    return {cmd, [o] {
        runScore(*o);
        return kExitSuccess;
    }};
}

}  // namespace aerial::tools
