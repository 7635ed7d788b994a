#pragma once
// The UI conformance cases (`quillbay --emit-ui-conformance conformance/ui [--check]`): the
// library timeline's rows, sections and search, the library's date words, the panel's
// motion and the springs and curves under it, each case an input with what this
// application's own logic gives for it, written as one cases.json per module with a
// SHA-256 manifest, or checked against the tree on disk. Computed numbers are decimal text.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json-value.hpp"

namespace quillbay::harness::UIConformance {

// One module's cases, in the order its builder added them.
struct Set {
    std::string name;
    platform::JsonValue::Array cases;
    // Appends {"name", "input", "expected"}; a repeated name is a defect of the builder.
    void add(std::string caseName, platform::JsonValue input, platform::JsonValue expected);
};

// The one way a double becomes text in the cases: "nan", "inf", "-inf"; else the shortest
// digits that read back, positional with a fraction digit ("0.0", "-5.0"), exponent form
// ("1e-05") below 0.0001.
std::string decimalText(double value);

Set motion();
Set spring();
Set libraryRows();
Set librarySections();
Set librarySearch();
Set libraryWords();

// Relative path ("App.Motion/cases.json", "MANIFEST.sha256") to bytes.
using Tree = std::map<std::string, std::string>;
// The six case files and the manifest.
Tree render();
// Every file below the folder but .DS_Store ones; empty when the folder cannot be walked.
Tree readTree(const std::filesystem::path& folder);

// The mode: takes the process arguments, returns 0, 1 or 2.
int run(const std::vector<std::string>& arguments);

}  // namespace quillbay::harness::UIConformance
