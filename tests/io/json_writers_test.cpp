// Every JSON writer goes through io/json: a NaN or infinity comes out as null (JSON has no such
// numbers), the text parses, and numbers read back bit for bit. The kernels.json reader parses
// the file as JSON and names it when it is malformed.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/json/json.hpp"
#include "physical/imaging/image.hpp"
#include "physical/socs/kernel_files.hpp"
#include "study/analysis/metrics_report.hpp"
#include "study/image_io/image_files.hpp"
#include "study/image_io/stack_report.hpp"

namespace aerial {
namespace {

// Checks JSON text in both directions: single numbers and strings against exact expected text,
// then the whole output of four writers, then the kernels.json reader. The kernel tests start from
// one small set built by oneKernel, which kernelBytes turns into file contents held as strings.
// The writer test parses each output and follows a path of keys to the member that was given a
// NaN. The reader tests feed the kernel strings back, first intact and compared for exact
// equality, then with the JSON text swapped for malformed variants.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Json, NumbersAreNullWhenNotFiniteAndExactOtherwise) {
    struct Case {
        double value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {kNan, "null"},
        {-kNan, "null"},
        {kInf, "null"},
        {-kInf, "null"},
        {10.0, "10"},
        {-5.0, "-5"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-300, "1e-300"},
        {9007199254740992.0, "9.007199254740992e+15"},  // 2^53: past the exact integers
    };
    for (const Case& c : cases) {
        const std::string text = json::line(json::number(c.value));
        EXPECT_EQ(text, std::string(c.text) + "\n") << c.value;
        const json::Json back = json::parse(text, "case");
        // NaN compares unequal even to itself, so the non-finite cases can only be checked through
        // the null they turn into.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(back.get<double>(), c.value) << text;
            // Since -0.0 == 0.0 is true, the equality above would still pass if the sign were
            // lost; this comparison is what makes "-0.0" differ from "0".
            EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(c.value)) << text;
        } else {
            EXPECT_TRUE(back.is_null()) << text;
        }
    }
}

TEST(Json, StringsKeepEveryByteAndReportsAreAscii) {
    // Valid UTF-8 stays; a byte that is not UTF-8 becomes U+00XX, not U+FFFD.
    const json::Json j = {{"label", json::string("\xc3\xa9 \x93\x8a\"q\"")}};
    const std::string text = json::report(j);
    EXPECT_EQ(text, "{\n  \"label\": \"\\u00e9 \\u0093\\u008a\\\"q\\\"\"\n}\n");
    // The stray bytes do not come back as they went in: U+0093 is read as the two bytes c2 93, so
    // a second pass would find valid UTF-8.
    EXPECT_EQ(json::parse(text, "case")["label"].get<std::string>(),
              "\xc3\xa9 \xc2\x93\xc2\x8a\"q\"");
}

TEST(Json, ReportExpandsTheNamedMembersOnly) {
    json::Json j;
    j["a"] = {1, 2};
    j["b"] = {{"x", 1}, {"y", nullptr}};
    j["c"] = json::Json::array();
    j["d"] = {{{"k", 1}}, {{"k", 2}}};
    // "a" is not named and stays on one line. A named object puts each member on its own line, a
    // named array each element, with the elements themselves kept compact; an empty array stays []
    // even when named.
    EXPECT_EQ(json::report(j, {"b", "c", "d"}),
              "{\n  \"a\": [1, 2],\n  \"b\": {\n    \"x\": 1,\n    \"y\": null\n  },\n"
              "  \"c\": [],\n  \"d\": [\n    {\"k\": 1},\n    {\"k\": 2}\n  ]\n}\n");
}

// One writer, the member it writes a NaN into, and the path to that member.
struct WriterCase {
    const char* name;
    std::function<std::string()> write;
    // Keys from the outermost object inwards, so {"swing", "swing_ratio"} means the member
    // swing_ratio inside swing.
    std::vector<std::string> path;
};

// The sizes agree with each other: one order, one weight and one kernel coefficient. The NaN
// eigenvalue serves the writer test; the round-trip test leaves that field out, as NaN would fail
// an equality check.
hopkins::KernelSet oneKernel() {
    hopkins::KernelSet k;
    k.orders.periodX = 100.0;
    k.orders.periodY = 0.1 + 0.2;  // not short in decimal: must come back bit for bit
    k.orders.orders = {{0, 0}};
    k.weights = {0.7};
    k.kernels = {hopkins::Complex(1.0, 0.0)};
    k.totalEnergy = 1.0 / 3.0;
    k.smallestEigenvalue = kNan;
    return k;
}

// The bytes of kernels.json, weights.npy and kernels_frequency.npy for the kernels.
struct KernelBytes {
    std::string json, weights, frequency;
};

