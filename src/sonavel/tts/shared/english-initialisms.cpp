/*
 * Keeps the set in a function-local static, so it is built on the first call and shared by
 * reference afterwards.
 */
#include "sonavel/tts/shared/english-initialisms.hpp"

namespace sonavel::EnglishInitialisms {

const std::set<std::string, std::less<>>& letterNameOverrides() {
    static const std::set<std::string, std::less<>> words = {"AI", "US"};
    return words;
}

}  // namespace sonavel::EnglishInitialisms
