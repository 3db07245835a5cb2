/*
 * Writes a kernel set as three npy arrays and a JSON description, and rebuilds a set from the
 * JSON, the weights and the frequency array. A layout fixes the array sizes first; kernelFiles
 * then places each order relative to a zero-order index and records that index in the JSON.
 * readKernelFiles subtracts the same index to turn array positions back into orders. The array in
 * real space is output only and plays no part in reading back.
 */
#include "physical/socs/kernel_files.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "io/json/json.hpp"
#include "io/npy/npy.hpp"
#include "physical/hopkins/kernel_image.hpp"

namespace aerial::socs {

namespace {

using hopkins::Complex;

using json::Json;

// A key value as JSON: a number when the whole text is one in JSON's grammar, else a string.
Json value(const std::string& text) {
    // The character set keeps out "inf", "nan" and hexadecimal, which strtod would accept, and the
    // test of the first character keeps out "+5" and ".5", which JSON does not allow.
    const bool numeric = !text.empty() &&
                         text.find_first_not_of("0123456789+-.eE") == std::string::npos &&
                         (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
    if (numeric) {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // strtod stops early on text such as "1e" or "1-2", which then stays a string; "1e999"
        // overflows to infinity and stays one too, since JSON has no way to write it.
        if (end == text.c_str() + text.size() && std::isfinite(v)) {
            // An integer stays one ("128", not 128.0); anything else is the double it reads as.
            if (text.find_first_of(".eE") == std::string::npos && text.size() < 16) {
                // With at most 15 characters the integer fits a long long, so stoll cannot throw.
                return Json(std::stoll(text));
            }
            return Json(v);
        }
    }
    return Json(text);
}

// Reads one key=value pair per line: "na=1.35" becomes the member "na" with the number 1.35. A
// line is split at its first '=', so a value may itself contain one; a line without '=' is
// skipped, and a repeated key keeps its last value.
Json parametersJson(const std::string& keyText) {
    Json out = Json::object();
    std::size_t start = 0;
    while (start < keyText.size()) {
        std::size_t end = keyText.find('\n', start);
        if (end == std::string::npos) {
            end = keyText.size();
        }
        const std::string line = keyText.substr(start, end - start);
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            out[line.substr(0, eq)] = value(line.substr(eq + 1));
        }
        // After a last line without a newline this is one past the size, which ends the loop.
        start = end + 1;
    }
    return out;
}

// The numbers of the array `j[key]`, or of `j[outer][key]`; a missing or non-numeric one is a
// clear error naming the file.
std::vector<double> numbersOf(const Json& j, const std::string& name, const std::string& key) {
    // Looks only directly under j; for a nested array the caller passes the inner object, as
    // readKernelFiles does for "frequency".
    if (!j.is_object() || !j.contains(key) || !j[key].is_array()) {
        throw std::invalid_argument(name + ": no \"" + key + "\" array");
    }
    std::vector<double> out;
    for (const Json& v : j[key]) {
        if (!v.is_number()) {
            std::string message = name;
            message += ": \"";
            message += key;
            message += "\" holds a value that is not a number";
            throw std::invalid_argument(message);
        }
        out.push_back(v.get<double>());
    }
    return out;
}

// The index of the zero frequency where fftshift puts it: 35 gives 17 and 36 gives 18. An even
// size therefore reaches one order further on the negative side.
int frequencyCentre(int size) {
    return size / 2;
}

}  // namespace

KernelLayout ordersLayout(const hopkins::KernelSet& kernels, const ImageGrid& grid) {
    KernelLayout l;
    l.name = "orders";
    // One sample for each order from −maxM to maxM: maxM = 17 gives 35.
    l.frequencyX = 2 * kernels.orders.maxM + 1;
    l.frequencyY = 2 * kernels.orders.maxN + 1;
    // At the image pixel; but a long period at a fine pixel would make the file enormous for
    // nothing (the kernels are band-limited), so beyond 256 MiB twice the order span.
    l.spaceX = std::max(l.frequencyX,
                        static_cast<int>(std::ceil(kernels.orders.periodX / grid.pixel[0] - 1e-9)));
    // Subtracting 1e-9 keeps rounding noise in the quotient from adding a sample: 256.0000000001
    // still gives 256. The maximum keeps a coarse image pixel from leaving fewer samples than
    // there are orders along the axis.
    l.spaceY = std::max(l.frequencyY,
                        static_cast<int>(std::ceil(kernels.orders.periodY / grid.pixel[1] - 1e-9)));
    // A complex double takes 16 bytes. For example, 24 kernels on 2048 × 2048 samples come to 1536
    // MiB and are cut; with maxM = maxN = 17 the grid becomes 70 × 70. The product is formed in
    // double, so large sizes cannot overflow an int.
    const double bytes = 16.0 * static_cast<double>(kernels.count()) * l.spaceX * l.spaceY;
    if (bytes > 256.0 * 1024 * 1024) {
        // The minimum means that this step can only shrink an axis: one already below twice its
        // span keeps its size.
        l.spaceX = std::min(l.spaceX, 2 * l.frequencyX);
        l.spaceY = std::min(l.spaceY, 2 * l.frequencyY);
    }
    return l;
}

KernelLayout squareLayout(const hopkins::KernelSet& kernels, int size) {
    // Both axes share one size, so the larger reach decides: maxM = 17 with maxN = 12 needs 35
    // samples. In the message, need / 2 drops the remainder and gives the order 17 back.
    const int need = 2 * std::max(kernels.orders.maxM, kernels.orders.maxN) + 1;
    if (size < need) {
        throw std::invalid_argument("--square " + std::to_string(size) +
                                    ": the kernels reach order " + std::to_string(need / 2) +
                                    ", so they need at least " + std::to_string(need) +
                                    " samples across");
    }
    return {"square", size, size, size, size};
}

std::vector<NamedFile> kernelFiles(const hopkins::KernelSet& kernels, const KernelLayout& layout,
                                   const KernelRunInfo& info) {
    const std::size_t k = kernels.count();
    const int fx = layout.frequencyX;
    const int fy = layout.frequencyY;
    // In the orders layout the array begins at −maxM, so the zero order sits at index maxM. In the
    // square layout it sits at the centre of whatever size was chosen: for maxM = 17 and 64
    // samples that is 32, not 17.
    const int zx = layout.name == "square" ? frequencyCentre(fx) : kernels.orders.maxM;
    const int zy = layout.name == "square" ? frequencyCentre(fy) : kernels.orders.maxN;
    const auto planeSize = static_cast<std::size_t>(fx) * static_cast<std::size_t>(fy);
    std::vector<Complex> frequency(k * planeSize, Complex(0.0, 0.0));
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t o = 0; o < kernels.orders.size(); ++o) {
            const hopkins::DiffractionOrder d = kernels.orders.orders[o];
            const int row = d.n + zy;
            const int column = d.m + zx;
            // Catches a layout that was not made for these kernels. Without the check, a column
            // out of range would land in a neighbouring row, and a row out of range in another
            // kernel's plane or outside the buffer.
            if (row < 0 || row >= fy || column < 0 || column >= fx) {
                throw std::invalid_argument("the order (" + std::to_string(d.m) + ", " +
                                            std::to_string(d.n) + ") lies outside the layout");
            }
            // Stored by kernel, then row (n), then column (m), the order that the shape (K, Fy,
            // Fx) declares. Cells whose order is not in the set keep their initial zero.
            frequency[i * planeSize + static_cast<std::size_t>(row) * fx + column] =
                kernels.kernel(i)[o];
        }
    }
    const std::vector<Complex> space =
        hopkins::kernelsInSpace(kernels, layout.spaceX, layout.spaceY);
    // Derived from the sample count and not taken from the image grid, because the count was
    // rounded up or cut: a 1000 nm period at a 7 nm image pixel gives 143 samples, hence 6.993 nm
    // here.
    const double px = kernels.orders.periodX / layout.spaceX;
    const double py = kernels.orders.periodY / layout.spaceY;

    Json j;
    j["format"] = "aerial kernels 1";
    j["layout"] = layout.name;
    j["count"] = k;
    j["energy_kept"] = json::number(kernels.energyKept());
    j["energy_requested"] = json::number(info.energyRequested);
    j["max_count"] = info.maxCount;
    j["weight_floor"] = json::number(info.weightFloor);
    j["total_energy"] = json::number(kernels.totalEnergy);
    j["smallest_eigenvalue"] = json::number(kernels.smallestEigenvalue);
    // Physical pairs (period, spacing, pixel) are listed x first, while array shapes and indices
    // are listed y first. readKernelFiles depends on both conventions: it takes period[0] as x but
    // zero[0] as the row.
    j["period"] = {json::number(kernels.orders.periodX), json::number(kernels.orders.periodY)};
    j["orders"] = {{"count", kernels.orders.size()},
                   {"max_m", kernels.orders.maxM},
                   {"max_n", kernels.orders.maxN}};
    Json weights = Json::array();
    for (std::size_t i = 0; i < k; ++i) {
        weights.push_back(json::number(kernels.weights[i]));
    }
    j["weights"] = {{"file", "weights.npy"}, {"shape", {k}}, {"values", weights}};
    // The zero-order index is enough to recover the orders of either layout, and readKernelFiles
    // does not look at the layout's name.
    j["frequency"] = {
        {"file", "kernels_frequency.npy"},
        {"shape", {k, fy, fx}},
        {"zero_order_index", {zy, zx}},
        {"spacing",
         {json::number(1.0 / kernels.orders.periodX), json::number(1.0 / kernels.orders.periodY)}}};
    j["space"] = {{"file", "kernels_space.npy"},
                  {"shape", {k, layout.spaceY, layout.spaceX}},
                  {"pixel", {json::number(px), json::number(py)}},
                  {"origin_index", {layout.spaceY / 2, layout.spaceX / 2}}};
    j["image"] =
        "I(x) = sum_i w_i |E_i(x)|^2, E_i(x) = sum_(m,n) c_mn phi_i(m,n) "
        "exp(+2 pi i (m x / Lx + n y / Ly)), c_mn the mask's Fourier coefficients; a clear "
        "mask gives 1";
    j["source_points"] = info.sourcePointCount;
    j["illumination_terms"] = info.termCount;
    j["from_cache"] = info.fromCache;
    j["cache_file"] = info.cachePath;
    j["seconds"] = json::number(info.seconds);
    j["parameters"] = parametersJson(info.keyText);

    std::vector<NamedFile> files;
    files.push_back({"weights.npy", npy::encode(kernels.weights.data(), {k})});
    files.push_back({"kernels_frequency.npy",
                     npy::encode(frequency.data(),
                                 {k, static_cast<std::size_t>(fy), static_cast<std::size_t>(fx)})});
    files.push_back({"kernels_space.npy",
                     npy::encode(space.data(), {k, static_cast<std::size_t>(layout.spaceY),
                                                static_cast<std::size_t>(layout.spaceX)})});
    files.push_back({"kernels.json", json::report(j, {"parameters"})});
    return files;
}

