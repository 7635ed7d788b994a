#pragma once
// The classification grammar of a language: raw text in, tagged tokens out. Each run of
// text between white space is one token, read whole by one class or passed on as a `name`,
// with opening and closing punctuation split off as tokens of their own. In Japanese and
// Mandarin a number also ends where other characters touch it.

#include "text-fst.hpp"

#include <string>

namespace grammars {

TextFst classifier(const std::string& language);

}  // namespace grammars
