/*
 * Sizes the cache and FIFO arrays of a stream from the configuration, widening to size_t first so
 * that no product is computed in int.
 */
#include "sonavel/diarizer/nemotron3/nemotron3-records.hpp"

namespace sonavel {

Nemotron3StreamingState::Nemotron3StreamingState(const Nemotron3Config& config)
    : spkcache(std::size_t(config.spkcacheLen) * config.preEncoderDims, 0.0f),
      spkcachePreds(std::size_t(config.spkcacheLen) * config.numSpeakers, 0.0f),
      fifo(std::size_t(config.fifoLen) * config.preEncoderDims, 0.0f),
      fifoPreds(std::size_t(config.fifoLen) * config.numSpeakers, 0.0f) {}

}  // namespace sonavel
