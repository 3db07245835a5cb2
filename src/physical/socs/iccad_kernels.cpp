/*
 * Converts between the raw bytes of the contest's kernel files and a KernelSet, in both
 * directions. Parsing settles the scales text first, then each file's size, header and values, and
 * fills a dense block of 35 × 35 values per kernel. Writing starts from an order list that may
 * have gaps and goes through the same dense grid. Both directions transpose, because consecutive
 * values in a file run down a column while the blocks in memory run along a row. The parity
 * measure works on a KernelSet alone, whichever reading produced it.
 */
#include "physical/socs/iccad_kernels.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace aerial::socs {

namespace {

constexpr int kHalf = kIccadSize / 2;  // 17
// 1225 complex values of 8 bytes take 9800 of a file's 9824 bytes; the other 24 are the five
// header words and the trailing word.
constexpr std::size_t kValues = static_cast<std::size_t>(kIccadSize) * kIccadSize;

// Going through unsigned char keeps a byte of 0x80 or more from being sign-extended, and the
// shifts give the same word on a host of either byte order. The caller must have checked that four
// bytes exist at `at`.
std::uint32_t bigEndianWord(const std::string& bytes, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// Reinterprets the bits and does not convert the integer's value: the word 0x3F800000 becomes
// 1.0f.
float bigEndianFloat(const std::string& bytes, std::size_t at) {
    return std::bit_cast<float>(bigEndianWord(bytes, at));
}

// The inverse of bigEndianWord: 35 is appended as the bytes 00 00 00 23.
void putWord(std::string& out, std::uint32_t w) {
    for (int s = 24; s >= 0; s -= 8) {
        out.push_back(static_cast<char>((w >> s) & 0xFF));
    }
}

// Splits on any whitespace, so line breaks carry no meaning: token 0 is the count and the rest are
// weights. The count has to agree both with the weights present and with the number of .bin files.
std::vector<double> parseScales(const std::string& text, std::size_t bins) {
    std::istringstream in(text);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;) {
        tokens.push_back(t);
    }
    // A token counts only when from_chars uses all of it, so "1.5x" fails. from_chars also reads
    // "inf" and "nan", which is why isfinite is needed.
    auto number = [](const std::string& t, double& v) {
        const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        return ec == std::errc() && ptr == t.data() + t.size() && std::isfinite(v);
    };
    double count = 0.0;
    if (tokens.empty() || !number(tokens[0], count) || count != std::floor(count) || count < 1) {
        throw std::invalid_argument("scales.txt: the first number must be the kernel count");
    }
    if (tokens.size() - 1 != static_cast<std::size_t>(count)) {
        throw std::invalid_argument("scales.txt: says " + tokens[0] + " kernels but holds " +
                                    std::to_string(tokens.size() - 1) + " weights");
    }
    if (static_cast<std::size_t>(count) != bins) {
        throw std::invalid_argument("scales.txt: says " + tokens[0] + " kernels but " +
                                    std::to_string(bins) + " fh*.bin files were given");
    }
    std::vector<double> weights;
    for (std::size_t k = 1; k < tokens.size(); ++k) {
        double w = 0.0;
        // Token k is weight k − 1, so the number in the message is also that of the fh*.bin file
        // the weight belongs to.
        if (!number(tokens[k], w) || !(w > 0.0)) {
            throw std::invalid_argument("scales.txt: weight " + std::to_string(k - 1) + " \"" +
                                        tokens[k] + "\" is not a positive number");
        }
        weights.push_back(w);
    }
    return weights;
}

}  // namespace

IccadReading iccadReadingNamed(const std::string& name) {
    // Compares with the output of iccadReadingName, so the two functions stay inverses; the match
    // is case-sensitive.
    for (IccadReading r : {IccadReading::Byte20, IccadReading::Byte24}) {
        if (name == iccadReadingName(r)) {
            return r;
        }
    }
    throw std::invalid_argument("\"" + name + "\" is not byte20 or byte24");
}

const char* iccadReadingName(IccadReading reading) {
    return reading == IccadReading::Byte20 ? "byte20" : "byte24";
}

