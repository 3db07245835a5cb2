#pragma once
// JSON in and out, by nlohmann::json, with one rule for every writer: JSON has no NaN or
// infinity, so a non-finite number is written as null (never as a string such as "nan").
// Objects keep the order their keys were set in, so a report reads in the order it was built.

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace aerial::json {

using Json = nlohmann::ordered_json;

// `value` as a JSON number, or null when it is NaN or infinite. A whole number below 2^53 is
// written as an integer ("10", not "10.0"), as printf and to_chars print it; -0 stays a double.
Json number(double value);

// `bytes` as a JSON string that keeps every byte: valid UTF-8 as it is, any other byte (a
// Shift_JIS label, say) as the character U+00XX of its value, so nothing turns into U+FFFD.
Json string(std::string_view bytes);

// The text of `j`, every level indented by two spaces, ended by a newline. Doubles are printed
// shortest round-trip, so they read back exactly.
std::string text(const Json& j);

// The text of the object `j` as a report: one member per line, each value on that line
// (", " and ": " between items) except the members named in `expanded`, whose items take a line
// each. Plain ASCII: anything past it is written \uXXXX. Ended by a newline.
std::string report(const Json& j, const std::set<std::string>& expanded = {});

// The text of `j` on one line (", " and ": " between items), plain ASCII, ended by a newline.
std::string line(const Json& j);

// `content` parsed; malformed JSON throws std::invalid_argument "NAME: malformed JSON: why".
Json parse(const std::string& content, const std::string& name);

}  // namespace aerial::json
