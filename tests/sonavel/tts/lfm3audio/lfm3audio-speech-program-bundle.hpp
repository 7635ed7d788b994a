#pragma once
// The speech models of an LFM3-Audio bundle as ML Programs with random weights from fixed
// seeds, beside the recognition models of lfm3audio-program-bundle.hpp, and the same networks
// in numpy:
// - the depth decoder: "depth_in" projects the hidden row into 12 slots of 1024; "depth_pass"
//   mixes the 12 slots with one attention layer and scores each codebook's 2017 codes with
//   its own weights, the end-of-audio code a little above the rest;
// - the codec in three call sizes (f1, f4, f25): each frame's 48 latents become 6 rows, a
//   causal depthwise convolution over its cache and attention over 29 cached positions make
//   512-wide hidden rows; every cache crossing a call in fp16;
// - the depth tables and the codebook embedding, random, and the codec head (random
//   weights, a Hann window).
//
//   miltest::NamedWeights weights;
//   testing::writeLFM3AudioProgramBundle(folder, weights, head);
//   testing::writeLFM3AudioSpeechProgramBundle(folder, weights);
//   // numpy: lfm3AudioSpeechOracle(folder) defines depth_in(w, h), depth_pass(w, slots),
//   // draw(seed, frame), embed_codes(codes), slot_table(rows), codec(w, frames)

#include <filesystem>
#include <string>

#include "platform/ml/mil/support/mil-family-bundle.hpp"

namespace sonavel::testing {

void writeLFM3AudioSpeechProgramBundle(const std::filesystem::path& folder, miltest::NamedWeights& weights);

// numpy (after miltest::transformerOracle and lfm3AudioOracle), over the weights w and the
// bundle in folder:
//   depth_in(w, h) -> [12, 1024] fp16          h [2048]
//   depth_pass(w, slots) -> [24204] fp16       slots [12, 1024]
//   draw(seed, k) -> (order, noise)            frame k's codebook order and fp16 Gumbel noise
//   slot_rows(rows) / codebook_rows(rows)      rows of the two tables, fp16 values
//   codec(w, frames) -> samples                frames [n, 12] codes, the whole stream at once
std::string lfm3AudioSpeechOracle(const std::filesystem::path& folder);

}  // namespace sonavel::testing
