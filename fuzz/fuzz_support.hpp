// Shared by the fuzz targets: the fuzzer's bytes as an input table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace aerial::fuzzing {

inline std::string_view bytesOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace aerial::fuzzing
