// An on-disk cache of kernel sets, keyed by the text of every parameter that made them.
//
// One file per key in the cache directory: <16 hex digits of the key's FNV-1a hash>.kernels. The
// file repeats the whole key text and ends with a checksum; a file whose key text differs (a hash
// collision), whose checksum fails or that is cut short counts as missing, and is computed again.
// Files are written whole to a new name and renamed into place, never through a link.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "physical/hopkins/kernel_set.hpp"

namespace aerial::hopkins {

// "name=value" lines in the order added; doubles written to round-trip exactly (%.17g).
class CacheKey {
  public:
    void add(const std::string& name, double value);
    void add(const std::string& name, const std::string& value);
    const std::string& text() const { return text_; }
    // <16 lowercase hex digits>.kernels
    std::string fileName() const;

  private:
    std::string text_;
};

// The SHA-256 digest of `bytes` (32 bytes), and as 64 lowercase hexadecimal digits. A strong
// digest: an entry edited by hand (scaled kernels, say) cannot be given a matching checksum
// without recomputing this, and two parameter sets never share a name by accident.
std::string sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);

// The file's bytes for a kernel set under a key, and back. deserializeKernels gives nullopt for
// another key, a bad checksum, or bytes of the wrong length.
std::string serializeKernels(const KernelSet& kernels, const std::string& keyText);
std::optional<KernelSet> deserializeKernels(const std::string& bytes, const std::string& keyText);

// Where the cache lives: $AERIAL_CACHE_DIR when set and not empty, else
// $XDG_CACHE_HOME/aerial/kernels (an absolute XDG_CACHE_HOME only), else
// $HOME/.cache/aerial/kernels; empty when none is set. The environment's values are the arguments
// (nullptr for unset).
std::string cacheDirectory(const char* aerialCacheDir, const char* xdgCacheHome, const char* home);

struct CachedKernels {
    KernelSet kernels;
    bool fromCache = false;
    std::string path;     // the cache file
    std::string warning;  // why the cache could not be used or written, when it could not
};

// The kernels for `key` from `directory`, or compute() stored there. An empty directory, or one
// that cannot be used safely, computes without caching and says why in `warning`. A stored set
// that `serves` (when given) turns down, such as a partial set holding fewer kernels than now
// asked for, is computed again and replaced.
CachedKernels cachedKernels(const std::string& directory, const CacheKey& key,
                            const std::function<KernelSet()>& compute,
                            const std::function<bool(const KernelSet&)>& serves = {});

}  // namespace aerial::hopkins
