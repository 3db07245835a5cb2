// The folders are the layers: a file includes from its own folder and from the folders below
// it, never from one above or beside it. Every folder that holds C++ is covered, the front ends,
// the benchmarks, the fuzz targets and the tests included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace aerial {
namespace {

namespace fs = std::filesystem;

// The layer folder of a project include: "engine/optics" for `#include "engine/optics/x.hpp"`
// (the libraries under src/ name two levels), "aerial" for `#include "aerial/x.hpp"`; nothing
// for a system include or a file of the includer's own folder. Parsed by hand: std::regex draws
// false warnings from GCC 12 in the sanitizer build.
std::optional<std::string> includedFolder(const std::string& line) {
    const std::string prefix = "#include \"";
    if (line.rfind(prefix, 0) != 0) {
        return std::nullopt;
    }
    const std::size_t quote = line.find('"', prefix.size());
    if (quote == std::string::npos) {
        return std::nullopt;
    }
    const std::string path = line.substr(prefix.size(), quote - prefix.size());
    const std::size_t slash = path.find('/');
    if (slash == std::string::npos || slash == 0) {
        return std::nullopt;
    }
    const std::string first = path.substr(0, slash);
    static const std::set<std::string> layers = {"base", "engine", "io", "physical", "study"};
    if (layers.count(first) == 0) {
        return first;
    }
    const std::size_t second = path.find('/', slash + 1);
    if (second == std::string::npos) {
        return first;
    }
    return path.substr(0, second);
}

using Folders = std::set<std::string>;

Folders unite(std::initializer_list<Folders> parts) {
    Folders all;
    for (const Folders& part : parts) {
        all.insert(part.begin(), part.end());
    }
    return all;
}

// Folder -> the folders it may include from besides itself. The base under everything; the
// engine bottom to top (the run's data, the stages: input, optics, output, none using another;
// the run sequence and job loop; main); io on the base; the physical model on the layout
// geometry, io's arrays and the base; the studies on all of them; the front ends on everything.
const std::map<std::string, Folders>& allowed() {
    static const Folders base = {"base/platform", "base/parallel", "base/status"};
    static const Folders engine = {"engine/model",  "engine/input",   "engine/optics",
                                   "engine/output", "engine/control"};
    static const Folders io = {"io/npy", "io/files", "io/png", "io/json"};
    static const Folders physical = {"physical/grid",   "physical/layout",  "physical/stack",
                                     "physical/imaging", "physical/resist",  "physical/hopkins",
                                     "physical/socs",    "physical/fft",     "physical/ilt"};
    static const Folders support = {"study/support"};
    static const Folders study = {"study/support",  "study/inputs",   "study/analysis",
                                  "study/plotting", "study/image_io", "study/method",
                                  "study/ilt",      "study/opc",      "study/sweep",
                                  "study/window",   "study/fullchip", "study/tiled_opc",
                                  "study/tiled_ilt"};
    static const std::map<std::string, Folders> rules = {
        {"src/base/platform", {}},
        {"src/base/parallel", {}},
        {"src/base/status", {}},
        {"src/engine/model", {}},
        {"src/engine/input", {"engine/model", "base/platform"}},
        {"src/engine/optics", {"engine/model", "base/parallel"}},
        {"src/engine/output", {"engine/model", "base/platform"}},
        {"src/engine/control", unite({base, engine})},
        {"src/engine/main", {"engine/control"}},
        {"src/io/npy", {}},
        {"src/io/files", {"base/platform"}},
        {"src/io/png", {}},
        {"src/io/json", {}},
        {"src/physical/grid", {}},
        {"src/physical/layout", {"io/files"}},
        {"src/physical/stack", {}},
        {"src/physical/imaging",
         {"physical/grid", "physical/layout", "physical/stack", "physical/fft", "io/npy", "io/png",
          "io/files", "base/parallel"}},
        {"src/physical/resist",
         {"physical/grid", "physical/layout", "physical/imaging", "physical/fft", "base/parallel"}},
        {"src/physical/hopkins",
         {"physical/grid", "base/platform", "base/parallel", "physical/fft"}},
        {"src/physical/socs",
         {"physical/grid", "physical/hopkins", "physical/imaging", "io/npy", "io/json",
          "base/parallel"}},
        {"src/physical/fft", {}},
        {"src/physical/ilt",
         {"physical/grid", "physical/hopkins", "physical/fft", "base/parallel"}},
        {"src/study/support", unite({base, engine, io})},
        {"src/study/inputs", unite({base, engine, io, support})},
        {"src/study/analysis", unite({base, engine, io, support})},
        {"src/study/plotting",
         unite({base, engine, io, support, {"study/analysis", "physical/layout"}})},
        {"src/study/method", unite({base, io, physical})},
        {"src/study/image_io", unite({base, engine, io, physical, study})},
        {"src/study/sweep", unite({base, engine, io, physical, study})},
        {"src/study/ilt", unite({base, io, physical})},
        {"src/study/opc", unite({base, physical})},
        {"src/study/window", unite({base, engine, io, support, {"study/analysis", "study/plotting",
                                                               "study/sweep"}})},
        {"src/study/fullchip", unite({base, io, physical})},
        {"src/study/tiled_opc", unite({base, physical, {"study/opc", "study/fullchip"}})},
        {"src/study/tiled_ilt", unite({base, io, physical, {"study/ilt", "study/fullchip"}})},
        {"reference", unite({{"engine/model", "engine/input", "engine/optics", "engine/output",
                              "engine/control", "base/parallel"}})},
        // The front ends translate: options or Python objects in, the libraries' calls, output.
        {"tools/aerial", unite({base, engine, io, physical, study, {"reference"}})},
        {"python/src", unite({base, engine, io, physical, study, {"reference"}})},
        {"bench", unite({base, engine, io, physical, study, {"reference"}})},
        {"fuzz", unite({base, engine, io, physical, study})},
        {"tests", unite({base,
                         engine,
                         io,
                         physical,
                         study,
                         {"reference", "aerial", "support", "analysis", "hopkins", "layout", "ilt",
                          "faults", "fuzz_cases"}})},
    };
    return rules;
}

// Each C++ source (.cpp, .hpp) under the named top folders of the tree.
void forEachSource(std::initializer_list<const char*> tops,
                   const std::function<void(const fs::path&)>& visit) {
    const fs::path root = AERIAL_SOURCE_DIR;
    for (const char* top : tops) {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / top)) {
            const std::string ext = entry.path().extension().string();
            if (ext == ".cpp" || ext == ".hpp") {
                visit(entry.path());
            }
        }
    }
}

