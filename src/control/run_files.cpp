/*
 * Hands out one process-wide set of run paths and one outcome, both function-local statics built
 * on first call, and joins output names to the chosen directory.
 */
#include "control/run_files.hpp"

namespace aerial {

RunFiles& runFiles() {
    static RunFiles files;
    return files;
}

RunOutcome& runOutcome() {
    static RunOutcome outcome;
    return outcome;
}

std::string outputPath(std::string_view fileName) {
    const std::string& dir = runFiles().outputDirectory;
    if (dir.empty()) {
        return std::string(fileName);
    }
    std::string path = dir;
    if (path.back() != '/' && path.back() != '\\') {
        path += '/';
    }
    path += fileName;
    return path;
}

}  // namespace aerial
