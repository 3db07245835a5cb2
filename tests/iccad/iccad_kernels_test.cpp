// The contest's kernel files in both readings, aerial's own kernel files and .npy stacks: the
// symmetry each reading has, written-and-read-back round trips, and the same image from each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "io/files/file_io.hpp"
#include "io/npy/npy.hpp"
#include "physical/hopkins/kernel_image.hpp"
#include "physical/socs/iccad_kernels.hpp"
#include "physical/socs/kernel_files.hpp"
#include "study/image_io/contest_process.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;
using hopkins::Complex;

// K kernels on the contest's grid with float-exact values; parity +1 even, −1 odd, 0 neither.
hopkins::KernelSet contestGridKernels(int count, int parity, unsigned seed) {
    // The seed makes the kernels repeatable within a build, so a failing comparison can be rerun
    // on the same values.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(-1000, 1000);
    hopkins::KernelSet k;
    k.orders.periodX = k.orders.periodY = 2048;
    k.orders.maxM = k.orders.maxN = 17;
    // Rows of n outside, m inside: the list position of order (m, n) is (n + 17) · 35 + (m + 17),
    // the index the kernel values use below. Changing one loop order without the other would pair
    // values with the wrong orders.
    for (int n = -17; n <= 17; ++n) {
        for (int m = -17; m <= 17; ++m) {
            k.orders.orders.push_back({m, n});
        }
    }
    for (int i = 0; i < count; ++i) {
        std::vector<Complex> v(35 * 35);
        for (int n = -17; n <= 17; ++n) {
            for (int m = -17; m <= 17; ++m) {
                const std::size_t at = static_cast<std::size_t>(n + 17) * 35 + (m + 17);
                // The place of order (−m, −n), which is 1224 − at. For (1, 0), at is 613 and
                // mirror 611; the centre (0, 0) is 612 and its own mirror.
                const std::size_t mirror = static_cast<std::size_t>(17 - n) * 35 + (17 - m);
                // The mirror of a later place is already filled, so the second half is copied from
                // the first with the sign of the parity, and the symmetry holds to the last bit.
                if (parity != 0 && mirror < at) {
                    v[at] = static_cast<double>(parity) * v[mirror];
                } else if (parity == -1 && mirror == at) {
                    // An odd kernel must equal its own negative at the zero order, so only 0 fits
                    // there.
                    v[at] = 0.0;
                } else {
                    // Whole numbers up to 1000 over 1024 need at most 10 significant bits, so
                    // float32 holds them exactly and the round trips can ask for equality.
                    v[at] = Complex(value(rng) / 1024.0, value(rng) / 1024.0);
                }
            }
        }
        k.kernels.insert(k.kernels.end(), v.begin(), v.end());
        // Descending weights 10, 5, 3.33…; the third has no finite decimal form, so the text of
        // the scales must carry enough digits to give back the same double.
        k.weights.push_back(10.0 / (i + 1));
    }
    k.totalEnergy = 0;
    for (double w : k.weights) {
        k.totalEnergy += w;
    }
    return k;
}

void writeFiles(const fs::path& dir, const std::vector<socs::NamedFile>& files) {
    fs::create_directories(dir);
    for (const socs::NamedFile& f : files) {
        // The stream is a temporary, closed at the end of the statement, so each file is complete
        // before a reader opens it. Binary mode keeps the bytes from newline translation.
        std::ofstream(dir / f.name, std::ios::binary) << f.bytes;
    }
}

// Keeps the kernel files in the order they came, since the parser gets no names and numbers them
// by position (fh0.bin, fh1.bin).
std::vector<std::string> binsOf(const std::vector<socs::NamedFile>& files) {
    std::vector<std::string> out;
    for (const socs::NamedFile& f : files) {
        if (f.name != "scales.txt") {
            out.push_back(f.bytes);
        }
    }
    return out;
}

// One coefficient per order, in the order of the kernel set's list; the fixed seed gives every
// format the same spectrum.
std::vector<Complex> someSpectrum(std::size_t size) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<Complex> c(size);
    for (Complex& v : c) {
        v = {u(rng), u(rng)};
    }
    return c;
}

