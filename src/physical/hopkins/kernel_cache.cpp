/*
 * Stores kernel sets on disk and reads them back, so that a set already computed for the same
 * parameters need not be computed again. The CacheKey text is hashed into the file name and also
 * written into the file. cachedKernels tries that file first, and falls back to the caller's
 * compute function when the file is absent, is rejected by deserializeKernels or is turned down by
 * the caller. serializeKernels and deserializeKernels must agree field by field, since the format
 * carries no tags; the digest over all preceding bytes is checked before any field is parsed.
 */
#include "physical/hopkins/kernel_cache.hpp"

#include <nettle/sha2.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/platform/private_files.hpp"

namespace aerial::hopkins {

namespace {

// Raise the number whenever the layout changes: an older file still has a valid digest, so only
// this prefix stops its bytes from being read as the wrong fields.
const std::string kMagic = "aerial kernels 3\n";  // 2: a SHA-256 digest ends the file; 3: completeness
constexpr std::size_t kMaxCacheBytes = std::size_t{4} << 30;

// Appends the value's bytes as they lie in memory, so the file follows the byte order of the
// machine that wrote it.
template <class T>
void put(std::string& out, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

// A bounds-checked cursor over bytes it only refers to, so the string must outlive it. A read that
// fails leaves the offset where it was, and the offset never passes the end, which keeps the
// subtraction in each check from wrapping.
class Reader {
  public:
    explicit Reader(const std::string& bytes) : bytes_(bytes) {}
    template <class T>
    bool get(T& value) {
        if (sizeof(T) > bytes_.size() - at_) {
            return false;
        }
        std::memcpy(&value, bytes_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return true;
    }
    bool text(std::size_t length, std::string& out) {
        if (length > bytes_.size() - at_) {
            return false;
        }
        out = bytes_.substr(at_, length);
        at_ += length;
        return true;
    }
    template <class T>
    bool array(std::size_t count, std::vector<T>& out) {
        // Divides instead of multiplying: a count of 2^61 doubles times 8 would wrap to 0 and
        // pass, whereas here it is compared with the elements that really remain.
        if (count > (bytes_.size() - at_) / sizeof(T)) {
            return false;
        }
        out.resize(count);
        if (count > 0) {
            std::memcpy(out.data(), bytes_.data() + at_, count * sizeof(T));
        }
        at_ += count * sizeof(T);
        return true;
    }
    std::size_t offset() const { return at_; }

  private:
    const std::string& bytes_;
    std::size_t at_ = 0;
};

}  // namespace

std::string sha256(std::string_view bytes) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    std::string digest(SHA256_DIGEST_SIZE, '\0');
    sha256_digest(&context, SHA256_DIGEST_SIZE, reinterpret_cast<std::uint8_t*>(digest.data()));
    return digest;
}

std::string sha256Hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : sha256(bytes)) {
        // Plain char may be signed, and a negative value would index before the digits. Byte 0xAF
        // gives 10 and 15, hence "af".
        const auto v = static_cast<unsigned char>(c);
        hex += digits[v >> 4];
        hex += digits[v & 15];
    }
    return hex;
}

void CacheKey::add(const std::string& name, double value) {
    // The longest finite result has 24 characters (sign, 17 digits, point, e-308), so 32 leave
    // room for the terminator.
    std::array<char, 32> buffer{};
    (void)std::snprintf(buffer.data(), buffer.size(), "%.17g", value);
    add(name, std::string(buffer.data()));
}

void CacheKey::add(const std::string& name, const std::string& value) {
    text_ += name;
    text_ += '=';
    for (const char c : value) {
        text_ += (c == '\n') ? ' ' : c;  // one line per parameter
    }
    text_ += '\n';
}

// Hashes the text as added, so the same parameters added in another order name another file. The
// 32 digits kept are 128 bits of the digest; deserializeKernels still compares the full text.
std::string CacheKey::fileName() const {
    return sha256Hex(text_).substr(0, 32) + ".kernels";
}

std::string serializeKernels(const KernelSet& k, const std::string& keyText) {
    std::string out = kMagic;
    put(out, static_cast<std::uint64_t>(keyText.size()));
    out += keyText;
    put(out, k.orders.periodX);
    put(out, k.orders.periodY);
    // Fixed widths keep the layout independent of the platform's int and size_t.
    put(out, static_cast<std::int32_t>(k.orders.maxM));
    put(out, static_cast<std::int32_t>(k.orders.maxN));
    put(out, static_cast<std::uint64_t>(k.orders.size()));
    for (const DiffractionOrder& o : k.orders.orders) {
        put(out, static_cast<std::int32_t>(o.m));
        put(out, static_cast<std::int32_t>(o.n));
    }
    put(out, k.totalEnergy);
    put(out, k.smallestEigenvalue);
    put(out, static_cast<std::uint8_t>(k.complete ? 1 : 0));
    put(out, static_cast<std::uint64_t>(k.count()));
    for (double w : k.weights) {
        put(out, w);
    }
    for (const Complex& v : k.kernels) {
        put(out, v);
    }
    // The digest is computed from everything before it, the format line included, and only then
    // appended.
    out += sha256(out);
    return out;
}

