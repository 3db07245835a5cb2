/*
 * Turns the command-line options for coherent kernels into the settings the imaging library takes,
 * and library errors into usage failures. The add functions bind options to a SocsOptions, which
 * must outlive parsing; kernelSettings then reads it and validates the result, and kernelOptions
 * builds on that. The remaining helpers supply progress output for long computations and load
 * scenes and contest kernels.
 */
#include "aerial/socs_method.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "aerial/command.hpp"
#include "study/support/progress_bar.hpp"

namespace aerial::tools {

void addSocsOptions(CLI::App* command, SocsOptions& options, double defaultEnergy) {
    command
        ->add_option("--kernels", options.kernels,
                     "keep the K leading kernels (with --energy: at most K)")
        ->type_name("K")
        ->check(CLI::PositiveNumber);
    // The fixed text takes 78 characters and %g at most 13, so 96 is enough with the terminator.
    // CLI11 copies the description, so a local buffer will do.
    char text[96];
    (void)std::snprintf(text, sizeof text,
                        "keep the leading kernels that hold this fraction of the TCC's trace "
                        "(default %g)",
                        defaultEnergy);
    options.energy = defaultEnergy;
    // The option is kept because its count, unlike the value, tells whether the user gave
    // --energy. The command owns it, so the pointer is valid as long as the command is.
    options.energyOption =
        command->add_option("--energy", options.energy, text)->type_name("FRACTION");
    command
        ->add_option("--cache", options.cache,
                     "kernel cache directory (default $AERIAL_CACHE_DIR, else "
                     "$XDG_CACHE_HOME/aerial/kernels, else ~/.cache/aerial/kernels)")
        ->type_name("DIR");
    command->add_flag("--no-cache", options.noCache, "compute the kernels, neither read nor store");
}

void addKernelSourceOption(CLI::App* command, SocsOptions& options) {
    command
        ->add_option(
            "--kernel-source", options.source,
            "mask (default): sample the source as --method abbe does for this mask, the\n"
            "same image with every kernel; period: alike for every mask of the period, so\n"
            "a sweep over masks shares one kernel set")
        ->check(CLI::IsMember({"mask", "period"}));
}

KernelSettings kernelSettings(const SocsOptions& options) {
    KernelSettings k;
    k.kernels = options.kernels;
    // energyOption stays null for commands set up by addSceneKernelOptions; a value given there
    // still arrives, through defaultEnergy below.
    const bool energyGiven = options.energyOption != nullptr && options.energyOption->count() > 0;
    if (energyGiven) {
        k.energy = options.energy;
    }
    k.defaultEnergy = options.energy;  // the command's default when not given
    // --no-cache wins over --cache, and an empty directory means no cache.
    k.cacheDirectory = options.noCache           ? ""
                       : !options.cache.empty() ? options.cache
                                                : defaultCacheDirectory();
    k.sourceForThisMask = options.source == "mask";
    k.abbeName = "--method abbe";
    // A trial conversion whose result is dropped: it brings a bad value to light here, where it
    // can become a usage error. The thread count of 1 is a placeholder.
    try {
        (void)kernelOptionsOf(k, 1);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(std::string("--") + e.what(), kExitUsage);
    }
    return k;
}

socs::KernelOptions kernelOptions(const SocsOptions& options, int threads) {
    return kernelOptionsOf(kernelSettings(options), threads);
}

hopkins::TccProgress tccProgressBar(bool quiet) {
    if (quiet) {
        return {};
    }
    // Copies of the returned callback share this one bar, which lives as long as the last copy.
    auto bar = std::make_shared<ProgressBar>("TCC", "source terms", quiet, 1.0);
    return [bar](std::size_t done, std::size_t total) { bar->update(done, total); };
}

std::function<void(std::size_t)> decompositionNotice(bool quiet) {
    if (quiet) {
        return {};
    }
    return [](std::size_t orders) {
        // Eigen's whole solver takes about 4 s for 1300 orders on one core here.
        if (orders >= 1000) {
            std::cerr << "TCC: decomposing a " << orders << " x " << orders
                      << " matrix (the time grows with the cube of its size)\n"
                      << std::flush;
        }
    };
}

void addSceneKernelOptions(CLI::App* command, SocsOptions& options) {
    options.energy = 0.99;  // as aerial kernels (docs/kernels.md)
    command
        ->add_option("--energy", options.energy,
                     "with --scene: the share of the TCC's energy the kernels keep (default 0.99)")
        ->type_name("E");
    command->add_flag("--no-cache", options.noCache, "with --scene: compute the kernels anew");
}

imaging::SceneFile readSceneOrFail(const std::string& path,
                                   const std::vector<std::string>& overrides) {
    // Parsing the overrides and reading the scene share one try block, so a bad --set and a bad
    // file end with the same status.
    try {
        std::vector<imaging::SceneOverride> parsed;
        parsed.reserve(overrides.size());
        for (const std::string& o : overrides) {
            parsed.push_back(imaging::parseOverride(o));
        }
        return imaging::readScene(path, parsed);
    } catch (const imaging::SceneError& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
}

socs::IccadReading readingOrFail(const std::string& name, const std::string& prefix) {
    try {
        return socs::iccadReadingNamed(name);
    } catch (const std::invalid_argument& e) {
        throw CommandFailure(prefix + "--reading: " + e.what(), kExitUsage);
    }
}

ContestProcess contestProcessOrFail(const std::string& directory, const std::string& reading) {
    // Resolved outside the try block, so its own message, which names --reading, does not pass
    // through the wider catch below.
    const socs::IccadReading r = readingOrFail(reading);
    try {
        return contestProcess(directory, r);
    } catch (const std::exception& e) {
        throw CommandFailure(e.what(), kExitUsage);
    }
}

}  // namespace aerial::tools