TEST(IccadKernels, Byte20FilesRoundTripExactly) {
    const hopkins::KernelSet k = contestGridKernels(3, 0, 1);
    const std::vector<socs::NamedFile> files = socs::iccadKernelFiles(k);
    // Three kernel files and scales.txt, which comes last: the tests take it with files.back().
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].bytes.size(), socs::kIccadFileBytes);
    const hopkins::KernelSet back =
        socs::parseIccadKernels(binsOf(files), files.back().bytes, socs::IccadReading::Byte20);
    EXPECT_EQ(back.kernels, k.kernels);
    EXPECT_EQ(back.weights, k.weights);
    EXPECT_EQ(back.orders.orders, k.orders.orders);
}

TEST(IccadKernels, EachReadingHasItsStatedSymmetry) {
    // Files whose values start at byte 24 (a word after the five), each kernel even or odd:
    // read from byte 24 every kernel is exactly so, read from byte 20 none is.
    for (int parity : {1, -1}) {
        const hopkins::KernelSet k = contestGridKernels(2, parity, 3);
        std::vector<std::string> bins = binsOf(socs::iccadKernelFiles(k));
        for (std::string& b : bins) {
            // Four zero bytes go in after the 20 byte header and the last four bytes drop off, so
            // the size stays 9824: 24 + 35 · 35 · 8. From byte 20 every value is then read one
            // float32 late, which breaks the pairing of mirrored orders.
            b = b.substr(0, 20) + std::string(4, '\0') + b.substr(20, b.size() - 24);
        }
        // The kernel count, then one weight per line, equal to those of the generated set.
        const std::string scales = "2\n10\n5\n";
        const hopkins::KernelSet at24 =
            socs::parseIccadKernels(bins, scales, socs::IccadReading::Byte24);
        const hopkins::KernelSet at20 =
            socs::parseIccadKernels(bins, scales, socs::IccadReading::Byte20);
        EXPECT_EQ(at24.kernels, k.kernels);
        for (double d : socs::parityDefects(at24)) {
            EXPECT_EQ(d, 0.0);
        }
        for (double d : socs::parityDefects(at20)) {
            EXPECT_GT(d, 0.1);
        }
    }
}

TEST(IccadKernels, TheContestFilesIfPresent) {
    const fs::path dir = "/work/shared/benchmarks/iccad2013/kernels";
    if (!fs::exists(dir / "focus/fh0.bin")) {
        GTEST_SKIP() << "the contest's kernels are not on this machine";
    }
    for (const char* set : {"focus", "defocus"}) {
        const tools::LoadedKernels at20 =
            tools::readKernelDirectory((dir / set).string(), socs::IccadReading::Byte20);
        const tools::LoadedKernels at24 =
            tools::readKernelDirectory((dir / set).string(), socs::IccadReading::Byte24);
        ASSERT_EQ(at20.kernels.count(), 24u);
        // Even or odd to float32 rounding (measured: at most 1.1e-7 of the largest value for
        // focus, 5.3e-14 for defocus), far from it read from byte 20.
        for (double d : socs::parityDefects(at24.kernels)) {
            EXPECT_LT(d, 2e-7) << set;
        }
        for (double d : socs::parityDefects(at20.kernels)) {
            EXPECT_GT(d, 1e-3) << set;
        }
    }
    // The clear field at the nominal corner, the figure the README states.
    const hopkins::KernelSet k =
        tools::readKernelDirectory((dir / "focus").string(), socs::IccadReading::Byte20).kernels;
    // A clear mask has coefficient 1 at the zero order and 0 elsewhere, so its intensity is Σ λ
    // |φ(0, 0)|², the same at every pixel.
    const std::ptrdiff_t zero = k.orders.indexOf({0, 0});
    double clear = 0.0;
    for (std::size_t i = 0; i < k.count(); ++i) {
        clear += k.weights[i] * std::norm(k.kernel(i)[zero]);
    }
    // Half a unit of the fourth decimal: 0.95145 to 0.95155 passes.
    EXPECT_NEAR(clear, 0.9515, 5e-5);
}