std::optional<KernelSet> deserializeKernels(const std::string& bytes, const std::string& keyText) {
    // Checked first so that the subtraction below cannot wrap; the shortest input let through is
    // 17 + 32 = 49 bytes.
    if (bytes.size() < kMagic.size() + SHA256_DIGEST_SIZE ||
        bytes.compare(0, kMagic.size(), kMagic) != 0) {
        return std::nullopt;
    }
    const std::string body = bytes.substr(0, bytes.size() - SHA256_DIGEST_SIZE);
    if (bytes.compare(body.size(), SHA256_DIGEST_SIZE, sha256(body)) != 0) {
        return std::nullopt;  // edited or damaged: recomputed and replaced by the caller
    }
    Reader r(body);
    std::string magic;
    std::uint64_t keyLength = 0;
    std::string key;
    if (!r.text(kMagic.size(), magic) || !r.get(keyLength) ||
        !r.text(static_cast<std::size_t>(keyLength), key) || key != keyText) {
        return std::nullopt;
    }
    KernelSet k;
    std::int32_t maxM = 0;
    std::int32_t maxN = 0;
    std::uint64_t orderCount = 0;
    if (!r.get(k.orders.periodX) || !r.get(k.orders.periodY) || !r.get(maxM) || !r.get(maxN) ||
        !r.get(orderCount)) {
        return std::nullopt;
    }
    k.orders.maxM = maxM;
    k.orders.maxN = maxN;
    std::vector<std::int32_t> pairs;
    // Guards the doubling below: an order count of 2^63 would otherwise wrap to 0 pairs and be
    // accepted.
    if (orderCount > std::numeric_limits<std::size_t>::max() / 2 ||
        !r.array(static_cast<std::size_t>(orderCount) * 2, pairs)) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
        k.orders.orders.push_back({pairs[i], pairs[i + 1]});
    }
    std::uint64_t count = 0;
    std::uint8_t complete = 0;
    if (!r.get(k.totalEnergy) || !r.get(k.smallestEigenvalue) || !r.get(complete) ||
        complete > 1 || !r.get(count) ||
        !r.array(static_cast<std::size_t>(count), k.weights)) {
        return std::nullopt;
    }
    // The kernels hold count × orderCount values, so the product is tested by division before it
    // is formed.
    if (orderCount != 0 && count > std::numeric_limits<std::size_t>::max() / orderCount) {
        return std::nullopt;
    }
    // The body must be used up exactly; leftover bytes reject the file as surely as missing ones.
    if (!r.array(static_cast<std::size_t>(count * orderCount), k.kernels) ||
        r.offset() != body.size()) {
        return std::nullopt;
    }
    k.complete = complete == 1;
    return k;
}

std::string cacheDirectory(const char* aerialCacheDir, const char* xdgCacheHome, const char* home) {
    // Taken as given, with no subdirectory added, and a relative path is accepted here.
    if (aerialCacheDir != nullptr && aerialCacheDir[0] != '\0') {
        return aerialCacheDir;
    }
    // The XDG rules ignore a relative XDG_CACHE_HOME.
    if (xdgCacheHome != nullptr && xdgCacheHome[0] == '/') {
        return std::string(xdgCacheHome) + "/aerial/kernels";
    }
    if (home != nullptr && home[0] != '\0') {
        return std::string(home) + "/.cache/aerial/kernels";
    }
    return "";
}

CachedKernels cachedKernels(const std::string& directory, const CacheKey& key,
                            const std::function<KernelSet()>& compute,
                            const std::function<bool(const KernelSet&)>& serves) {
    CachedKernels out;
    if (directory.empty()) {
        out.kernels = compute();
        out.warning = "no cache directory (set AERIAL_CACHE_DIR or HOME); kernels not cached";
        return out;
    }
    std::string error;
    if (!platform::makeDirectories(directory, true, error)) {
        out.kernels = compute();
        out.warning = "kernels not cached: " + error;
        return out;
    }
    out.path = directory + "/" + key.fileName();
    if (const auto bytes = platform::readRegularFile(out.path, kMaxCacheBytes)) {
        auto kernels = deserializeKernels(*bytes, key.text());
        // An empty `serves` accepts any set that parsed.
        if (kernels && (!serves || serves(*kernels))) {
            out.kernels = std::move(*kernels);
            out.fromCache = true;
            return out;
        }
    }
    // Reached for a missing, rejected or turned-down file alike; the new set is written to the
    // same path.
    out.kernels = compute();
    // A failed write costs only the caching: the kernels are still returned, with the reason in
    // the warning.
    if (!platform::writeFileAtomically(out.path, serializeKernels(out.kernels, key.text()), 0600,
                                       error)) {
        out.warning = "kernels not cached: " + error;
    }
    return out;
}

}  // namespace aerial::hopkins
