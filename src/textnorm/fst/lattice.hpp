#pragma once
// A text composed with a grammar, as OpenFst holds it: for the C++17 files that include
// OpenFst, transducer.cpp and the grammar search benchmark's OpenFst peer.

#include <fst/vector-fst.h>

#include <optional>
#include <string>

#include "textnorm/fst/transducer.hpp"

namespace textnorm::fst::engine {

class Lattice {
public:
    ::fst::StdVectorFst fst;
};

// What a path's output bytes say, as bestPath reads them: invalid UTF-8 becomes U+FFFD, and
// a path that writes nothing is no result.
std::optional<std::string> pathText(const std::string& bytes);

}  // namespace textnorm::fst::engine
