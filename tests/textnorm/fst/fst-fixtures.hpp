#pragma once
// Fixture grammars for the tests: OpenFst text form compiled by Debian's tools into the
// gzip member the loader reads.

#include "support/support.hpp"
#include "textnorm/fst/transducer.hpp"

#include <string>
#include <vector>

namespace textnorm::testing {

// The binary OpenFst file of a transducer in text form, input-label sorted.
std::string compiledFst(const testsupport::TemporaryFolder& folder, const std::string& text);
std::string gzipped(const std::string& bytes);
fst::Grammar grammarFromText(const testsupport::TemporaryFolder& folder, const std::string& text);

// Text form of a transducer that reads `from` and writes `to` (both byte strings), weight w.
std::string pathText(int& nextState, int start, int end, const std::string& from, const std::string& to, float weight);

}  // namespace textnorm::testing
