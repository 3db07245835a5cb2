// Hostile kernel directories: every fault a file can carry (cut short, not a number, a wrong
// size, a header that claims too much, a FIFO or a device in place of a file or a folder) ends in
// one clear error naming the file, never a crash, a hang or kernels made of garbage; and a scene's
// [kernels] key reads them the same guarded way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "io/files/file_io.hpp"
#include "io/npy/npy.hpp"
#include "physical/hopkins/kernel_image.hpp"
#include "physical/imaging/scene_file.hpp"
#include "physical/socs/iccad_kernels.hpp"
#include "study/image_io/contest_process.hpp"
#include "study/image_io/image_run.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;
using hopkins::Complex;

// Two small kernels on the contest's grid.
hopkins::KernelSet twoKernels() {
    // The set has 35 × 35 = 1225 orders, and kernels is one flat array, kernel after kernel, so it
    // holds 2450 values. Other code here depends on those counts: the {2, 35, 35} shapes, the
    // 9824-byte file size and the value indices that the cases spoil.
    hopkins::KernelSet k;
    k.orders.periodX = k.orders.periodY = 2048;
    k.orders.maxM = k.orders.maxN = 17;
    // n is the outer loop and m the inner, so orders run row by row from (-17, -17). Each kernel's
    // values are pushed in this same order.
    for (int n = -17; n <= 17; ++n) {
        for (int m = -17; m <= 17; ++m) {
            k.orders.orders.push_back({m, n});
        }
    }
    for (int i = 0; i < 2; ++i) {
        for (std::size_t o = 0; o < k.orders.size(); ++o) {
            const hopkins::DiffractionOrder d = k.orders.orders[o];
            // A disc of radius 8 orders: (6, 5) gives 61 and is inside, (6, 6) gives 72 and is
            // outside. Outside orders still push a zero, so that every kernel keeps its full 1225
            // values.
            const bool inside = d.m * d.m + d.n * d.n <= 64;
            // The real part differs between the kernels (0.25, then 0.125) and the imaginary part
            // changes sign with m, so swapped kernels or a flipped m axis would alter the values.
            // Kernel 1 at m = 8 holds 0.125 + 0.125i.
            k.kernels.push_back(inside ? Complex(0.25 / (i + 1), 0.125 * d.m / 8.0) : Complex());
        }
        k.weights.push_back(2.0 - i);
    }
    // Equals the sum of the two weights, 2 + 1.
    k.totalEnergy = 3.0;
    return k;
}

void put(const fs::path& p, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed when the statement ends, and the file
    // is complete by the time a reader opens it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Stream-buffer iterators take the raw bytes, whitespace included, which the binary files
    // need. A file that cannot be opened gives an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

// A valid directory of each format under `root`.
void writeValid(const fs::path& root) {
    const hopkins::KernelSet k = twoKernels();
    fs::create_directories(root / "iccad");
    // The files come with their own names; the cases below rely on fh0.bin, fh1.bin and scales.txt
    // being among them.
    for (const socs::NamedFile& f : socs::iccadKernelFiles(k)) {
        put(root / "iccad" / f.name, f.bytes);
    }
    fs::create_directories(root / "npy");
    // The flat kernel array already has the (kernel, n, m) layout of this shape, so it is encoded
    // without reordering.
    put(root / "npy/kernels.npy", npy::encode(k.kernels.data(), {2, 35, 35}));
    put(root / "npy/weights.npy", npy::encode(k.weights.data(), {2}));
}

// A float32 written big-endian at `at` of a contest file.
void putFloat(std::string& bytes, std::size_t at, float v) {
    unsigned char b[4];
    // Copies the float's own bytes; the loop then reverses them, which gives big-endian on a
    // little-endian host. For 1.0f, memory holds 00 00 80 3f and the file gets 3f 80 00 00. The
    // string is overwritten in place and never grows, so at + 4 must lie within it.
    std::memcpy(b, &v, 4);
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(b[3 - i]);
    }
}

