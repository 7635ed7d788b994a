#pragma once
// OpenFst, for the loader and the engine only: no header of ours outside src/textnorm/fst/*.cpp
// includes this.

#include <fst/fstlib.h>

#include <optional>
#include <string>

namespace textnorm::fst {

class Transducer {
public:
    ::fst::StdVectorFst fst;
};

namespace engine {

// The output of the best path of a trimmed, epsilon-free transducer with a start state: the
// search of apply, open to the benchmark that measures it against OpenFst's ShortestPath.
std::optional<std::string> bestPathOutput(const ::fst::StdVectorFst& fst);

}  // namespace engine

}  // namespace textnorm::fst
