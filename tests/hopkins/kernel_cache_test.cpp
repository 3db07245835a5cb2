// The kernel cache and the .npy arrays: what is stored comes back bit for bit, every parameter
// changes the key, and neither a corrupt file nor a planted link is trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hopkins/analytic_optics.hpp"
#include "physical/hopkins/kernel_cache.hpp"
#include "io/npy/npy.hpp"
#include "base/platform/private_files.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using hopkins::Complex;

// A small but uneven optical case. The defocus gives the pupil a varying phase, and the unequal
// periods let the two axes reach different orders: 1.6 · 0.93/193 · 300 ≈ 2.3 along x but · 250 ≈
// 1.9 along y, so swapped axes would show in sameKernels. Tests compare separate calls with each
// other, so the result must be the same on every call.
hopkins::KernelSet smallKernels() {
    testing::Optics o;
    o.sigmaOut = 0.6;
    o.defocus = 30.0;
    return hopkins::decomposeTcc(hopkins::assembleTcc(testing::illumination(o), 300.0, 250.0, 1),
                                 {});
}

// Compares doubles with == and no tolerance, because a stored set must return the same values and
// not merely close ones. A NaN among the compared values makes the sets unequal.
// smallestEigenvalue is not compared.
bool sameKernels(const hopkins::KernelSet& a, const hopkins::KernelSet& b) {
    return a.orders.orders == b.orders.orders && a.orders.periodX == b.orders.periodX &&
           a.orders.periodY == b.orders.periodY && a.orders.maxM == b.orders.maxM &&
           a.orders.maxN == b.orders.maxN && a.weights == b.weights && a.kernels == b.kernels &&
           a.totalEnergy == b.totalEnergy;
}

TEST(KernelCacheTest, SerialisedKernelsComeBackBitForBit) {
    const hopkins::KernelSet k = smallKernels();
    const std::string bytes = hopkins::serializeKernels(k, "na=0.93\n");
    const auto back = hopkins::deserializeKernels(bytes, "na=0.93\n");
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(sameKernels(k, *back));
    // Another key, a flipped byte anywhere, a cut: all refused.
    EXPECT_FALSE(hopkins::deserializeKernels(bytes, "na=0.94\n").has_value());
    // The offsets fall near the start, in the middle and on the last byte, which belongs to the
    // trailing digest. XOR with a nonzero mask guarantees that the byte really changes.
    for (std::size_t at : {std::size_t{3}, bytes.size() / 2, bytes.size() - 1}) {
        std::string bad = bytes;
        bad[at] = static_cast<char>(bad[at] ^ 0x10);
        EXPECT_FALSE(hopkins::deserializeKernels(bad, "na=0.93\n").has_value()) << at;
    }
    EXPECT_FALSE(hopkins::deserializeKernels(bytes.substr(0, bytes.size() - 9), "na=0.93\n"));
    EXPECT_FALSE(hopkins::deserializeKernels("", "na=0.93\n").has_value());
}

TEST(KernelCacheTest, KeyTextAndFileNameChangeWithEveryValue) {
    hopkins::CacheKey a;
    a.add("wavelength", 193.0);
    a.add("polarization", "te");
    hopkins::CacheKey b;
    // Doubles between 128 and 256 are 2^-45 ≈ 2.8e-14 apart, so this literal is one step above
    // 193. The key text must print enough digits to keep the two apart, or both would share one
    // entry.
    b.add("wavelength", 193.00000000000003);  // the next double
    b.add("polarization", "te");
    hopkins::CacheKey c;
    c.add("wavelength", 193.0);
    c.add("polarization", "tm");
    // Pins the exact text: one name=value line per add, in call order. File names are hashed from
    // this text, so a change of format makes existing entries unreachable.
    EXPECT_EQ(a.text(), "wavelength=193\npolarization=te\n");
    EXPECT_NE(a.text(), b.text());
    EXPECT_NE(a.fileName(), b.fileName());
    EXPECT_NE(a.fileName(), c.fileName());
    EXPECT_EQ(a.fileName().size(), 32u + 8u);  // 128 bits of the SHA-256 of the key, ".kernels"
}