// Picks the files by name and ignores others; a name that is not found leaves its string empty,
// which the parsing tests then reject.
KernelBytes kernelBytes(const hopkins::KernelSet& k, const socs::KernelRunInfo& info = {}) {
    KernelBytes out;
    for (const socs::NamedFile& f : socs::kernelFiles(k, socs::squareLayout(k, 3), info)) {
        if (f.name == "kernels.json") {
            out.json = f.bytes;
        } else if (f.name == "weights.npy") {
            out.weights = f.bytes;
        } else if (f.name == "kernels_frequency.npy") {
            out.frequency = f.bytes;
        }
    }
    return out;
}

TEST(Json, EveryWriterGivesNonFiniteAsNullAndParses) {
    const std::vector<WriterCase> cases = {
        {"kernels.json",
         [] {
             socs::KernelRunInfo info;
             // No path leads to this infinity; it is covered by the parse and by the search for
             // "inf" in the text.
             info.seconds = kInf;
             return kernelBytes(oneKernel(), info).json;
         },
         {"smallest_eigenvalue"}},
        {"image.json",
         [] {
             imaging::Scene scene;
             imaging::AerialImage image;
             image.clearField = kNan;
             return tools::imageJson(scene, image, {});
         },
         {"clear_field"}},
        {"metrics --json",
         [] {
             tools::Profile p;
             tools::ProfileMetrics m;
             m.contrast = kNan;
             m.tone = tools::FeatureTone::Line;
             m.cd = -kInf;
             return tools::metricsJson("table.txt", p, m);
         },
         {"contrast"}},
        {"stack.json",
         [] {
             tools::StackReport r;
             r.swingRatio = kNan;
             return tools::stackJson(r);
         },
         {"swing", "swing_ratio"}},
    };
    for (const WriterCase& c : cases) {
        const std::string text = c.write();
        json::Json j;
        // A bare nan or inf is not JSON, so the parse itself would throw here. The assertion ends
        // the whole test, so later writers are not run after a failure.
        ASSERT_NO_THROW(j = json::parse(text, c.name)) << c.name << "\n" << text;
        const json::Json* at = &j;
        for (const std::string& key : c.path) {
            // Must come before the lookup: operator[] on a const object has undefined behaviour
            // when the key is absent.
            ASSERT_TRUE(at->contains(key)) << c.name << ": " << key;
            at = &(*at)[key];
        }
        EXPECT_TRUE(at->is_null()) << c.name << "\n" << text;
        // The search covers the whole text, keys included, so a member name such as "info" would
        // fail the check for "inf" below.
        EXPECT_EQ(text.find("nan"), std::string::npos) << c.name << "\n" << text;
        EXPECT_EQ(text.find("inf"), std::string::npos) << c.name << "\n" << text;
    }
}

TEST(Json, KernelFilesReadBackBitForBit) {
    const hopkins::KernelSet k = oneKernel();
    const KernelBytes files = kernelBytes(k);
    const hopkins::KernelSet back =
        socs::readKernelFiles(files.json, files.weights, files.frequency);
    // Exact equality on purpose: 0.1 + 0.2 written as 0.3 would read back as a different double
    // and fail here.
    EXPECT_EQ(back.orders.periodX, k.orders.periodX);
    EXPECT_EQ(back.orders.periodY, k.orders.periodY);
    EXPECT_EQ(back.totalEnergy, k.totalEnergy);
    EXPECT_EQ(back.weights, k.weights);
    EXPECT_EQ(back.kernels, k.kernels);
}

TEST(Json, KernelsReaderRefusesMalformedJsonNamingTheFile) {
    const hopkins::KernelSet k = oneKernel();
    // The two array files stay valid in every case, so the JSON text is the only bad input.
    const KernelBytes files = kernelBytes(k);
    struct Case {
        const char* name;
        std::string text;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"cut short", files.json.substr(0, files.json.size() / 2), "malformed JSON"},
        {"empty", "", "malformed JSON"},
        {"trailing comma", "{\"period\": [1, 2],}", "malformed JSON"},
        // The old substring search took the first '[' after the key, wherever it was.
        {"period not an array", "{\"period\": 5, \"frequency\": {\"zero_order_index\": [0, 0]}}",
         "no \"period\" array"},
        {"not an object", "[1, 2]", "not a JSON object"},
        {"period of strings",
         "{\"period\": [\"1\", \"2\"], \"frequency\": {\"zero_order_index\": [0, 0]}}",
         "not a number"},
    };
    for (const Case& c : cases) {
        try {
            (void)socs::readKernelFiles(c.text, files.weights, files.frequency, "dir/kernels.json");
            // Reached only when the reader returns normally; an exception of a type other than
            // invalid_argument is not caught here and fails the test as well.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            // Searching backwards from position 0 can match only at the start, so this demands the
            // file name as a prefix of the message.
            EXPECT_EQ(what.rfind("dir/kernels.json: ", 0), 0u) << c.name << ": " << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << c.name << ": " << what;
        }
    }
}

}  // namespace
}  // namespace aerial