hopkins::KernelSet parseIccadKernels(const std::vector<std::string>& bins,
                                     const std::string& scalesText, IccadReading reading) {
    if (bins.empty()) {
        throw std::invalid_argument("no fh*.bin files");
    }
    const std::vector<double> weights = parseScales(scalesText, bins.size());
    hopkins::KernelSet set;
    set.orders.periodX = kIccadPeriod;
    set.orders.periodY = kIccadPeriod;
    set.orders.maxM = kHalf;
    set.orders.maxN = kHalf;
    // m runs fastest, so the order (m, n) has index (n + 17) · 35 + (m + 17), and the zero order
    // has 17 · 35 + 17 = 612. The value loop below stores by the same formula; changing one
    // without the other would attach values to the wrong orders.
    for (int n = -kHalf; n <= kHalf; ++n) {
        for (int m = -kHalf; m <= kHalf; ++m) {
            set.orders.orders.push_back({m, n});
        }
    }
    const std::size_t first = reading == IccadReading::Byte20 ? 20 : 24;
    set.kernels.resize(bins.size() * kValues);
    for (std::size_t k = 0; k < bins.size(); ++k) {
        const std::string& b = bins[k];
        const std::string name = "fh" + std::to_string(k) + ".bin";
        // Must come before any read, since bigEndianWord does not check bounds. With this size the
        // last value ends at byte 9820 or 9824, depending on the reading.
        if (b.size() != kIccadFileBytes) {
            throw std::invalid_argument(name + ": " + std::to_string(b.size()) +
                                        " bytes, expected " + std::to_string(kIccadFileBytes));
        }
        if (bigEndianWord(b, 0) != kIccadSize || bigEndianWord(b, 4) != kIccadSize ||
            bigEndianWord(b, 8) != 2) {
            throw std::invalid_argument(name + ": the header is not 35, 35, 2 (big-endian int32)");
        }
        for (std::size_t i = 0; i < kValues; ++i) {
            const float re = bigEndianFloat(b, first + 8 * i);
            const float im = bigEndianFloat(b, first + 8 * i + 4);
            if (!std::isfinite(re) || !std::isfinite(im)) {
                throw std::invalid_argument(name + ": value " + std::to_string(i) +
                                            " is not finite");
            }
            // raw[b·35 + a] is K[a][b]: a the row (y, order n), b the column (x, order m).
            const std::size_t a = i % kIccadSize;
            // For i = 37, a = 2 and c = 1: the value goes to 2 · 35 + 1 = 71 in the block, the
            // order (−16, −15).
            const std::size_t c = i / kIccadSize;
            set.kernels[k * kValues + a * kIccadSize + c] = {re, im};
        }
    }
    set.weights = weights;
    // The files say nothing of the energy left out: the kept weights are all there is.
    set.totalEnergy = 0.0;
    for (double w : weights) {
        set.totalEnergy += w;
    }
    // There is at least one weight here, because parseScales refuses a count below 1, so the
    // iterator can be dereferenced.
    set.smallestEigenvalue = *std::min_element(weights.begin(), weights.end());
    return set;
}

// Compares each value with the one at the mirrored order (−m, −n) and keeps the worst misfit for
// both signs. A kernel with 1 at (1, 0) and −1 at (−1, 0) has even = 2 and odd = 0, so its defect
// is 0.
std::vector<double> parityDefects(const hopkins::KernelSet& kernels) {
    std::vector<double> out;
    const hopkins::OrderSet& o = kernels.orders;
    for (std::size_t k = 0; k < kernels.count(); ++k) {
        const hopkins::Complex* phi = kernels.kernel(k);
        double largest = 0.0;
        double even = 0.0;
        double odd = 0.0;
        for (std::size_t i = 0; i < o.size(); ++i) {
            largest = std::max(largest, std::abs(phi[i]));
            const std::ptrdiff_t j = o.indexOf({-o.orders[i].m, -o.orders[i].n});
            // An order whose mirror is not listed is compared with zero, so it adds its full
            // magnitude to both misfits.
            const hopkins::Complex mirror = j < 0 ? hopkins::Complex{} : phi[j];
            even = std::max(even, std::abs(mirror - phi[i]));
            odd = std::max(odd, std::abs(mirror + phi[i]));
        }
        // An all-zero kernel would divide by zero; it is reported as having no defect.
        out.push_back(largest > 0.0 ? std::min(even, odd) / largest : 0.0);
    }
    return out;
}

std::vector<NamedFile> iccadKernelFiles(const hopkins::KernelSet& kernels) {
    const hopkins::OrderSet& o = kernels.orders;
    if (std::abs(o.periodX - kIccadPeriod) > 1e-9 * kIccadPeriod ||
        std::abs(o.periodY - kIccadPeriod) > 1e-9 * kIccadPeriod) {
        throw std::invalid_argument("the contest's kernel files are for a 2048 nm period");
    }
    std::vector<NamedFile> files;
    for (std::size_t k = 0; k < kernels.count(); ++k) {
        std::vector<hopkins::Complex> grid(kValues);
        const hopkins::Complex* phi = kernels.kernel(k);
        for (std::size_t i = 0; i < o.size(); ++i) {
            const hopkins::DiffractionOrder d = o.orders[i];
            if (std::abs(d.m) > kHalf || std::abs(d.n) > kHalf) {
                throw std::invalid_argument("order (" + std::to_string(d.m) + ", " +
                                            std::to_string(d.n) +
                                            ") lies beyond the contest's 35 × 35 grid");
            }
            // The row is n and the column is m, as in parseIccadKernels; the cast is applied after
            // adding 17, when the row is no longer negative.
            grid[static_cast<std::size_t>(d.n + kHalf) * kIccadSize + (d.m + kHalf)] = phi[i];
        }
        std::string b;
        b.reserve(kIccadFileBytes);
        // The fourth word is a constant in the contest's files whose meaning is not known; it
        // is written as 0.
        for (std::uint32_t w : {35u, 35u, 2u, 0u, 0u}) {
            putWord(b, w);
        }
        for (std::size_t i = 0; i < kValues; ++i) {
            const std::size_t a = i % kIccadSize;
            const std::size_t c = i / kIccadSize;
            const hopkins::Complex v = grid[a * kIccadSize + c];
            // The format holds float32, so values are rounded here and do not read back bit for
            // bit as doubles.
            putWord(b, std::bit_cast<std::uint32_t>(static_cast<float>(v.real())));
            putWord(b, std::bit_cast<std::uint32_t>(static_cast<float>(v.imag())));
        }
        // Brings 20 + 9800 bytes up to the 9824 that parseIccadKernels insists on.
        putWord(b, 0u);
        files.push_back({"fh" + std::to_string(k) + ".bin", std::move(b)});
    }
    std::ostringstream scales;
    scales.precision(17);  // the weights read back exactly
    scales << kernels.count() << "\n";
    for (double w : kernels.weights) {
        scales << w << "\n";
    }
    files.push_back({"scales.txt", scales.str()});
    return files;
}

}  // namespace aerial::socs