// The first argument is used as it stands, while the second and third get a subdirectory appended.
// An empty first argument counts as unset, and a relative second one is passed over in favour of
// the third.
TEST(KernelCacheTest, DirectoryFollowsTheEnvironmentInOrder) {
    EXPECT_EQ(hopkins::cacheDirectory("/c", "/x", "/h"), "/c");
    EXPECT_EQ(hopkins::cacheDirectory("", "/x", "/h"), "/x/aerial/kernels");
    EXPECT_EQ(hopkins::cacheDirectory(nullptr, "relative", "/h"), "/h/.cache/aerial/kernels");
    EXPECT_EQ(hopkins::cacheDirectory(nullptr, nullptr, "/h"), "/h/.cache/aerial/kernels");
    // An empty result means that no directory could be determined.
    EXPECT_EQ(hopkins::cacheDirectory(nullptr, nullptr, nullptr), "");
}

TEST(KernelCacheTest, ComputesOnceThenReadsTheFile) {
    const testing::TempDir dir;
    // Neither level of this path exists yet, so the first call has to create both.
    const std::string cache = dir.file("cache/kernels");
    hopkins::CacheKey key;
    key.add("na", 0.93);
    int computed = 0;
    // The counter shows whether the kernels were really computed, independently of what fromCache
    // reports.
    auto compute = [&] {
        ++computed;
        return smallKernels();
    };
    const hopkins::CachedKernels first = hopkins::cachedKernels(cache, key, compute);
    EXPECT_FALSE(first.fromCache);
    EXPECT_EQ(first.warning, "");
    const hopkins::CachedKernels second = hopkins::cachedKernels(cache, key, compute);
    EXPECT_TRUE(second.fromCache);
    EXPECT_EQ(computed, 1);
    EXPECT_TRUE(sameKernels(first.kernels, second.kernels));
    // The mask drops the set-id and sticky bits, so only the rwx bits are compared, and they must
    // be exactly 0700.
    EXPECT_EQ(std::filesystem::status(cache).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // No temporary left beside the entry.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(cache)) {
        EXPECT_EQ(e.path().filename().string(), key.fileName());
        ++files;
    }
    EXPECT_EQ(files, 1u);
    // A corrupted entry is computed again and replaced.
    { std::ofstream(second.path, std::ios::binary | std::ios::trunc) << "garbage"; }
    // This call must recompute, taking the count from 1 to 2, and also rewrite the entry, which
    // the last call proves by reading it.
    const hopkins::CachedKernels third = hopkins::cachedKernels(cache, key, compute);
    EXPECT_FALSE(third.fromCache);
    EXPECT_EQ(computed, 2);
    EXPECT_TRUE(hopkins::cachedKernels(cache, key, compute).fromCache);
}

