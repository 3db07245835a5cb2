/*
 * Turns a plot body into an image file by running gnuplot as a child process, and supplies the
 * quoting and number formatting that script text needs. A run goes through a temporary directory:
 * script and data files are written there, gnuplot draws there, and the finished image is read
 * back and put at the target path as the last step. Failures along the way become PlotError, with
 * gnuplot's own last message taken from its log where there is one.
 */
#include "study/plotting/gnuplot.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "study/support/child_process.hpp"
#include "io/files/file_io.hpp"

namespace aerial::tools {

namespace {

// The extension keeps its dot, so "out/Map.PNG" gives ".png" and a name without an extension gives
// an empty string.
std::string lowerExtension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& ch : ext) {
        // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes, hence the cast to unsigned char first.
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return ext;
}

// Leading blanks and the carets gnuplot uses to point at an error are stripped, and a line made of
// nothing else is passed over. A log that cannot be opened gives an empty string, which callers
// treat as no message.
std::string lastMessageLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        const std::size_t start = line.find_first_not_of(" \t^");
        if (start != std::string::npos) {
            last = line.substr(start);
        }
    }
    return last;
}

}  // namespace

ImageFormat imageFormatFor(const std::string& path) {
    const std::string ext = lowerExtension(path);
    if (ext == ".png") {
        return ImageFormat::Png;
    }
    if (ext == ".svg") {
        return ImageFormat::Svg;
    }
    throw PlotError(path + ": unknown image format (use a .png or .svg name)");
}

void parseImageSize(const std::string& text, int& width, int& height) {
    const std::size_t x = text.find('x');
    // The whole part has to be digits that from_chars consumes: "800x600" passes, while
    // "800x600x2" fails because parsing "600x2" stops at the second x. On failure the outputs may
    // already have been written.
    const auto number = [&](std::string_view part, int& out) {
        const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
        return ec == std::errc() && ptr == part.data() + part.size() && out >= 16 && out <= 10000;
    };
    const std::string_view all(text);
    if (x == std::string::npos || !number(all.substr(0, x), width) ||
        !number(all.substr(x + 1), height)) {
        throw PlotError("size '" + text + "' is not WIDTHxHEIGHT (16 to 10000 each)");
    }
}

std::string gnuplotProgram() {
    const char* env = std::getenv("AERIAL_GNUPLOT");
    return env && *env ? env : "gnuplot";
}

std::string gnuplotQuote(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string gnuplotNumber(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    // An infinity becomes a huge finite literal of the same sign, since to_chars would write
    // "inf".
    if (std::isinf(value)) {
        return value > 0 ? "1e308" : "-1e308";
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string terminalCommands(const PlotTarget& t, const std::string& outputPath) {
    std::ostringstream out;
    out << "set encoding utf8\n";
    if (t.format == ImageFormat::Png) {
        out << "set terminal pngcairo size " << t.width << "," << t.height
            << " enhanced font 'Sans,10' background rgb 'white'\n";
    } else {
        out << "set terminal svg size " << t.width << "," << t.height
            << " enhanced font 'Sans,10' background rgb 'white'\n";
    }
    out << "set output " << gnuplotQuote(outputPath) << "\n";
    return out.str();
}

void runGnuplot(const PlotTarget& target, const std::string& body,
                const std::vector<PlotFile>& files) {
    // The optional lets construction sit inside the try block while the directory itself lives
    // until the function returns, after the image has been copied out.
    std::optional<TemporaryDirectory> made;
    try {
        made.emplace("aerial-plot");
    } catch (const FileError& e) {
        throw PlotError(e.what());
    }
    const TemporaryDirectory& scratch = *made;
    const std::string scriptPath = scratch.file("plot.gp");
    const std::string logPath = scratch.file("gnuplot.log");
    const std::string outputPath =
        scratch.file(target.format == ImageFormat::Png ? "plot.png" : "plot.svg");
    try {
        // The terminal commands come first so that the body draws into the scratch image, and the
        // final "unset output" closes that image.
        replaceFile(scriptPath, terminalCommands(target, outputPath) + body + "unset output\n");
    } catch (const FileError& e) {
        throw PlotError(std::string("cannot write the gnuplot script: ") + e.what());
    }
    for (const PlotFile& f : files) {
        try {
            replaceFile(scratch.file(f.name), f.bytes);
        } catch (const FileError& e) {
            throw PlotError(std::string("cannot write the plot's data: ") + e.what());
        }
    }

    const std::string program = gnuplotProgram();
    ProcessOptions options;
    options.outputPath = logPath;
    options.searchPath = true;
    // Running in the scratch directory lets the body name the data files without a path; with no
    // files the working directory is left at its default.
    if (!files.empty()) {
        options.workingDirectory = scratch.path();
    }
    int status = 0;
    try {
        ChildProcess gnuplot(program, {scriptPath}, options);
        status = gnuplot.wait();
    } catch (const std::runtime_error& e) {
        // "cannot start PROGRAM in DIR: REASON": the reason is what the user needs.
        const std::string what = e.what();
        // The last ": " is searched for because the program name or directory may contain one too;
        // without any the whole text is reported.
        const std::size_t colon = what.rfind(": ");
        throw PlotError("cannot run gnuplot '" + program +
                        "': " + (colon == std::string::npos ? what : what.substr(colon + 2)) +
                        " (install gnuplot-nox, or point AERIAL_GNUPLOT at gnuplot)");
    }
    if (status != 0) {
        const std::string message = lastMessageLine(logPath);
        throw PlotError("gnuplot '" + program + "' failed" +
                        (message.empty() ? std::string() : ": " + message));
    }
    std::string image;
    try {
        image = readWholeFile(outputPath);
    } catch (const FileError&) {
        // An unreadable image is treated like an empty one, so both end in the message below.
        image.clear();
    }
    // gnuplot can exit with status 0 without having produced an image, so success is judged by the
    // bytes as well.
    if (image.empty()) {
        const std::string message = lastMessageLine(logPath);
        throw PlotError("gnuplot drew nothing" +
                        (message.empty() ? std::string() : ": " + message));
    }
    try {
        replaceFile(target.path, image);
    } catch (const FileError& e) {
        throw PlotError(e.what());
    }
}

}  // namespace aerial::tools
