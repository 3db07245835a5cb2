// Shared by the fuzz targets: a private directory for the input file and the tables.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "control/run_files.hpp"

namespace aerial::fuzzing {

// Created once per process; left behind on purpose, since libFuzzer ends the process with
// exit() from many places.
inline const std::string& workDirectory() {
    static const std::string dir = [] {
        std::string pattern = "/tmp/aerial-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return pattern;
    }();
    return dir;
}

// Writes the fuzzer's bytes as the input file and points the run at it and the directory.
inline void useAsInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = workDirectory() + "/IN_FM.txt";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::abort();
    }
    if (size > 0 && std::fwrite(data, 1, size, file) != size) {
        std::abort();
    }
    std::fclose(file);
    runFiles().inputPath = path;
    runFiles().outputDirectory = workDirectory();
}

}  // namespace aerial::fuzzing