// Validates the JSON and the two arrays against each other before building anything. The order
// list is then derived from the data: it holds the cells where some kernel is non-zero, row by
// row, so it can be shorter or in another order than the list the files were written from.
hopkins::KernelSet readKernelFiles(const std::string& jsonText, const std::string& weightsNpy,
                                   const std::string& frequencyNpy, const std::string& jsonName) {
    const Json j = json::parse(jsonText, jsonName);
    if (!j.is_object()) {
        throw std::invalid_argument(jsonName + ": not a JSON object");
    }
    const std::vector<double> period = numbersOf(j, jsonName, "period");
    // Written inside "frequency"; a hand-made file may give it at the top.
    const std::vector<double> zero = j.contains("frequency") && j["frequency"].is_object()
                                         ? numbersOf(j["frequency"], jsonName, "zero_order_index")
                                         : numbersOf(j, jsonName, "zero_order_index");
    // The sizes are tested first because the elements are read right after. Writing !(x > 0)
    // refuses NaN as well as zero and negative periods.
    if (period.size() != 2 || zero.size() != 2 || !(period[0] > 0.0) || !(period[1] > 0.0)) {
        throw std::invalid_argument(jsonName +
                                    ": \"period\" and \"zero_order_index\" need two values");
    }
    npy::Array weights;
    npy::Array frequency;
    // A decoding error does not say which array it came from; rethrowing adds the file name and
    // leaves callers the same exception type as the other checks here.
    try {
        weights = npy::decode(weightsNpy);
    } catch (const npy::FormatError& e) {
        throw std::invalid_argument(std::string("weights.npy: ") + e.what());
    }
    try {
        frequency = npy::decode(frequencyNpy);
    } catch (const npy::FormatError& e) {
        throw std::invalid_argument(std::string("kernels_frequency.npy: ") + e.what());
    }
    if (weights.dtype != npy::DType::Float64 || weights.shape.size() != 1) {
        throw std::invalid_argument("weights.npy: not a float64 vector");
    }
    const std::size_t k = weights.shape[0];
    // The first dimension must equal the number of weights, because the loops below index the
    // planes by weight number.
    if (frequency.dtype != npy::DType::Complex128 || frequency.shape.size() != 3 ||
        frequency.shape[0] != k) {
        throw std::invalid_argument(
            "kernels_frequency.npy: not a complex128 (K, Fy, Fx) array for "
            "the K weights");
    }
    if (k == 0) {
        throw std::invalid_argument("weights.npy: no kernels (K = 0)");
    }
    for (std::size_t i = 0; i < k; ++i) {
        // Weights are the TCC's eigenvalues: positive, or the image is not an intensity.
        if (!(weights.values[i] > 0.0) || !std::isfinite(weights.values[i])) {
            throw std::invalid_argument("weights.npy: weight " + std::to_string(i) +
                                        " is not a positive number");
        }
    }
    const std::size_t fy = frequency.shape[1];
    const std::size_t fx = frequency.shape[2];
    const std::vector<Complex> values = frequency.complexValues();
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i].real()) || !std::isfinite(values[i].imag())) {
            // Dividing the flat index by the plane size gives the kernel: on a 35 × 35 plane,
            // value 2500 belongs to kernel 2500 / 1225 = 2.
            throw std::invalid_argument("kernels_frequency.npy: kernel " +
                                        std::to_string(i / std::max<std::size_t>(fx * fy, 1)) +
                                        " holds a value that is not finite");
        }
    }
    // Stated as a negated range so that NaN fails too. An array with Fy or Fx of zero cannot pass,
    // since no index lies inside it, and the casts to integers below get values in range.
    if (!(zero[0] >= 0.0 && zero[0] < static_cast<double>(fy) && zero[1] >= 0.0 &&
          zero[1] < static_cast<double>(fx))) {
        throw std::invalid_argument(jsonName + ": \"zero_order_index\" lies outside the " +
                                    std::to_string(fy) + " x " + std::to_string(fx) + " array");
    }
    hopkins::KernelSet out;
    out.orders.periodX = period[0];
    out.orders.periodY = period[1];
    out.weights = weights.values;
    const auto zy = static_cast<long long>(zero[0]);
    const auto zx = static_cast<long long>(zero[1]);
    // Flat positions within one plane of the orders kept, in step with out.orders.orders: entry j
    // of both describes the same order.
    std::vector<std::size_t> cells;
    for (std::size_t row = 0; row < fy; ++row) {
        for (std::size_t column = 0; column < fx; ++column) {
            bool used = false;
            // The kernels share one order list, so a cell is dropped only when it is zero in all
            // of them; the scan stops at the first kernel that uses it. The comparison is exact,
            // which suits the padding zeros kernelFiles writes.
            for (std::size_t i = 0; i < k && !used; ++i) {
                used = values[(i * fy + row) * fx + column] != Complex(0.0, 0.0);
            }
            if (used) {
                // Undoes the offset added in kernelFiles: with the zero order at column 17, column
                // 20 is m = 3 and column 15 is m = −2. The subtraction is done in a signed type
                // because it would wrap around in std::size_t.
                const hopkins::DiffractionOrder d{
                    static_cast<int>(static_cast<long long>(column) - zx),
                    static_cast<int>(static_cast<long long>(row) - zy)};
                out.orders.orders.push_back(d);
                out.orders.maxM = std::max(out.orders.maxM, std::abs(d.m));
                out.orders.maxN = std::max(out.orders.maxN, std::abs(d.n));
                cells.push_back(row * fx + column);
            }
        }
    }
    out.kernels.reserve(k * cells.size());
    // Gathers the kept cells kernel after kernel, so each kernel becomes one contiguous run of
    // cells.size() values in the sequence of the order list.
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t c : cells) {
            out.kernels.push_back(values[i * fy * fx + c]);
        }
    }
    // The listed weights only check the count; a file without them is taken by weights.npy.
    if (j.contains("weights") && j["weights"].is_object() && j["weights"].contains("values") &&
        j["weights"]["values"].size() != k) {
        throw std::invalid_argument(jsonName + ": the weights do not match weights.npy");
    }
    double sum = 0.0;
    for (double w : out.weights) {
        sum += w;
    }
    // The stored total can exceed the sum of the weights when kernels were left out of the set.
    // Without that field, the set is taken as complete and its total is the sum.
    out.totalEnergy = j.contains("total_energy") && j["total_energy"].is_number()
                          ? j["total_energy"].get<double>()
                          : sum;
    return out;
}

}  // namespace aerial::socs
