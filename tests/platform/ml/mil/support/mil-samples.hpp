#pragma once
// Programs that cover every construct of the program text in both dialects, and
// descriptions that cover every form of coremldata.bin: the round-trip tables of their
// readers and the seeds of their fuzz target.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/mil/bundle-description.hpp"

namespace miltest {

// By a short name of what each shows.
const std::map<std::string, std::string>& samplePrograms();

// Fixed and flexible shapes, optional inputs with defaults, states with the maker's
// metadata, and two functions with a default; by what each shows.
std::vector<std::pair<const char*, platform::mil::BundleDescription>> sampleDescriptions();

platform::FeatureDescription array(platform::MultiArrayConstraint constraint, bool optional = false);

}  // namespace miltest
