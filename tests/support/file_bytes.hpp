// Whole files as byte strings.
#pragma once

#include <optional>
#include <string>

namespace aerial::testing {

// The file's bytes, or nothing when it cannot be read.
std::optional<std::string> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::string& bytes);

// Bytes with every LF turned into CR LF, for writing expected tables readably.
std::string withCrLf(const std::string& text);

}  // namespace aerial::testing
