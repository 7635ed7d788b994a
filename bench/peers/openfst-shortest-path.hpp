#pragma once
// OpenFst's ShortestPath over our lattices, the grammar search benchmark's peer: a file of
// its own, since OpenFst's headers compile only as C++17.

#include <optional>
#include <string>

#include "textnorm/fst/transducer.hpp"

namespace benchpeer {

// The output of the path OpenFst finds, read by the same decoding as bestPath reads ours.
std::optional<std::string> openFstShortestPath(const textnorm::fst::engine::Lattice& lattice);

}  // namespace benchpeer
