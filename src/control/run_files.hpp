// Where a run finds its input and puts its tables, and what became of each file.
//
// The engine keeps the defaults: the fixed names in the working directory, and it looks at no
// outcome. The toolbox points the paths elsewhere and reads the outcome to report failures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace aerial {

inline constexpr const char* kInputFileName = "IN_FM.txt";
inline constexpr const char* kAmplitudeFileName = "OUT_MR.xls";
inline constexpr const char* kPhaseFileName = "OUT_MI.xls";
inline constexpr const char* kIntensityFileName = "OUT_M.xls";

struct RunFiles {
    std::string inputPath = kInputFileName;
    std::string outputDirectory;  // empty: the working directory
    // Tables flushed to the disk before they are renamed into place: the engine's job loop turns
    // it on (a "2" then stands for tables that survive a power cut too); in-process callers keep
    // the atomic replacement without the cost of the flush.
    bool syncToDisk = false;
};

// A table of the latest run that is not in place yet: where it goes and its complete bytes.
struct PendingTable {
    std::string path;
    std::string bytes;
    bool written = false;  // complete under its temporary name: only the rename is left
};

// What happened to the files of the latest run.
struct RunOutcome {
    bool inputOpened = false;
    int tablesNotWritten = 0;
    std::string lastTableNotWritten;          // path of the latest table that could not be written
    std::vector<PendingTable> pendingTables;  // in the order they were written
};

RunFiles& runFiles();
RunOutcome& runOutcome();

// The path under which a table of the given file name is written.
std::string outputPath(std::string_view fileName);

}  // namespace aerial
