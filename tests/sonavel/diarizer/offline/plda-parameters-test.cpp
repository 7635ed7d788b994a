/*
 * Checks how PLDAParameters::readPsi finds, decodes and refuses parameter files. Python writes the
 * files, so the expected encoding does not depend on the C++ code under test. Each case gets its
 * own subfolder of a temporary folder, and the tests compare either the decoded doubles or the
 * error text that failureOf returns.
 */
#include "sonavel/diarizer/offline/plda-parameters.hpp"

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "sonavel/diarizer/offline/offline-diarizer-types.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// Parameter files written by Python's struct and base64 modules.
void writeWithPython(const fs::path& file, const std::string& kind) {
    fs::create_directories(file.parent_path());
    // The "lines" text contains line breaks that decoding has to skip. "six" adds two stray bytes
    // after one float, and "three" has too few bytes for any. A new kind must set doc, or the
    // script fails at the dump.
    const char* script = R"PY(
import base64, json, struct, sys
path, kind = sys.argv[1], sys.argv[2]
values = [0.5, -1.25, 3.0e-3, 1.0e6] * 40
if kind == "lines":
    text = base64.encodebytes(struct.pack("<%df" % len(values), *values)).decode()  # 76-character lines
    doc = {"tensors": {"psi": {"shape": [len(values)], "dtype": "float32", "data_base64": text}}, "other": 1}
elif kind == "six":
    doc = {"tensors": {"psi": {"data_base64": base64.b64encode(struct.pack("<f", 2.5) + b"\x01\x02").decode()}}}
elif kind == "three":
    doc = {"tensors": {"psi": {"data_base64": base64.b64encode(b"\x01\x02\x03").decode()}}}
elif kind == "list":
    doc = {"tensors": {"psi": [1, 2, 3]}}
elif kind == "one":
    doc = {"tensors": {"psi": {"data_base64": base64.b64encode(struct.pack("<f", 7.0)).decode()}}}
if kind == "garbage":
    open(path, "w").write("not json {")
else:
    json.dump(doc, open(path, "w"))
)PY";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", script, file.string(), kind});
    // A failed ASSERT returns from this helper alone; the calling test goes on.
    ASSERT_EQ(result.status, 0) << result.error;
}

// Other exceptions pass through, which is why the garbage file is checked with EXPECT_THROW.
std::string failureOf(const fs::path& folder) {
    try {
        PLDAParameters::readPsi(folder);
    } catch (const OfflineDiarizationError& error) {
        return error.description();
    }
    return "no failure";
}

TEST(PLDAParametersTest, PsiFromTheParameterFile) {
    testsupport::TemporaryFolder folder;
    writeWithPython(folder / "a/speaker-diarization/plda-parameters.json", "lines");
    const auto psi = PLDAParameters::readPsi(folder / "a");
    ASSERT_EQ(psi.size(), 160u);
    EXPECT_EQ(psi[0], 0.5);
    EXPECT_EQ(psi[1], -1.25);
    // 0.003 has no exact float, so the expected value takes the same detour through float before
    // widening.
    EXPECT_EQ(psi[2], double(3.0e-3f));
    EXPECT_EQ(psi[159], 1.0e6);

    // The top-level file comes first.
    writeWithPython(folder / "a/plda-parameters.json", "one");
    // The nested file with 160 values is still there, so a single 7 proves which one was read.
    EXPECT_EQ(PLDAParameters::readPsi(folder / "a"), std::vector<double>{7.0});
    writeWithPython(folder / "b/speaker-diarization-offline/plda-parameters.json", "six");
    // The two bytes after the first float are dropped without an error.
    EXPECT_EQ(PLDAParameters::readPsi(folder / "b"), std::vector<double>{2.5});

    writeWithPython(folder / "c/plda-parameters.json", "three");
    EXPECT_EQ(failureOf(folder / "c"), "Processing failed: PLDA psi tensor is empty");
    writeWithPython(folder / "d/plda-parameters.json", "list");
    EXPECT_EQ(failureOf(folder / "d"), "Processing failed: Failed to decode PLDA psi parameters");
    writeWithPython(folder / "e/plda-parameters.json", "garbage");
    EXPECT_THROW(PLDAParameters::readPsi(folder / "e"), platform::JsonError);
    fs::create_directories(folder / "f");
    EXPECT_EQ(failureOf(folder / "f"), "Processing failed: PLDA parameters file not found in " + (folder / "f").string());
}

}  // namespace
}  // namespace sonavel