TEST(Layering, NoFileIncludesFromAFolderAboveOrBesideIt) {
    const fs::path root = AERIAL_SOURCE_DIR;
    std::map<std::string, int> filesOf;
    for (const auto& [folder, below] : allowed()) {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".hpp") {
                continue;
            }
            ++filesOf[folder];
            // A folder's own name as its files include it ("engine/optics", "aerial").
            std::string own = folder;
            for (const std::string top : {"src/", "tools/"}) {
                if (own.rfind(top, 0) == 0) {
                    own = own.substr(top.size());
                }
            }
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                const std::optional<std::string> folderOf = includedFolder(line);
                if (!folderOf) {
                    continue;
                }
                const std::string& target = *folderOf;
                EXPECT_TRUE(target == own || below.count(target) > 0)
                    << fs::relative(entry.path(), root).string() << ": " << line;
            }
        }
    }
    // Every folder of the table holds code, so a renamed folder cannot drop out of the check.
    for (const auto& [folder, below] : allowed()) {
        EXPECT_GT(filesOf[folder], 0) << folder;
    }
}

// Every folder with C++ sources is in the table: a new one must say where it stands.
TEST(Layering, EveryFolderWithCodeHasARule) {
    const fs::path root = AERIAL_SOURCE_DIR;
    forEachSource(
        {"src", "tools", "python", "bench", "fuzz", "reference"}, [&](const fs::path& file) {
            const std::string relative = fs::relative(file.parent_path(), root).generic_string();
            bool covered = false;
            for (const auto& [folder, below] : allowed()) {
                covered = covered || relative == folder || relative.rfind(folder + "/", 0) == 0;
            }
            EXPECT_TRUE(covered) << relative;
        });
}

// The engine stands alone: it builds for Windows with the standard library, so nothing in it
// includes the physical model, io or the studies, and nothing in it names FFTW.
TEST(Layering, TheEngineIncludesOnlyItselfAndTheBase) {
    const fs::path root = AERIAL_SOURCE_DIR;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / "src/engine")) {
        if (entry.path().extension() != ".cpp" && entry.path().extension() != ".hpp") {
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            const std::optional<std::string> folderOf = includedFolder(line);
            EXPECT_FALSE(folderOf && folderOf->rfind("engine/", 0) != 0 &&
                         folderOf->rfind("base/", 0) != 0)
                << fs::relative(entry.path(), root).string() << ": " << line;
            EXPECT_EQ(line.find("fftw"), std::string::npos)
                << fs::relative(entry.path(), root).string() << ": " << line;
        }
    }
}

// JSON has one home: every other file reads and writes it through io/json, so every writer
// gives NaN the same way (null) and no file parses JSON by searching its text.
TEST(Layering, OnlyIoJsonIncludesTheJsonLibrary) {
    const fs::path root = AERIAL_SOURCE_DIR;
    forEachSource({"src", "tools", "python", "bench", "fuzz"}, [&](const fs::path& file) {
        if (fs::relative(file.parent_path(), root).generic_string() == "src/io/json") {
            return;
        }
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            EXPECT_EQ(line.find("#include <nlohmann/"), std::string::npos)
                << fs::relative(file, root).string() << ": " << line;
        }
    });
}

}  // namespace
}  // namespace aerial
