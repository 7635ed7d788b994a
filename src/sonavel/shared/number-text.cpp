#include "sonavel/shared/number-text.hpp"

#include <fmt/format.h>

namespace sonavel {

std::string doubleText(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

}  // namespace sonavel
