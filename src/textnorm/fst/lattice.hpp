#pragma once
// A text composed with a grammar, as OpenFst holds it: for the C++17 files that include
// OpenFst, transducer.cpp and the grammar search benchmark's OpenFst peer.

#include <fst/vector-fst.h>

#include "textnorm/fst/transducer.hpp"

namespace textnorm::fst::engine {

class Lattice {
public:
    ::fst::StdVectorFst fst;
};

}  // namespace textnorm::fst::engine
