#pragma once
// SentencePiece models for the PocketTTS tests, trained at test time by spm_train with identity
// normalisation and white space kept, as the packs' tokenizers are.

#include <filesystem>
#include <string>
#include <string_view>

namespace sonavel::testing {

// The bytes of a unigram model trained on the corpus (one sentence a line), written beside it
// in folder as <name>.model.
std::string trainedSentencePieceModel(const std::filesystem::path& folder, std::string_view name, std::string_view corpus,
                                      int vocabSize, bool byteFallback);

// A small English model trained on sentences of everyday words.
std::string englishSentencePieceModel(const std::filesystem::path& folder);

}  // namespace sonavel::testing
