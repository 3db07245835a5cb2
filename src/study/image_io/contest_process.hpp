// The ICCAD-2013 contest's process and scores as data and one call: kernel directories read in
// any of the formats aerial knows, the corners (nominal, max, min) with their kernel sets and
// doses, masks and targets as pictures on the contest's 2048 × 2048 grid of 1 nm pixels, and
// L2, PVB and EPE as the community counts them (physical/resist/contest_metrics.hpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "physical/hopkins/kernel_set.hpp"
#include "physical/resist/contest_metrics.hpp"
#include "physical/socs/iccad_kernels.hpp"

namespace aerial::tools {

// A directory of kernels, by what it holds:
//   "iccad"  fh0.bin … + scales.txt (the contest's files, in one of the two readings)
//   "aerial" kernels.json + weights.npy + kernels_frequency.npy (what `aerial kernels` writes)
//   "npy"    kernels.npy (complex128, (K, F, F), zero order at F div 2, frequency step 1/2048
//            nm⁻¹, [k, y order, x order]) + weights.npy (float64, (K,)): a stack of frequency
//            kernels on the contest's grid, as ILT tools keep them
struct LoadedKernels {
    std::string format;
    std::string path;
    hopkins::KernelSet kernels;
};

// Throws FileError naming the directory and what is missing, std::invalid_argument for a
// malformed file (its message names the file).
LoadedKernels readKernelDirectory(const std::string& directory, socs::IccadReading reading);

struct ProcessCorner {
    std::string name;  // "nominal", "max", "min"
    std::shared_ptr<const hopkins::KernelSet> kernels;
    double dose = 1.0;  // multiplies the mask: the intensity scales with dose²
};

struct ContestProcess {
    std::vector<ProcessCorner> corners;  // nominal, max, min
    resist::SigmoidResist resist;
    resist::EpeRules epe;
    int size = 2048;  // pixels per side; 1 nm each
    std::vector<std::string> sources;  // what was read, for messages
};

// The contest's corners from a kernel folder: when it holds focus/ and defocus/ (the contest's
// layout), nominal = focus at dose 1.00, max = focus at 1.02, min = defocus at 0.98; otherwise
// the one kernel set for all three at those doses (no focus change: PVB is then the dose band
// only).
ContestProcess contestProcess(const std::string& directory, socs::IccadReading reading);

// A mask or target as 2048² pixels: .glp or GDSII (every polygon of the single top cell, the
// contest's rasterisation), .npy (float64, size × size, [y][x]) or PNG (8- or 16-bit grey,
// transmittance = value / maximum). Throws FileError / std::invalid_argument naming the file.
std::vector<double> readContestPicture(const std::string& path, int size);

struct ContestScores {
    std::size_t l2 = 0;
    std::size_t pvb = 0;
    std::size_t epe = 0;
    std::size_t checkpoints = 0;
};

struct ContestImages {
    std::vector<std::vector<double>> intensity;  // per corner, dose 1 (its kernels' image)
    std::vector<std::vector<unsigned char>> prints;  // per corner
};

// The mask (binarised at 0.5 first) imaged at every corner, printed and scored against the
// target (binarised). `threads` spreads the work; the result does not depend on it.
ContestScores scoreMask(const std::vector<double>& mask, const std::vector<double>& target,
                        const ContestProcess& process, int threads,
                        ContestImages* images = nullptr);

}  // namespace aerial::tools
