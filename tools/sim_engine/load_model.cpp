/*
 * Runs the batch as pairs of begin_step and end_step: the first admits waiting sequences and says
 * how long the step lasts, the second lets the batch emit and removes those that are done.
 * blocks_used_ ties them together, as each admitted entry keeps the block count it took and gives
 * back exactly that on leaving.
 */
#include "load_model.h"

#include <algorithm>

namespace tavrin::sim_engine {

BatchModel::BatchModel(const ModelParams& params, double delay_factor)
    : params_(params), factor_(delay_factor) {}

void BatchModel::submit(std::shared_ptr<Sequence> seq) { waiting_.push_back(std::move(seq)); }

// A sequence larger than the whole cache (possible only through a fault's token count) takes
// the whole cache rather than waiting forever.
std::uint64_t BatchModel::blocks_for(const Sequence& s) const {
  // Rounds up: 100 tokens in blocks of 16 take (100 + 15) / 16 = 7 blocks.
  std::uint64_t blocks = (std::uint64_t{s.reserved_tokens()} + params_.block_size - 1) / params_.block_size;
  return std::min<std::uint64_t>(blocks, params_.kv_blocks);
}

std::chrono::nanoseconds BatchModel::begin_step() {
  std::erase_if(waiting_, [](const auto& s) { return !s->alive(); });
  std::uint64_t prefill_tokens = 0;
  while (!waiting_.empty() && running_.size() < params_.batch_capacity) {
    const auto& next = waiting_.front();
    std::uint64_t blocks = blocks_for(*next);
    if (blocks_used_ + blocks > params_.kv_blocks) break;
    blocks_used_ += blocks;
    prefill_tokens += next->prompt_tokens();
    running_.push_back({next, blocks});
    waiting_.pop_front();
  }
  prompt_tokens_total_ += prefill_tokens;
  double ms = params_.base_step_ms + params_.per_seq_step_ms * static_cast<double>(running_.size()) +
              params_.prefill_ms_per_1k * static_cast<double>(prefill_tokens) / 1000.0;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ms * factor_ * 1e6));
}

void BatchModel::end_step() {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < running_.size(); ++i) {
    Running& r = running_[i];
    // The order matters: a dead sequence is not asked to advance.
    bool stays = r.seq->alive() && r.seq->advance();
    if (stays) {
      // Compacts in place, so survivors keep their admission order.
      if (kept != i) running_[kept] = std::move(r);
      ++kept;
    } else {
      blocks_used_ -= r.blocks;
    }
  }
  running_.resize(kept);
}

}  // namespace tavrin::sim_engine
