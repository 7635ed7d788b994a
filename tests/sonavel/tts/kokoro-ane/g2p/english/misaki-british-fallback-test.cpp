/*
 * Checks that American phoneme strings come out in British form, and that strings without a
 * British counterpart stay unchanged.
 */
#include "sonavel/tts/kokoro-ane/g2p/english/misaki-british-fallback.hpp"

#include <gtest/gtest.h>

namespace sonavel {
namespace {

TEST(MisakiBritishFallback, RewritesAmericanPhonemes) {
    // For example, "bˈʌɾəɹ" gives "bˈʌtə": the ɾ becomes t and the final ɹ is lost after ə.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"ɹ", "ɹ"},         {"aɹˈ", "aɹˈ"},     {"ɑɹˈ", "ɑːˈ"},     {"kɑɹ", "kɑː"},
        {"ɹˈɛd", "ɹˈɛd"}, {"hɪɹ", "hɪə"},     {"ɜɹ", "ɜː"},       {"əɹ", "ə"},        {"hˈɑt", "hˈɒt"},
        {"kæt", "kat"},   {"ɡˈO", "ɡˈQ"},     {"bˈʌɾəɹ", "bˈʌtə"}, {"ᵻɹd", "ɪəd"},     {"ʔT", "tt"},
        {"fɔɹ", "fɔː"},   {"ʊɹ", "ʊə"},       {"kɑ", "kɒ"},
    };
    for (const auto& [american, british] : cases) {
        SCOPED_TRACE(american);
        EXPECT_EQ(MisakiBritishFallback::fromAmerican(american), british);
    }
}

}  // namespace
}  // namespace sonavel