TEST(KernelCacheTest, PlantedLinksAreNeitherReadNorWrittenThrough) {
    const testing::TempDir dir;
    const std::string cache = dir.file("cache");
    hopkins::CacheKey key;
    key.add("na", 0.5);
    std::string error;
    // The directory is made ahead of the first lookup so that the link can already be waiting
    // under the entry's name.
    ASSERT_TRUE(platform::makeDirectories(cache, true, error)) << error;
    // A link where the entry goes, pointing at a file of someone else's choosing.
    const std::string victim = dir.file("victim");
    { std::ofstream(victim) << "keep"; }
    std::filesystem::create_symlink(victim, cache + "/" + key.fileName());
    const hopkins::CachedKernels got = hopkins::cachedKernels(cache, key, smallKernels);
    EXPECT_FALSE(got.fromCache);
    std::ifstream in(victim);
    std::string content;
    in >> content;
    // Writing through the link would have replaced this text. The new entry has to take the place
    // of the link itself, leaving its target alone.
    EXPECT_EQ(content, "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(cache + "/" + key.fileName()));
    EXPECT_TRUE(hopkins::cachedKernels(cache, key, smallKernels).fromCache);
    // A cache directory that is itself a link is not used at all.
    const std::string linked = dir.file("linked");
    // By now the target directory holds a valid entry for this key. A miss through the link
    // therefore means that the directory was refused, not that the entry was absent.
    std::filesystem::create_directory_symlink(cache, linked);
    const hopkins::CachedKernels viaLink = hopkins::cachedKernels(linked, key, smallKernels);
    EXPECT_FALSE(viaLink.fromCache);
    EXPECT_NE(viaLink.warning.find("symbolic link"), std::string::npos) << viaLink.warning;
    // Nor one that others can write.
    const std::string open = dir.file("open");
    std::filesystem::create_directory(open);
    // The permissions are set explicitly because the umask would normally strip write access for
    // others from a newly created directory.
    std::filesystem::permissions(open, std::filesystem::perms::all);
    EXPECT_FALSE(platform::makeDirectories(open, true, error));
}

// Entries that are not what the cache wrote: a FIFO where an entry goes (it once hung the run in
// a blocking open), and entries edited after they were written (kernels scaled by 3 with the old
// 64-bit FNV-1a checksum recomputed was read as valid). Each is computed again and replaced.
TEST(KernelCacheTest, AFifoOrAnEditedEntryIsComputedAgain) {
    const testing::TempDir dir;
    const std::string cache = dir.file("cache");
    hopkins::CacheKey key;
    key.add("na", 0.7);
    std::string error;
    ASSERT_TRUE(platform::makeDirectories(cache, true, error)) << error;
    const std::string entry = cache + "/" + key.fileName();
    ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears. The limit catches a delay
    // that ends; an endless block would never reach the check.
    const auto start = std::chrono::steady_clock::now();
    const hopkins::CachedKernels fromFifo = hopkins::cachedKernels(cache, key, smallKernels);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(fromFifo.fromCache);
    EXPECT_TRUE(std::filesystem::is_regular_file(entry));

    // The freshly written entry is the starting point for every edit below, so the edits do not
    // accumulate.
    const std::string good = *platform::readRegularFile(entry, std::size_t{1} << 30);
    // The lambdas capture nothing, so they convert to plain function pointers. Taking the bytes by
    // value gives each edit its own copy.
    struct Edit {
        const char* name;
        std::string (*apply)(std::string bytes);
    };
    const Edit edits[] = {
        {"last 100 doubles of the kernels scaled by 3",
         [](std::string b) {
             // The last 32 bytes are the SHA-256 digest. With k = 1 the loop changes the 8 bytes
             // just before it, and with k = 100 those starting 800 bytes before it. memcpy is used
             // because a double in the byte string need not be aligned. The digest stays as it was
             // and no longer matches.
             const std::size_t end = b.size() - 32;  // before the digest
             for (std::size_t k = 1; k <= 100; ++k) {
                 double v = 0;
                 std::memcpy(&v, b.data() + end - 8 * k, 8);
                 v *= 3;
                 std::memcpy(b.data() + end - 8 * k, &v, 8);
             }
             return b;
         }},
        {"one bit of the digest", [](std::string b) { b.back() ^= 1; return b; }},
        {"one bit of a weight", [](std::string b) { b[b.size() / 2] ^= 4; return b; }},
        {"truncated", [](std::string b) { return b.substr(0, b.size() - 1); }},
        {"key text changed", [](std::string b) {
             // Overwrites the first digit after "na=", so a value starting with 0 now starts with
             // 9. The length is unchanged, so nothing after it moves.
             b[b.find("na=") + 3] = '9';
             return b;
         }},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.name);
        ASSERT_TRUE(platform::writeFileAtomically(entry, edit.apply(good), 0600, error)) << error;
        int computed = 0;
        const hopkins::CachedKernels got = hopkins::cachedKernels(cache, key, [&] {
            ++computed;
            return smallKernels();
        });
        EXPECT_FALSE(got.fromCache);
        EXPECT_EQ(computed, 1);
        EXPECT_TRUE(sameKernels(got.kernels, smallKernels()));
        // The replacement must equal the first entry byte for byte, so the file format can hold
        // nothing that varies between runs, such as a time stamp.
        EXPECT_EQ(platform::readRegularFile(entry, std::size_t{1} << 30), good);
    }
}

