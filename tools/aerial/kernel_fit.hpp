// aerial kernels --fit DIR: the optics behind imported kernels (physical/socs/optics_fit.hpp),
// with the image residual over the contest's clips.
#pragma once

#include <string>

namespace aerial::tools {

struct KernelFitOptions {
    std::string directory;  // a kernel set, or a folder with focus/ and defocus/
    std::string reading = "byte20";
    std::string scene;  // optional: the start (source shape, polarisation, λ, n, NA, σ)
    std::string clips;  // optional: a folder of .glp clips for the image residual
    int threads = 0;
    int evaluations = 600;  // per shape and set
    int sampling = 24;      // source rings per unit σ of the candidates
    // Print the result as one JSON object on stdout (the text lines go to stderr as progress).
    bool json = false;
};

// Prints the fitted optics of each set with the TCC distance and (with clips) the largest image
// difference, as text or (options.json) as JSON; returns the exit status.
int fitKernelOptics(const KernelFitOptions& options);

}  // namespace aerial::tools