// A .npy whose header says `shape` of complex128 but holds `values` only.
std::string npyClaiming(const std::string& shape, std::size_t values) {
    std::string header = "{'descr': '<c16', 'fortran_order': False, 'shape': " + shape + ", }";
    // The .npy format pads the header so that the data starts on a multiple of 64. The 10 counts
    // the magic, version and length bytes, the 1 the closing newline. For "(0, 35, 35)" the text
    // is 65 characters, padded to 117, and 10 + 117 + 1 = 128.
    while ((10 + header.size() + 1) % 64 != 0) {
        header += ' ';
    }
    header += '\n';
    std::string out = "\x93NUMPY\x01";
    // Appended by itself because a string literal assigned to a std::string stops at its first
    // NUL.
    out += '\0';
    // The header length is a 16-bit little-endian number: 118 is written as 76 00 in hex.
    out += static_cast<char>(header.size() & 0xff);
    out += static_cast<char>(header.size() >> 8);
    // A complex128 takes 16 bytes, so the data is values × 16 zero bytes, whatever the shape
    // claims.
    return out + header + std::string(values * 16, '\0');
}

struct Case {
    const char* name;
    const char* format;  // the directory to start from: "iccad" or "npy"
    // Gets the folder of the chosen format, already valid, and damages it in place, so that the
    // one fault is what the reader has to report.
    std::function<void(const fs::path&)> spoil;
    const char* message;  // a part of the error
};

