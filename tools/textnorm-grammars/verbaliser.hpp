#pragma once
// The verbalisation grammar of a language: reads one token block as the driver serialises
// it and writes its spoken words. A `name` passes through as written; times and dates are
// said in the language's order and words; in the other class blocks each field is read in
// turn, number fields by the language's number readers and word fields (negative, units,
// currency, words) passed through, each followed by the language's word separator.

#include "text-fst.hpp"

#include <string>

namespace grammars {

TextFst verbaliser(const std::string& language);

// Writes what it reads (the post-processing grammars of en and hi).
TextFst identity();

}  // namespace grammars
