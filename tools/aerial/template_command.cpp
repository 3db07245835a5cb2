// aerial template: writes a labelled IN_FM.txt, blank or one of the examples.
#include <filesystem>
#include <iostream>
#include <memory>

#include "aerial/command.hpp"
#include "study/inputs/example_inputs.hpp"
#include "study/inputs/input_table.hpp"
#include "io/files/file_io.hpp"

namespace aerial::tools {

namespace {

// An empty example means the blank table; an empty output or "-" means stdout.
struct TemplateOptions {
    std::string example;
    std::string output;
    bool force = false;
    bool list = false;
};

// Lists the examples or writes one table. --list wins over the other options, and an unknown
// example is refused before the output is touched.
int writeTemplate(const TemplateOptions& options) {
    if (options.list) {
        for (const ExampleInput& example : exampleInputs()) {
            // A tab parts name and summary, one example per line, so a script can split the list.
            std::cout << example.name << "\t" << example.summary << "\n";
        }
        return kExitSuccess;
    }
    InputTable table = defaultTemplate();
    if (!options.example.empty()) {
        const ExampleInput* example = findExample(options.example);
        if (example == nullptr) {
            // Joins the known names for the message: the separator is added only once names holds
            // something, which gives "a, b" without a leading comma.
            std::string names;
            for (const ExampleInput& e : exampleInputs()) {
                names += names.empty() ? "" : ", ";
                names += e.name;
            }
            throw CommandFailure(
                "no example named '" + options.example + "' (examples: " + names + ")", kExitUsage);
        }
        table = example->build();
    }
    const std::string text = formatInputTable(table);
    // stdout cannot be overwritten, so this branch comes before the check for an existing file and
    // ignores --force.
    if (options.output.empty() || options.output == "-") {
        std::cout << text << std::flush;
        return kExitSuccess;
    }
    // Looked at before writing because replaceFile would put the new text in place of the old. The
    // refusal counts as an output failure, not a usage one.
    if (std::filesystem::exists(options.output) && !options.force) {
        throw CommandFailure(options.output + ": exists already (--force overwrites it)",
                             kExitOutput);
    }
    try {
        replaceFile(options.output, text);
    } catch (const FileError& e) {
        throw CommandFailure(e.what(), kExitOutput);
    }
    return kExitSuccess;
}

// Each entry starts with its own line break, so the list can follow the footer's heading directly
// and the text ends without an empty line.
std::string exampleList() {
    std::string text;
    for (const ExampleInput& example : exampleInputs()) {
        text += "\n  " + std::string(example.name) + ": " + example.summary;
    }
    return text;
}

}  // namespace

Command addTemplateCommand(CLI::App& app) {
    auto options = std::make_shared<TemplateOptions>();
    CLI::App* command =
        app.add_subcommand("template", "Write a labelled IN_FM.txt to start from, or an example");
    command->add_option("-e,--example", options->example, "write the example NAME (see --list)")
        ->type_name("NAME");
    command->add_option("-o,--output", options->output, "write to FILE instead of stdout")
        ->type_name("FILE");
    command->add_flag("-f,--force", options->force, "overwrite FILE when it exists");
    command->add_flag("-l,--list", options->list, "list the examples, one per line");
    // exampleList() runs when the command is registered, so the help follows exampleInputs()
    // without a second list to maintain.
    command->footer(
        "The table is laid out the way a spreadsheet exports it: tab-separated, CR LF line\n"
        "ends, each parameter in column 2 of lines 3 to 23 with its name, unit and meaning in\n"
        "the columns beside it, and one rectangle per line from line 26 on (transRe, transIm,\n"
        "x1, x2, y1, y2 in columns 1 to 6, a label in column 7). Lengths are in nm.\n"
        "See docs/input-format.md for every cell the engine reads.\n"
        "Examples (--example NAME):" +
        exampleList());
    return {command, [options] { return writeTemplate(*options); }};
}

}  // namespace aerial::tools
