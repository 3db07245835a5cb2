// The folders are the layers: a file includes from its own folder and from the folders below
// it, never from one above or beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace aerial {
namespace {

namespace fs = std::filesystem;

// The folder of a project include (`#include "folder/file.hpp"`); nothing for any other line.
// Parsed by hand: std::regex draws false warnings from GCC 12 in the sanitizer build.
std::optional<std::string> includedFolder(const std::string& line) {
    const std::string prefix = "#include \"";
    if (line.rfind(prefix, 0) != 0) {
        return std::nullopt;
    }
    const std::size_t slash = line.find('/', prefix.size());
    const std::size_t quote = line.find('"', prefix.size());
    if (slash == std::string::npos || quote == std::string::npos || quote < slash ||
        slash == prefix.size()) {
        return std::nullopt;
    }
    const std::string folder = line.substr(prefix.size(), slash - prefix.size());
    for (const char c : folder) {
        if (!((c >= 'a' && c <= 'z') || c == '_')) {
            return std::nullopt;
        }
    }
    return folder;
}

// Folder -> the folders it may include from besides itself. The core bottom to top: the run's
// data and the platform, the thread pool, the stages (input, optics, output: none uses another),
// the run sequence and the job loop, the engine's main. The reference stands on the core alone;
// the toolbox on the core and the reference.
const std::map<std::string, std::set<std::string>>& allowed() {
    static const std::map<std::string, std::set<std::string>> rules = {
        {"src/model", {}},
        {"src/platform", {}},
        {"src/parallel", {}},
        {"src/input", {"model", "platform"}},
        {"src/optics", {"model", "parallel"}},
        {"src/output", {"model", "platform"}},
        {"src/control", {"model", "platform", "parallel", "input", "optics", "output"}},
        {"src/engine", {"control"}},
        {"reference", {"model", "parallel", "input", "optics", "output", "control"}},
        // The toolbox: its plumbing, then the input tables, the analysis, the plots, the commands.
        {"tools/support",
         {"model", "platform", "parallel", "input", "optics", "output", "control"}},
        {"tools/inputs",
         {"model", "platform", "parallel", "input", "optics", "output", "control", "support"}},
        {"tools/analysis",
         {"model", "platform", "parallel", "input", "optics", "output", "control", "support"}},
        {"tools/plotting",
         {"model", "platform", "parallel", "input", "optics", "output", "control", "support",
          "analysis", "layout"}},
        {"tools/image_io",
         {"model", "platform", "parallel", "input", "optics", "output", "control", "support",
          "inputs", "analysis", "plotting", "layout", "imaging", "resist"}},
        {"tools/aerial",
         {"model", "platform", "parallel", "input", "optics", "output", "control", "reference",
          "support", "inputs", "analysis", "plotting", "layout", "imaging", "resist", "npy",
          "hopkins", "socs", "image_io"}},
        // The physical model stands beside the engine, on the layout geometry alone; the resist
        // and the kernels on top of it.
        {"src/layout", {}},
        {"src/imaging", {"layout"}},
        {"src/resist", {"layout", "imaging"}},
        {"src/npy", {}},
        {"src/hopkins", {"platform"}},
        {"src/socs", {"hopkins", "imaging", "npy"}},
    };
    return rules;
}

TEST(Layering, NoFileIncludesFromAFolderAboveOrBesideIt) {
    const fs::path root = AERIAL_SOURCE_DIR;
    int files = 0;
    for (const auto& [folder, below] : allowed()) {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".hpp") {
                continue;
            }
            ++files;
            const std::string own = fs::path(folder).filename().string();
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
    EXPECT_GT(files, 30);
}

// The toolbox lives above everything: nothing below includes from tools/.
TEST(Layering, NothingBelowTheToolboxIncludesIt) {
    const fs::path root = AERIAL_SOURCE_DIR;
    const std::set<std::string> toolbox = {"support", "inputs",   "analysis",
                                            "plotting", "aerial", "image_io"};
    for (const char* folder : {"src", "reference"}) {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / folder)) {
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                const std::optional<std::string> folderOf = includedFolder(line);
                EXPECT_FALSE(folderOf && toolbox.count(*folderOf) > 0)
                    << fs::relative(entry.path(), root).string() << ": " << line;
            }
        }
    }
}

}  // namespace
}  // namespace aerial
