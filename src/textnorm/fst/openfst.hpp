#pragma once
// OpenFst, for the loader and the engine only: no header of ours outside src/textnorm/fst/*.cpp
// includes this.

#include <fst/fstlib.h>

namespace textnorm::fst {

class Transducer {
public:
    ::fst::StdVectorFst fst;
};

}  // namespace textnorm::fst
