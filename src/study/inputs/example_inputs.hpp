// Physically meaningful inputs at 193 nm: the starting points `aerial template` writes and the
// tables of examples/<name>/IN_FM.txt.
#pragma once

#include <string_view>
#include <vector>

#include "study/inputs/input_table.hpp"

namespace aerial::tools {

struct ExampleInput {
    const char* name;
    const char* summary;  // one line
    InputTable (*build)();
};

const std::vector<ExampleInput>& exampleInputs();

// Nothing when no example has that name.
const ExampleInput* findExample(std::string_view name);

// What `aerial template` writes without --example: one square opening, every cell labelled.
InputTable defaultTemplate();

}  // namespace aerial::tools