TEST(KernelCacheTest, Sha256MatchesTheStandardVectors) {
    // The empty message exercises the padding block alone. Both digests are expected in full, as
    // 64 lowercase hex digits.
    EXPECT_EQ(hopkins::sha256Hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hopkins::sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(NpyTest, ArraysRoundTripWithNumpysHeader) {
    const std::vector<double> real = {1.0, -2.5, 3.25, 1e-300, 0.0, 7.0};
    const std::string bytes = npy::encode(real.data(), {2, 3});
    ASSERT_EQ(bytes.substr(0, 6), "\x93NUMPY");
    // In format version 1.0 the magic, the version and a two-byte little-endian header length fill
    // the first 10 bytes. Reading the low byte is enough for a header under 256 bytes. The
    // dictionary here has 59 characters, so with the newline it needs 70 bytes and is padded to
    // 128, giving a stored length of 118. The cast keeps a byte above 127 from turning negative.
    const std::size_t headerEnd = 10 + static_cast<unsigned char>(bytes[8]);
    EXPECT_EQ(headerEnd % 64, 0u);
    EXPECT_EQ(bytes[headerEnd - 1], '\n');
    EXPECT_NE(bytes.find("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }"),
              std::string::npos);
    const npy::Array a = npy::decode(bytes);
    EXPECT_EQ(a.dtype, npy::DType::Float64);
    EXPECT_EQ(a.shape, (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(a.values, real);

    const std::vector<Complex> z = {{1.0, 2.0}, {-3.0, 0.5}, {0.0, -1.0}};
    const std::string zb = npy::encode(z.data(), {3});
    EXPECT_NE(zb.find("'descr': '<c16'"), std::string::npos);
    // A one-element Python tuple needs the trailing comma; "(3)" would be a plain integer.
    EXPECT_NE(zb.find("'shape': (3,)"), std::string::npos);
    const npy::Array b = npy::decode(zb);
    EXPECT_EQ(b.dtype, npy::DType::Complex128);
    EXPECT_EQ(b.complexValues(), z);
}

TEST(NpyTest, BadFilesAreRefusedWithAReason) {
    const std::vector<double> v = {1.0, 2.0};
    const std::string good = npy::encode(v.data(), {2});
    struct Bad {
        std::string bytes;
        std::string reason;
    };
    std::string wrongType = good;
    // Each replacement has the same length as the text it replaces, hence the space in "True ".
    // The stored header length stays right and only the intended field is wrong.
    wrongType.replace(wrongType.find("<f8"), 3, "<i8");
    std::string fortran = good;
    fortran.replace(fortran.find("False"), 5, "True ");
    std::string tooBig = good;
    // The header now promises 9 · 8 = 72 bytes of values while 16 follow.
    tooBig.replace(tooBig.find("(2,)"), 4, "(9,)");
    // Each reason is a fragment the error message must contain. Forty bytes keep the magic but end
    // inside the header, while dropping the last byte leaves 15 of the 16 value bytes.
    const std::vector<Bad> cases = {
        {"", "magic"},
        {"\x93NUMPY\x01", "magic"},
        {good.substr(0, 40), "cut short"},
        {good.substr(0, good.size() - 1), "bytes of values"},
        {tooBig, "bytes of values"},
        {wrongType, "<i8"},
        {fortran, "Fortran"},
    };
    for (const Bad& b : cases) {
        try {
            (void)npy::decode(b.bytes);
            // Reached only if decode returned normally. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "accepted: " << b.reason;
        } catch (const npy::FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(b.reason), std::string::npos) << e.what();
        }
    }
}

// numpy itself reads what is written, when it is installed.
TEST(NpyTest, NumpyLoadsTheFiles) {
    // The interpreter is looked for first, so the shell command that tries the import runs only
    // when there is one.
    if (::access("/usr/bin/python3", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) {
        GTEST_SKIP() << "no numpy for /usr/bin/python3";
    }
    const testing::TempDir dir;
    const std::vector<Complex> z = {{1.0, 2.0}, {-3.0, 0.5}, {0.0, -1.0}, {4.0, 4.0}};
    {
        // The stream lives in its own block so that it is flushed and closed before the other
        // process opens the file.
        std::ofstream out(dir.file("z.npy"), std::ios::binary);
        out << npy::encode(z.data(), {2, 2});
    }
    // The two off-diagonal elements check the row-major order: a[0, 1] is z[1] and a[1, 0] is
    // z[2], and a transposed array would swap them. A failed assert makes Python exit with a
    // nonzero status, which system then returns in encoded form.
    const std::string command = "/usr/bin/python3 -c \"import numpy as np; a = np.load('" +
                                dir.file("z.npy") +
                                "'); assert a.dtype == np.complex128 and a.shape == (2, 2); "
                                "assert a[1, 0] == 0 - 1j and a[0, 1] == -3 + 0.5j\"";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace aerial