TEST(KernelInputs, EveryHostileDirectoryIsRefusedByName) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"a .bin cut short", "iccad",
         [](const fs::path& d) { put(d / "fh1.bin", slurp(d / "fh1.bin").substr(0, 100)); },
         "fh1.bin: 100 bytes, expected 9824"},
        {"a .bin with a NaN", "iccad",
         [](const fs::path& d) {
             std::string b = slurp(d / "fh0.bin");
             // Values are pairs of 4-byte floats counted from byte 20, so this is the first float
             // of pair 600, at byte 4820. The length stays 9824, so a size check alone cannot
             // catch it.
             putFloat(b, 20 + 8 * 600, std::numeric_limits<float>::quiet_NaN());
             put(d / "fh0.bin", b);
         },
         "is not finite"},
        {"a .bin with an infinity", "iccad",
         [](const fs::path& d) {
             std::string b = slurp(d / "fh1.bin");
             // The extra 4 selects the second float of pair 10, so both halves of a value are
             // covered between this case and the NaN one.
             putFloat(b, 20 + 8 * 10 + 4, std::numeric_limits<float>::infinity());
             put(d / "fh1.bin", b);
         },
         "is not finite"},
        {"a .bin of another grid", "iccad",
         [](const fs::path& d) {
             std::string b = slurp(d / "fh0.bin");
             // Changes one header byte and leaves the length as it was, so the refusal has to come
             // from the header and not from the size.
             b[3] = 71;
             put(d / "fh0.bin", b);
         },
         "fh0.bin: the header"},
        {"a huge .bin", "iccad",
         [](const fs::path& d) { put(d / "fh0.bin", std::string(std::size_t{3} << 20, 'x')); },
         "fh0.bin"},
        {"a NaN weight", "iccad", [](const fs::path& d) { put(d / "scales.txt", "2\n1\nnan\n"); },
         "scales.txt: weight 1"},
        {"a huge scales.txt", "iccad",
         [](const fs::path& d) { put(d / "scales.txt", "2\n1\n" + std::string(2 << 20, ' ')); },
         "scales.txt"},
        {"a FIFO for a .bin", "iccad",
         [](const fs::path& d) {
             // The valid file has to go first, as mkfifo fails on a name that exists. Opening a
             // FIFO for reading blocks until a writer comes, and none does here, so a reader that
             // opened it before looking at its type would hang the test.
             fs::remove(d / "fh1.bin");
             ASSERT_EQ(::mkfifo((d / "fh1.bin").c_str(), 0600), 0);
         },
         "fh1.bin: not a regular file (a FIFO)"},
        {"a FIFO for scales.txt", "iccad",
         [](const fs::path& d) {
             fs::remove(d / "scales.txt");
             ASSERT_EQ(::mkfifo((d / "scales.txt").c_str(), 0600), 0);
         },
         "scales.txt: not a regular file (a FIFO)"},
        {"a link to /dev/zero for a .bin", "iccad",
         [](const fs::path& d) {
             fs::remove(d / "fh0.bin");
             // /dev/zero never ends, so reading it to the end would not finish. The expected
             // message describes the link's target, not the link.
             fs::create_symlink("/dev/zero", d / "fh0.bin");
         },
         "fh0.bin: not a regular file (a device)"},
        {"a stack whose header claims 10^9 kernels", "npy",
         [](const fs::path& d) { put(d / "kernels.npy", npyClaiming("(1000000000, 35, 35)", 10)); },
         "kernels.npy"},
        {"a stack whose header length runs past the file", "npy",
         [](const fs::path& d) {
             std::string b = slurp(d / "kernels.npy");
             // Bytes 8 and 9 are the header length, now 65535, while the file is cut to 200 bytes.
             b[8] = '\xff';
             b[9] = '\xff';
             put(d / "kernels.npy", b.substr(0, 200));
         },
         "kernels.npy"},
        {"a stack of float64", "npy",
         [](const fs::path& d) {
             // The shape and count are right and just the element type differs, so the type itself
             // has to be checked.
             const std::vector<double> v(std::size_t{2} * 35 * 35, 0.5);
             put(d / "kernels.npy", npy::encode(v.data(), {2, 35, 35}));
         },
         "kernels.npy"},
        {"a stack and weights of other counts", "npy",
         [](const fs::path& d) {
             const std::vector<double> w{1.0, 0.5, 0.25};
             put(d / "weights.npy", npy::encode(w.data(), {3}));
         },
         "kernels.npy: not a complex128 (K, Fy, Fx) array for the K weights"},
        {"a NaN weight in weights.npy", "npy",
         [nan](const fs::path& d) {
             const std::vector<double> w{1.0, nan};
             put(d / "weights.npy", npy::encode(w.data(), {2}));
         },
         "weights.npy: weight 1 is not a positive number"},
        {"a negative weight in weights.npy", "npy",
         [](const fs::path& d) {
             const std::vector<double> w{1.0, -0.5};
             put(d / "weights.npy", npy::encode(w.data(), {2}));
         },
         "weights.npy: weight 1 is not a positive number"},
        {"a NaN in the stack", "npy",
         [nan](const fs::path& d) {
             std::vector<Complex> v(std::size_t{2} * 35 * 35, Complex(0.5, 0.0));
             // Index 1300 is past the first kernel's 1225 values, at position 75 of kernel 1,
             // which is the kernel the message must name. The NaN sits in the imaginary part, with
             // a finite real part.
             v[1300] = Complex(0.0, nan);
             put(d / "kernels.npy", npy::encode(v.data(), {2, 35, 35}));
         },
         "kernels.npy: kernel 1 holds a value that is not finite"},
        {"an empty stack", "npy",
         [](const fs::path& d) {
             put(d / "kernels.npy", npyClaiming("(0, 35, 35)", 0));
             // Weights and stack agree on a count of zero, so the mismatch of counts is not what
             // gets reported. The cast gives the null pointer an element type for encode.
             put(d / "weights.npy", npy::encode(static_cast<const double*>(nullptr), {0}));
         },
         "no kernels"},
        {"a FIFO for the stack", "npy",
         [](const fs::path& d) {
             fs::remove(d / "kernels.npy");
             ASSERT_EQ(::mkfifo((d / "kernels.npy").c_str(), 0600), 0);
         },
         "kernels.npy: not a regular file (a FIFO)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        // Each case starts from a fresh directory, so one case's damage cannot reach the next.
        writeValid(dir.path());
        const fs::path d = dir.path() / c.format;
        c.spoil(d);
        try {
            (void)tools::readKernelDirectory(d.string(), socs::IccadReading::Byte20);
            ADD_FAILURE() << "read";
        } catch (const std::exception& e) {
            // A part of the text is compared, since the full message may also carry the temporary
            // path.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(KernelInputs, WhatIsNotAFolderIsRefused) {
    testing::TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    put(dir.path() / "file", "x");
    // A device, a FIFO, a plain file and a name that was never created, all to be refused with the
    // same words.
    for (const std::string& p :
         {std::string("/dev/zero"), dir.file("fifo"), dir.file("file"), dir.file("none")}) {
        try {
            (void)tools::readKernelDirectory(p, socs::IccadReading::Byte20);
            ADD_FAILURE() << p;
        } catch (const tools::FileError& e) {
            EXPECT_EQ(std::string(e.what()), p + ": not a directory of kernels");
        }
    }
}

// [kernels] in a scene: the image is the kernels' own, and every fault of the key or of the
// directory it names is the scene's error, before anything is written.
TEST(KernelInputs, SceneKernelsKey) {
    testing::TempDir dir;
    writeValid(dir.path());
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Each call overwrites the same scene.toml, so a scene has to be read before the next is
    // written. The kernels text goes last because it opens a new TOML table.
    const auto scene = [&](const std::string& kernels, double period = 2048) {
        const std::string text = "[optics]\nwavelength = 193\nna = 0.8\n[mask]\nperiod = [" +
                                 std::to_string(period) + ", " + std::to_string(period) +
                                 "]\n[[mask.rect]]\nx = [-300, 300]\ny = [-100, 100]\n"
                                 "t = 1\n[image]\npixel = 32\n" +
                                 kernels;
        put(dir.path() / "scene.toml", text);
        return imaging::readScene(dir.file("scene.toml"));
    };
    // Relative to the scene's directory; the image equals the kernels' own sum.
    const imaging::SceneFile good = scene("[kernels]\ndirectory = \"iccad\"\n");
    ASSERT_TRUE(good.scene.kernels.has_value());
    EXPECT_EQ(good.scene.kernels->directory, (dir.path() / "iccad").string());
    const tools::ImageRun run = tools::runImage(good, "scene.toml", dir.file("out"), {});
    const hopkins::KernelSet k = twoKernels();
    const ImageGrid grid = imaging::imageGrid(good.scene.image, good.scene.mask, good.scene.optics);
    // Computed from the kernels in memory, with no file in between, so the comparison covers
    // writing, reading and imaging together.
    const std::vector<double> expected =
        hopkins::kernelImage(k, grid, socs::maskOrders(good.scene.mask, k.orders));
    // Must stop the test on a mismatch, because the loop below indexes both arrays with one
    // counter.
    ASSERT_EQ(run.image.intensity.size(), expected.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        worst = std::max(worst, std::abs(run.image.intensity[i] - expected[i]));
    }
    EXPECT_LT(worst, 1e-6);  // the files hold float32
    // The scene gave no reading key, so this also fixes byte20 as the default.
    EXPECT_NE(run.report.note.find("2 kernels (iccad, byte20)"), std::string::npos);
    // The methods that would image the scene's optics refuse rather than ignore the key.
    tools::MethodReport report;
    EXPECT_THROW((void)tools::AbbeMethod().image(good.scene, grid, {}, report),
                 std::invalid_argument);
    // The written scene names the same folder.
    EXPECT_NE(imaging::formatScene(good.scene).find("[kernels]"), std::string::npos);

    struct Bad {
        std::string key;
        double period;
        const char* message;
    };
    const Bad bad[] = {
        {"[kernels]\nreading = \"byte20\"\n", 2048, "kernels.directory: missing"},
        {"[kernels]\ndirectory = \"iccad\"\nreading = \"byte22\"\n", 2048,
         "'byte22' is not byte20"},
        {"[kernels]\ndirectory = \"iccad\"\nfolder = 1\n", 2048, "kernels.folder"},
        {"[kernels]\ndirectory = \"none\"\n", 2048, "not a directory of kernels"},
        {"[kernels]\ndirectory = \"/dev/zero\"\n", 2048, "/dev/zero: not a directory of kernels"},
        {"[kernels]\ndirectory = \"fifo\"\n", 2048, "fifo: not a directory of kernels"},
        {"[kernels]\ndirectory = \"iccad\"\n", 1024, "the kernels are for a 2048 x 2048 nm period"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.key);
        try {
            // Both calls are inside the try, so a fault may surface while the scene is read or
            // when it is imaged. In the last case the folder is valid and just the 1024 nm period
            // disagrees with the kernels.
            const imaging::SceneFile s = scene(b.key, b.period);
            (void)tools::runImage(s, "scene.toml", dir.file("bad"), {});
            ADD_FAILURE() << "imaged";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
        // Checked after the exception: a refused run must not leave even an empty output folder
        // behind.
        EXPECT_FALSE(fs::exists(dir.path() / "bad"));
    }
}

}  // namespace
}  // namespace aerial
