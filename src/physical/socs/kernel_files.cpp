#include "physical/socs/kernel_files.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "physical/hopkins/kernel_image.hpp"
#include "io/npy/npy.hpp"

namespace aerial::socs {

namespace {

using hopkins::Complex;

std::string number(double v) {
    if (!std::isfinite(v)) {
        return "null";
    }
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            (void)std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A key value as JSON: a number when the whole text is one in JSON's grammar, else a string.
std::string value(const std::string& text) {
    const bool numeric = !text.empty() &&
                         text.find_first_not_of("0123456789+-.eE") == std::string::npos &&
                         (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
    if (numeric) {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (end == text.c_str() + text.size() && std::isfinite(v)) {
            return text;
        }
    }
    return quoted(text);
}

std::string parametersJson(const std::string& keyText) {
    std::string out = "{";
    std::size_t start = 0;
    bool first = true;
    while (start < keyText.size()) {
        std::size_t end = keyText.find('\n', start);
        if (end == std::string::npos) {
            end = keyText.size();
        }
        const std::string line = keyText.substr(start, end - start);
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            out += first ? "\n    " : ",\n    ";
            out += quoted(line.substr(0, eq)) + ": " + value(line.substr(eq + 1));
            first = false;
        }
        start = end + 1;
    }
    return out + "\n  }";
}

// The numbers of the JSON array after "key": [ … ].
std::vector<double> numbersAfter(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\"");
    const std::size_t open = at == std::string::npos ? at : json.find('[', at);
    const std::size_t close = open == std::string::npos ? open : json.find(']', open);
    if (close == std::string::npos) {
        throw std::invalid_argument("kernels.json: no \"" + key + "\" array");
    }
    std::vector<double> out;
    const char* p = json.c_str() + open + 1;
    const char* end = json.c_str() + close;
    while (p < end) {
        char* next = nullptr;
        const double v = std::strtod(p, &next);
        if (next == p) {
            ++p;
            continue;
        }
        out.push_back(v);
        p = next;
    }
    return out;
}

int frequencyCentre(int size) {
    return size / 2;
}

}  // namespace

KernelLayout ordersLayout(const hopkins::KernelSet& kernels, const ImageGrid& grid) {
    KernelLayout l;
    l.name = "orders";
    l.frequencyX = 2 * kernels.orders.maxM + 1;
    l.frequencyY = 2 * kernels.orders.maxN + 1;
    // At the image pixel; but a long period at a fine pixel would make the file enormous for
    // nothing (the kernels are band-limited), so beyond 256 MiB twice the order span.
    l.spaceX = std::max(l.frequencyX,
                        static_cast<int>(std::ceil(kernels.orders.periodX / grid.pixel[0] - 1e-9)));
    l.spaceY = std::max(l.frequencyY,
                        static_cast<int>(std::ceil(kernels.orders.periodY / grid.pixel[1] - 1e-9)));
    const double bytes = 16.0 * static_cast<double>(kernels.count()) * l.spaceX * l.spaceY;
    if (bytes > 256.0 * 1024 * 1024) {
        l.spaceX = std::min(l.spaceX, 2 * l.frequencyX);
        l.spaceY = std::min(l.spaceY, 2 * l.frequencyY);
    }
    return l;
}

KernelLayout squareLayout(const hopkins::KernelSet& kernels, int size) {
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
    const int zx = layout.name == "square" ? frequencyCentre(fx) : kernels.orders.maxM;
    const int zy = layout.name == "square" ? frequencyCentre(fy) : kernels.orders.maxN;
    const auto planeSize = static_cast<std::size_t>(fx) * static_cast<std::size_t>(fy);
    std::vector<Complex> frequency(k * planeSize, Complex(0.0, 0.0));
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t o = 0; o < kernels.orders.size(); ++o) {
            const hopkins::DiffractionOrder d = kernels.orders.orders[o];
            const int row = d.n + zy;
            const int column = d.m + zx;
            if (row < 0 || row >= fy || column < 0 || column >= fx) {
                throw std::invalid_argument("the order (" + std::to_string(d.m) + ", " +
                                            std::to_string(d.n) + ") lies outside the layout");
            }
            frequency[i * planeSize + static_cast<std::size_t>(row) * fx + column] =
                kernels.kernel(i)[o];
        }
    }
    const std::vector<Complex> space =
        hopkins::kernelsInSpace(kernels, layout.spaceX, layout.spaceY);
    const double px = kernels.orders.periodX / layout.spaceX;
    const double py = kernels.orders.periodY / layout.spaceY;

    std::string json = "{\n";
    json += "  \"format\": \"aerial kernels 1\",\n";
    json += "  \"layout\": " + quoted(layout.name) + ",\n";
    json += "  \"count\": " + std::to_string(k) + ",\n";
    json += "  \"energy_kept\": " + number(kernels.energyKept()) + ",\n";
    json += "  \"energy_requested\": " + number(info.energyRequested) + ",\n";
    json += "  \"max_count\": " + std::to_string(info.maxCount) + ",\n";
    json += "  \"weight_floor\": " + number(info.weightFloor) + ",\n";
    json += "  \"total_energy\": " + number(kernels.totalEnergy) + ",\n";
    json += "  \"smallest_eigenvalue\": " + number(kernels.smallestEigenvalue) + ",\n";
    json += "  \"period\": [" + number(kernels.orders.periodX) + ", " +
            number(kernels.orders.periodY) + "],\n";
    json += "  \"orders\": {\"count\": " + std::to_string(kernels.orders.size()) +
            ", \"max_m\": " + std::to_string(kernels.orders.maxM) +
            ", \"max_n\": " + std::to_string(kernels.orders.maxN) + "},\n";
    json += "  \"weights\": {\"file\": \"weights.npy\", \"shape\": [" + std::to_string(k) +
            "], \"values\": [";
    for (std::size_t i = 0; i < k; ++i) {
        if (i > 0) {
            json += ", ";
        }
        json += number(kernels.weights[i]);
    }
    json += "]},\n";
    json += "  \"frequency\": {\"file\": \"kernels_frequency.npy\", \"shape\": [" +
            std::to_string(k) + ", " + std::to_string(fy) + ", " + std::to_string(fx) +
            "], \"zero_order_index\": [" + std::to_string(zy) + ", " + std::to_string(zx) +
            "], \"spacing\": [" + number(1.0 / kernels.orders.periodX) + ", " +
            number(1.0 / kernels.orders.periodY) + "]},\n";
    json += "  \"space\": {\"file\": \"kernels_space.npy\", \"shape\": [" + std::to_string(k) +
            ", " + std::to_string(layout.spaceY) + ", " + std::to_string(layout.spaceX) +
            "], \"pixel\": [" + number(px) + ", " + number(py) + "], \"origin_index\": [" +
            std::to_string(layout.spaceY / 2) + ", " + std::to_string(layout.spaceX / 2) + "]},\n";
    json +=
        "  \"image\": \"I(x) = sum_i w_i |E_i(x)|^2, E_i(x) = sum_(m,n) c_mn phi_i(m,n) "
        "exp(+2 pi i (m x / Lx + n y / Ly)), c_mn the mask's Fourier coefficients; a clear "
        "mask gives 1\",\n";
    json += "  \"source_points\": " + std::to_string(info.sourcePointCount) + ",\n";
    json += "  \"illumination_terms\": " + std::to_string(info.termCount) + ",\n";
    json += "  \"from_cache\": " + std::string(info.fromCache ? "true" : "false") + ",\n";
    json += "  \"cache_file\": " + quoted(info.cachePath) + ",\n";
    json += "  \"seconds\": " + number(info.seconds) + ",\n";
    json += "  \"parameters\": " + parametersJson(info.keyText) + "\n";
    json += "}\n";

    std::vector<NamedFile> files;
    files.push_back({"weights.npy", npy::encode(kernels.weights.data(), {k})});
    files.push_back({"kernels_frequency.npy",
                     npy::encode(frequency.data(),
                                 {k, static_cast<std::size_t>(fy), static_cast<std::size_t>(fx)})});
    files.push_back({"kernels_space.npy",
                     npy::encode(space.data(), {k, static_cast<std::size_t>(layout.spaceY),
                                                static_cast<std::size_t>(layout.spaceX)})});
    files.push_back({"kernels.json", json});
    return files;
}

