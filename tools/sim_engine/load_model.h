// A continuously batching engine reduced to its timing: a global step loop in which every
// running sequence emits one token, with admission bounded by batch and KV capacity.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "config.h"

namespace tavrin::sim_engine {

// One request as the scheduler sees it.
class Sequence {
 public:
  virtual ~Sequence() = default;
  virtual std::uint32_t prompt_tokens() const = 0;
  // Prompt plus completion tokens the sequence may occupy; reserved in KV blocks on admission.
  virtual std::uint32_t reserved_tokens() const = 0;
  // False once the client is gone or the stream has ended for another reason.
  virtual bool alive() const = 0;
  // Emits this step's token. Returns false when the sequence leaves the batch.
  virtual bool advance() = 0;
};

class BatchModel {
 public:
  // `delay_factor` multiplies every step time (0: steps take no time).
  BatchModel(const ModelParams& params, double delay_factor);

  // Queues a sequence; it waits until a step admits it.
  void submit(std::shared_ptr<Sequence> seq);

  // Starts a step: drops dead waiting sequences, admits waiting ones in arrival order while
  // the batch and the KV cache have room (stopping at the first that does not fit), and
  // returns the step's duration: base + per-sequence cost x batch size + prefill of the
  // admitted prompts.
  std::chrono::nanoseconds begin_step();
  // Ends the step: every running sequence advances by one token; finished or dead sequences
  // leave the batch and free their blocks.
  void end_step();

  bool idle() const { return running_.empty() && waiting_.empty(); }
  std::size_t running() const { return running_.size(); }
  std::size_t waiting() const { return waiting_.size(); }
  std::uint64_t blocks_used() const { return blocks_used_; }
  std::uint64_t prompt_tokens_total() const { return prompt_tokens_total_; }

 private:
  struct Running {
    std::shared_ptr<Sequence> seq;
    std::uint64_t blocks;
  };
  std::uint64_t blocks_for(const Sequence& s) const;

  ModelParams params_;
  double factor_;
  std::deque<std::shared_ptr<Sequence>> waiting_;
  std::vector<Running> running_;
  std::uint64_t blocks_used_ = 0;
  std::uint64_t prompt_tokens_total_ = 0;
};

}  // namespace tavrin::sim_engine
