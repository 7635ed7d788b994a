/*
 * Pins the wording and the classification of the download errors, and the default download
 * settings. A table pairs payloads with the case and sentence expected of them, and one loop
 * builds an error from each payload and compares both. The settings are compared as a whole with
 * their literal values.
 */
#include "sonavel/shared/download/download-types.hpp"

#include <gtest/gtest.h>

#include "platform/errors/domain-error.hpp"

namespace sonavel {
namespace {

TEST(DownloadErrorTest, EveryCaseDescribesItselfInItsFixedSentence) {
    using E = DownloadError;
    struct Case {
        E::Payload payload;
        E::Case errorCase;
        std::string description;
    };
    // The payload carries its cause as an exception pointer. Domain "HTTP" with code 404 is what
    // ends the expected sentence in "(HTTP error 404.)".
    const auto http404 = std::make_exception_ptr(platform::DomainError("HTTP", 404));
    // The three stall rows fix how seconds are printed: the fraction is cut and not rounded, so
    // 120.9 reads 120s and 0.5 reads 0s. An empty list of missing models still leaves the colon
    // and the space at the end.
    const Case cases[] = {
        {E::RateLimited{429, "HTTP 429 while listing"}, E::Case::rateLimited,
         "Hugging Face rate limit encountered: HTTP 429 while listing"},
        {E::DownloadFailed{"Encoder.mlmodelc/weights/weight.bin", http404}, E::Case::downloadFailed,
         "Failed to download Encoder.mlmodelc/weights/weight.bin: The operation couldn't be completed. (HTTP error 404.)"},
        {E::ModelNotFound{"vocab.json"}, E::Case::modelNotFound, "Model file not found: vocab.json"},
        {E::HtmlErrorResponse{"Corvanta/vad", "<html><body>"}, E::Case::htmlErrorResponse,
         "HuggingFace returned HTML instead of JSON for Corvanta/vad (rate limit or server issue): <html><body>"},
        {E::InvalidArtifact{"config.json", "empty file"}, E::Case::invalidArtifact,
         "Downloaded artifact for config.json is invalid (empty file); refusing to cache it."},
        {E::Stalled{"P", 120}, E::Case::stalled,
         "Download of P stalled (no meaningful progress for 120s); cancelled for retry."},
        {E::Stalled{"P", 120.9}, E::Case::stalled,
         "Download of P stalled (no meaningful progress for 120s); cancelled for retry."},
        {E::Stalled{"P", 0.5}, E::Case::stalled,
         "Download of P stalled (no meaningful progress for 0s); cancelled for retry."},
        {E::NetworkDisabled{"fetchFile(assets/config.json)"}, E::Case::networkDisabled,
         "Sonavel offline mode: fetchFile(assets/config.json) blocked"},
        {E::ModelMissing{"bark-3.0", {}}, E::Case::modelMissing,
         "Sonavel offline mode: required models missing for bark-3.0: "},
        {E::ModelMissing{"bark-3.0", {"Preprocessor.mlmodelc", "Encoder.mlmodelc"}}, E::Case::modelMissing,
         "Sonavel offline mode: required models missing for bark-3.0: Preprocessor.mlmodelc, Encoder.mlmodelc"},
        {E::InvalidResponse{}, E::Case::invalidResponse, "Received an invalid response from Hugging Face."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        DownloadError error(c.payload);
        EXPECT_EQ(error.errorCase(), c.errorCase);
        EXPECT_EQ(error.description(), c.description);
        // A handler that prints only what() must show the same sentence.
        EXPECT_EQ(std::string(error.what()), c.description);
    }
}

TEST(DownloadConfigTest, DefaultsAreThoseOfEveryModelFamily) {
    // A field added to DownloadConfig with a default of its own would compare equal without being
    // named here, so name it to pin its value.
    EXPECT_EQ(DownloadConfig{}, (DownloadConfig{.timeout = 1800, .minStallBytes = 1048576, .stallWindow = 120,
                                                .maxConcurrentFiles = 4}));
}

}  // namespace
}  // namespace sonavel