TEST(IccadKernels, MalformedFilesAreNamed) {
    const std::vector<socs::NamedFile> files = socs::iccadKernelFiles(contestGridKernels(2, 0, 4));
    std::vector<std::string> bins = binsOf(files);
    // Each case spoils one thing in a good set; the message need only be contained in the error's
    // text.
    struct Case {
        std::vector<std::string> bins;
        std::string scales;
        const char* message;
    };
    std::vector<std::string> shortBin = bins;
    // The header stays whole, so only the length is wrong.
    shortBin[1].resize(9000);
    std::vector<std::string> badHeader = bins;
    // Byte 3 lies in the first of the header's five words; the length stays right, so the header
    // check has to catch it.
    badHeader[0][3] = 36;
    const Case cases[] = {
        {shortBin, files.back().bytes, "fh1.bin: 9000 bytes, expected 9824"},
        {badHeader, files.back().bytes, "fh0.bin: the header"},
        {bins, "3\n1\n2\n3\n", "scales.txt: says 3 kernels but 2 fh*.bin"},
        {bins, "2\n1\n", "scales.txt: says 2 kernels but holds 1"},
        {bins, "2\n1\n-2\n", "scales.txt: weight 1 \"-2\""},
    };
    for (const Case& c : cases) {
        try {
            (void)socs::parseIccadKernels(c.bins, c.scales, socs::IccadReading::Byte20);
            // Reached only when nothing was thrown; an exception of another type passes the catch
            // and fails the test as well.
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(IccadKernels, EveryDirectoryFormatReadsBackAndImagesAlike) {
    testing::TempDir dir;
    const hopkins::KernelSet k = contestGridKernels(3, 0, 5);
    writeFiles(dir.path() / "iccad", socs::iccadKernelFiles(k));
    // aerial's own files.
    socs::KernelRunInfo info;
    writeFiles(dir.path() / "aerial",
               socs::kernelFiles(k, socs::squareLayout(k, 35), info));
    // A plain .npy stack: (K, 35, 35), zero order at 17.
    fs::create_directories(dir.path() / "npy");
    // The kernels lie one after another, each in rows of n, so the flat array already is the stack
    // [kernel][n][m] and needs no reordering.
    std::ofstream(dir.path() / "npy/kernels.npy", std::ios::binary)
        << npy::encode(k.kernels.data(), {3, 35, 35});
    std::ofstream(dir.path() / "npy/weights.npy", std::ios::binary)
        << npy::encode(k.weights.data(), {3});

    // 64 pixels of 32 nm make 2048 nm, one whole period along each axis.
    const ImageGrid grid{64, 64, 0.0, 0.0, {32.0, 32.0}};
    const std::vector<Complex> spectrum = someSpectrum(k.orders.size());
    const std::vector<double> expected = hopkins::kernelImage(k, grid, spectrum);
    for (const char* format : {"iccad", "aerial", "npy"}) {
        const tools::LoadedKernels loaded =
            tools::readKernelDirectory((dir.path() / format).string(), socs::IccadReading::Byte20);
        EXPECT_EQ(loaded.format, format);
        ASSERT_EQ(loaded.kernels.count(), 3u) << format;
        // The readers keep the orders where some kernel is not zero: every one here.
        std::vector<Complex> c(loaded.kernels.orders.size());
        for (std::size_t o = 0; o < c.size(); ++o) {
            // A reader may list the orders differently from k, so each coefficient is looked up by
            // its order, not its position. The cast relies on every loaded order being in k's
            // list.
            c[o] = spectrum[static_cast<std::size_t>(k.orders.indexOf(loaded.kernels.orders.orders[o]))];
        }
        const std::vector<double> got = hopkins::kernelImage(loaded.kernels, grid, c);
        double largest = 0.0;
        double scale = 0.0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            largest = std::max(largest, std::abs(got[i] - expected[i]));
            scale = std::max(scale, std::abs(expected[i]));
        }
        // The bound is relative to the brightest pixel, leaving room for rounding if the terms are
        // summed in another order.
        EXPECT_LT(largest, 1e-12 * scale) << format;
    }
    EXPECT_THROW(tools::readKernelDirectory(dir.file("nothing"), socs::IccadReading::Byte20),
                 tools::FileError);
}

}  // namespace
}  // namespace aerial