hopkins::KernelSet readKernelFiles(const std::string& json, const std::string& weightsNpy,
                                   const std::string& frequencyNpy) {
    const std::vector<double> period = numbersAfter(json, "period");
    const std::vector<double> zero = numbersAfter(json, "zero_order_index");
    if (period.size() != 2 || zero.size() != 2 || !(period[0] > 0.0) || !(period[1] > 0.0)) {
        throw std::invalid_argument(
            "kernels.json: \"period\" and \"zero_order_index\" need two values");
    }
    npy::Array weights;
    npy::Array frequency;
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
    if (frequency.dtype != npy::DType::Complex128 || frequency.shape.size() != 3 ||
        frequency.shape[0] != k) {
        throw std::invalid_argument(
            "kernels_frequency.npy: not a complex128 (K, Fy, Fx) array for "
            "the K weights");
    }
    const std::size_t fy = frequency.shape[1];
    const std::size_t fx = frequency.shape[2];
    const std::vector<Complex> values = frequency.complexValues();
    hopkins::KernelSet out;
    out.orders.periodX = period[0];
    out.orders.periodY = period[1];
    out.weights = weights.values;
    const auto zy = static_cast<long long>(zero[0]);
    const auto zx = static_cast<long long>(zero[1]);
    std::vector<std::size_t> cells;
    for (std::size_t row = 0; row < fy; ++row) {
        for (std::size_t column = 0; column < fx; ++column) {
            bool used = false;
            for (std::size_t i = 0; i < k && !used; ++i) {
                used = values[(i * fy + row) * fx + column] != Complex(0.0, 0.0);
            }
            if (used) {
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
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t c : cells) {
            out.kernels.push_back(values[i * fy * fx + c]);
        }
    }
    const std::vector<double> total = numbersAfter(json, "values");  // only to check the count
    if (total.size() != k) {
        throw std::invalid_argument("kernels.json: the weights do not match weights.npy");
    }
    double sum = 0.0;
    for (double w : out.weights) {
        sum += w;
    }
    const std::size_t at = json.find("\"total_energy\":");
    out.totalEnergy = at == std::string::npos ? sum : std::strtod(json.c_str() + at + 15, nullptr);
    return out;
}

}  // namespace aerial::socs
