// The batch model's arithmetic and admission rules, without a network.
#include <gtest/gtest.h>

#include "load_model.h"

namespace tavrin::sim_engine {
namespace {

// Drives BatchModel step by step with scripted sequences and compares step times, queue counts and
// emitted tokens with values worked out by hand. FakeSequence plays the request: it counts how
// often it is advanced and lets a test end its life through living. The tests submit sequences,
// then call begin_step, which admits and times the batch, and end_step, which advances it.
struct FakeSequence : Sequence {
  FakeSequence(std::uint32_t prompt, std::uint32_t reserved, std::uint32_t tokens)
      : prompt(prompt), reserved(reserved), left(tokens) {}
  std::uint32_t prompt_tokens() const override { return prompt; }
  std::uint32_t reserved_tokens() const override { return reserved; }
  bool alive() const override { return living; }
  bool advance() override {
    ++emitted;
    // The counter is unsigned, so tokens must start at 1 or more: 2 gives true, then false, while
    // 0 would wrap to a huge count.
    return --left > 0;
  }
  std::uint32_t prompt, reserved, left;
  std::uint32_t emitted = 0;
  bool living = true;
};

ModelParams params(std::uint32_t capacity, std::uint32_t blocks) {
  ModelParams p;
  p.batch_capacity = capacity;
  p.base_step_ms = 2;
  p.per_seq_step_ms = 0.5;
  p.prefill_ms_per_1k = 10;
  p.block_size = 16;
  p.kv_blocks = blocks;
  return p;
}

double ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

TEST(BatchModel, StepTimeIsBasePlusBatchPlusPrefillTimesScale) {
  BatchModel model(params(8, 1000), 3.0);
  model.submit(std::make_shared<FakeSequence>(1000, 1100, 5));
  model.submit(std::make_shared<FakeSequence>(500, 600, 5));
  // Prefill covers both prompts, 1500 tokens or 15 ms, so the step takes (2 + 1 + 15) * 3 = 54 ms.
  EXPECT_DOUBLE_EQ(ms(model.begin_step()), (2 + 0.5 * 2 + 10 * 1.5) * 3);  // both admitted
  model.end_step();
  // The prompts were charged in the step that admitted them, which leaves (2 + 1) * 3 = 9 ms.
  EXPECT_DOUBLE_EQ(ms(model.begin_step()), (2 + 0.5 * 2) * 3);             // decode only
  BatchModel instant(params(8, 1000), 0.0);
  instant.submit(std::make_shared<FakeSequence>(1000, 1100, 5));
  EXPECT_EQ(instant.begin_step().count(), 0);
}

TEST(BatchModel, EveryRunningSequenceEmitsOneTokenPerStepUntilDone) {
  BatchModel model(params(8, 1000), 1.0);
  auto a = std::make_shared<FakeSequence>(10, 20, 2);
  auto b = std::make_shared<FakeSequence>(10, 20, 4);
  model.submit(a);
  model.submit(b);
  for (int step = 0; step < 4; ++step) {
    model.begin_step();
    model.end_step();
  }
  EXPECT_EQ(a->emitted, 2u);
  EXPECT_EQ(b->emitted, 4u);
  EXPECT_TRUE(model.idle());
  EXPECT_EQ(model.blocks_used(), 0u);
}

TEST(BatchModel, BatchCapacityAndKvBlocksBoundAdmissionInArrivalOrder) {
  struct Case {
    const char* name;
    std::uint32_t capacity, blocks;
    std::vector<std::uint32_t> reserved;  // tokens per sequence, in arrival order
    std::size_t running, waiting;
  };
  // With 16-token blocks, 17 tokens take 2 blocks, so two such sequences fill 4. A reservation of
  // 64 needs 4 blocks when 3 are free, and the 1-block sequence behind it may not overtake. 1000
  // tokens need 63 blocks, yet an empty batch takes them, or they would wait for ever.
  const std::vector<Case> cases = {
      {"batch full", 2, 1000, {16, 16, 16}, 2, 1},
      {"kv full", 8, 4, {32, 32, 16}, 2, 1},             // 2 + 2 blocks, then no room
      {"partial block rounds up", 8, 4, {17, 17, 1}, 2, 1},
      {"first in line blocks later ones", 8, 4, {16, 64, 16}, 1, 2},
      {"larger than the cache runs alone", 8, 4, {1000, 16}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchModel model(params(c.capacity, c.blocks), 1.0);
    for (auto r : c.reserved) model.submit(std::make_shared<FakeSequence>(1, r, 10));
    model.begin_step();
    EXPECT_EQ(model.running(), c.running);
    EXPECT_EQ(model.waiting(), c.waiting);
  }
}

TEST(BatchModel, FinishedAndAbandonedSequencesFreeTheirPlace) {
  BatchModel model(params(1, 1000), 1.0);
  auto first = std::make_shared<FakeSequence>(10, 20, 100);
  auto gone = std::make_shared<FakeSequence>(10, 20, 100);
  auto next = std::make_shared<FakeSequence>(10, 20, 100);
  model.submit(first);
  model.submit(gone);
  model.submit(next);
  model.begin_step();
  model.end_step();
  gone->living = false;   // its client left while it waited
  first->living = false;  // and this one's client left mid-stream
  model.begin_step();     // first still counted in this step, dropped at its end
  model.end_step();
  // Capacity is 1, so next can run only once first has left; gone is passed over without being
  // advanced.
  model.begin_step();
  EXPECT_EQ(model.running(), 1u);
  EXPECT_EQ(model.waiting(), 0u);
  model.end_step();
  EXPECT_EQ(next->emitted, 1u);
  EXPECT_EQ(gone->emitted, 0u);
}

}  // namespace
}  // namespace tavrin::sim_engine
