/*
 * Runs the normaliser bridge over a fake C library and checks the language code going in, the text
 * coming out and the release of the returned buffer. The installed functions are shared state, so
 * the test clears them before its first check and again after using the fakes.
 */
#include "sonavel/tts/shared/synthesis-text-normalizer.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

namespace bridge = SynthesisTextNormalizer;

int freed = 0;
std::string lastLanguage;

// A stand-in library: "12" becomes "twelve" in English, nothing for French.
char* fakeTnFst(const char* text, const char* language) {
    // Recorded before the early return, so a call that gives no result can still be observed.
    lastLanguage = language;
    if (std::string(language) == "fr") return nullptr;
    std::string out(text);
    if (const auto at = out.find("12"); at != std::string::npos) out.replace(at, 2, "twelve");
    // The buffer comes from malloc because fakeFree hands it to free.
    char* copy = static_cast<char*>(std::malloc(out.size() + 1));
    std::memcpy(copy, out.c_str(), out.size() + 1);
    return copy;
}

void fakeFree(char* text) {
    ++freed;
    std::free(text);
}

TEST(SynthesisTextNormalizer, CallsTheInstalledLibraryAndFreesItsResult) {
    bridge::install({});  // whatever a synthesiser's live effects installed before
    EXPECT_EQ(bridge::normalize("12 cats", bridge::Language::english), "12 cats");
    bridge::install({fakeTnFst, fakeFree});
    freed = 0;
    EXPECT_EQ(bridge::normalize("12 cats", bridge::Language::english), "twelve cats");
    EXPECT_EQ(freed, 1);
    // A null result makes normalize fall back to the input, while spokenForm below reports it as
    // nullopt.
    EXPECT_EQ(bridge::normalize("12 chats", bridge::Language::french), "12 chats");
    EXPECT_EQ(lastLanguage, "fr");
    EXPECT_EQ(bridge::spokenForm("12 chats", bridge::Language::french), std::nullopt);
    // The library takes C strings, so it sees only "12" and the text after the zero byte is lost.
    EXPECT_EQ(bridge::normalize(std::string("12\0 gone", 8), bridge::Language::mandarin), "twelve");
    EXPECT_EQ(lastLanguage, "zh");
    bridge::install({});
    EXPECT_EQ(bridge::normalize("12", bridge::Language::english), "12");

    for (const auto* code : {"en", "zh", "ja", "fr", "es", "de", "hi"}) {
        ASSERT_TRUE(bridge::languageFromRawValue(code)) << code;
        EXPECT_EQ(bridge::rawValue(*bridge::languageFromRawValue(code)), code);
    }
    EXPECT_EQ(bridge::languageFromRawValue("EN"), std::nullopt);
}

}  // namespace
}  // namespace sonavel
