// Prints the cost of corpus loading (read, parse, expand, sample, hash) for 1000-prompt files
// of several prompt sizes, and of one vision image URL (draw, PNG, Base64).
//
// usage: bench_corpus [iterations]   (default 20)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corpus/corpus.h"
#include "corpus/image.h"

namespace {

namespace fs = std::filesystem;
using tavrin::corpus::Corpus;
using tavrin::suite::v2::LoadProfile;
using tavrin::suite::v2::Objective;
using Clock = std::chrono::steady_clock;

// Takes whole seconds and the remaining nanoseconds apart, then joins them as milliseconds: 1.5 s
// gives s = 1 and ns = 500,000,000, so (0.5 + 1) * 1000 = 1500.
double ms_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return (static_cast<double>(ns.count()) / 1e9 + static_cast<double>(s.count())) * 1000.0;
}

struct Figures {
  double min_ms, median_ms;
};

// Times each call on its own and sorts the times, so the smallest is at the front. iterations must
// be at least 1, because front() needs an element. With an even count the median is the upper of
// the two middle values: for 20 runs, ms[10], the 11th smallest.
template <class F>
Figures time_runs(int iterations, F&& run) {
  std::vector<double> ms;
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    run();
    ms.push_back(ms_since(start));
  }
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

// 1000 distinct prompts of about `chars` characters each, with escapes and non-ASCII text.
void write_corpus(const fs::path& file, std::size_t chars, bool vision) {
  std::ofstream out(file, std::ios::binary);
  // In the file a backslash precedes each quote inside the text, which keeps the hand-built JSON
  // line valid.
  const std::string words = "the quarterly report \\\"noted\\\" caf\u00e9 delays in M\u00fcnster; ";
  for (int i = 0; i < 1000; ++i) {
    // The index makes each prompt distinct. Whole phrases are then added until size(), which
    // counts bytes, reaches chars, so a prompt can run over by less than one phrase.
    std::string prompt = "prompt " + std::to_string(i) + ": ";
    while (prompt.size() < chars) prompt += words;
    out << "{\"prompt\":\"" << prompt << "\"";
    if (vision) out << ",\"images\":[{\"count\":1,\"width\":336,\"height\":336}]";
    out << "}\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // mkdtemp writes the chosen name over the six X characters, so the template must be a writable
  // string that ends in them.
  std::string templ = (fs::temp_directory_path() / "bench-corpus-XXXXXX").string();
  const fs::path dir = ::mkdtemp(templ.data());

  std::printf("corpus load, 1000 prompts (read + parse + expand + hash), %d runs\n", iterations);
  struct Case {
    const char* label;
    LoadProfile profile;
    std::size_t chars;
    std::optional<Objective> objective;
  };
  const Case cases[] = {
      {"balanced      ~1 KB/prompt          ", LoadProfile::Balanced, 1024, Objective::Interactive},
      {"balanced      ~1 KB/prompt, sampled ", LoadProfile::Balanced, 1024, Objective::Serving},
      {"vision        ~1 KB/prompt          ", LoadProfile::Vision, 1024, Objective::Interactive},
      {"prefill_heavy ~8 KB/prompt          ", LoadProfile::PrefillHeavy, 8192,
       Objective::Interactive},
      {"context_max   ~32 KB/prompt         ", LoadProfile::ContextMax, 32768,
       Objective::Interactive},
  };
  for (const Case& c : cases) {
    // load() is given only the directory and the profile, so the file is named after the profile.
    // The two balanced cases therefore share a file, which the second rewrites.
    const fs::path file =
        dir / (std::string(tavrin::suite::v2::profile_name(c.profile)) + ".jsonl");
    write_corpus(file, c.chars, c.profile == LoadProfile::Vision);
    const auto size_mb = static_cast<double>(fs::file_size(file)) / (1 << 20);
    bool ok = true;
    // Once a load fails, ok short-circuits the remaining calls; their times then hold no loading,
    // and the printed line is marked.
    const Figures f = time_runs(iterations, [&] {
      ok = ok && tavrin::corpus::load(c.profile, c.objective, dir.string()).ok();
    });
    std::printf("  %s %7.2f MB file   min %8.2f ms   median %8.2f ms%s\n", c.label, size_mb,
                f.min_ms, f.median_ms, ok ? "" : "   (load failed)");
  }

  Corpus vision;
  vision.image_spec = tavrin::suite::v2::ImageSpec{1, 336, 336};
  const int images = iterations * 10;
  std::size_t url_bytes = 0;
  const Figures f =
      time_runs(images, [&] { url_bytes = vision.next_image_urls()->front().size(); });
  // Drawn once outside the timing, just to print its size next to the URL's. Base64 writes 4
  // characters for 3 bytes, so the URL should be about a third longer.
  const auto png = tavrin::corpus::synthetic_gradient_png(336, 336, tavrin::corpus::image_seed(0));
  std::printf("vision image URL, 336 x 336 (draw + PNG + Base64), %d images\n", images);
  std::printf("  min %.3f ms   median %.3f ms   PNG %zu bytes   URL %zu bytes\n", f.min_ms,
              f.median_ms, png->size(), url_bytes);

  fs::remove_all(dir);
  return 0;
}
