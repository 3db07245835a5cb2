// The files `aerial kernels` writes, and reading them back. Documented for other tools in
// docs/kernels.md; the writer does no physics and the kernels do no I/O.
//
//   weights.npy             float64 (K,): λ_i, descending
//   kernels_frequency.npy   complex128 (K, Fy, Fx): φ_i at the order (m, n), f = (m/Lx, n/Ly), in
//                           [i, n + zy, m + zx]; (zy, zx) is the zero order's index
//   kernels_space.npy       complex128 (K, Sy, Sx): k_i(x) = Σ φ_i(m, n) e^{+2πi f·x} at
//                           x = (j − ⌊Sx/2⌋) px, y = (k − ⌊Sy/2⌋) py, in [i, k, j]
//   kernels.json            every parameter, the layout, the energy kept
//
// Layouts: "orders" (Fx = 2M + 1, the scene's period, space sampled at the image pixel over the
// period) and "square" (the common layout of other tools: S × S kernels at a given pixel p, for
// the period S·p, with Fx = Fy = Sx = Sy = S and the zero order at ⌊S/2⌋).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "physical/hopkins/kernel_set.hpp"
#include "physical/socs/scene_kernels.hpp"

namespace aerial::socs {

struct KernelLayout {
    std::string name = "orders";  // "orders" or "square"
    int frequencyX = 0;           // Fx, Fy
    int frequencyY = 0;
    int spaceX = 0;  // Sx, Sy
    int spaceY = 0;
};

// The layout "orders" for these kernels: space samples at the image grid's pixel over the period
// (at least 2M + 1), or 2(2M + 1) of them when the file would pass 256 MiB.
KernelLayout ordersLayout(const hopkins::KernelSet& kernels, const ImageGrid& grid);
// The layout "square" of size S; throws std::invalid_argument when the orders do not fit in S.
KernelLayout squareLayout(const hopkins::KernelSet& kernels, int size);

struct NamedFile {
    std::string name;
    std::string bytes;
};

// Describes the run for kernels.json: the key's parameters, counts, timings and the cache.
struct KernelRunInfo {
    std::string keyText;
    std::size_t sourcePointCount = 0;
    std::size_t termCount = 0;
    double energyRequested = 1.0;
    std::size_t maxCount = 0;
    double weightFloor = 1e-12;
    bool fromCache = false;
    std::string cachePath;
    double seconds = 0.0;
};

// weights.npy, kernels_frequency.npy, kernels_space.npy and kernels.json for the kernels.
std::vector<NamedFile> kernelFiles(const hopkins::KernelSet& kernels, const KernelLayout& layout,
                                   const KernelRunInfo& info);

// The kernels back from the three files' bytes: the orders are the cells of the frequency array
// where some kernel is not zero. Throws std::invalid_argument naming the file and the fault
// (malformed JSON included); `jsonName` is the JSON file's name in those messages.
hopkins::KernelSet readKernelFiles(const std::string& json, const std::string& weightsNpy,
                                   const std::string& frequencyNpy,
                                   const std::string& jsonName = "kernels.json");

}  // namespace aerial::socs
