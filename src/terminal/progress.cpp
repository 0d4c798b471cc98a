/*
 * Turns a snapshot of a run's counters into one line of text that fits a given width.
 * format_progress first lists the fields in display order, taking its time fields from
 * format_duration and remaining_seconds, then appends them until one no longer fits. Nothing is
 * kept between calls, so the same arguments give the same line.
 */
#include "terminal/progress.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace tavrin::terminal {

namespace {

constexpr const char* kBold = "\x1b[1m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kReset = "\x1b[0m";

// A field's text and the escape that colours it (none: plain).
struct Field {
  std::string text;
  const char* style = nullptr;
};

}  // namespace

std::string format_duration(double seconds) {
  // Rounds down, so 59.9 s shows as 0:59. The finite test comes first because lround has no usable
  // result for NaN or infinity.
  const long total = std::isfinite(seconds) && seconds > 0 ? std::lround(std::floor(seconds)) : 0;
  char text[32];
  if (total < 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  } else {
    // 3725 s gives 3725 / 3600 = 1, 3725 / 60 % 60 = 2 and 3725 % 60 = 5, shown as "1:02:05".
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  }
  return text;
}

std::optional<double> remaining_seconds(std::uint64_t finished, std::uint64_t total,
                                        double elapsed_seconds) {
  // The negated comparison also turns away a NaN, which "elapsed_seconds < 0" would let through;
  // the zero test keeps the division below defined.
  if (finished == 0 || !(elapsed_seconds >= 0)) return std::nullopt;
  // Must precede the subtraction, which is unsigned and would wrap to a huge count if finished
  // passed total.
  if (finished >= total) return 0.0;
  // With 312 of 960 done in 31 s, 31 / 312 * 648 is about 64.4 s, shown as "~1:04 left".
  return elapsed_seconds / static_cast<double>(finished) * static_cast<double>(total - finished);
}

std::string format_progress(const ProgressFigures& f, std::size_t width, bool colour) {
  std::vector<Field> fields;
  fields.push_back({f.phase.empty() ? "starting" : f.phase, kBold});
  if (f.in_point) {
    // A rate point's concurrency is its bound on requests in flight, not a count of them.
    const char* label = f.phase == "rate" ? "in flight <= " : "c=";
    fields.push_back({label + std::to_string(f.concurrency)});
    fields.push_back({std::to_string(f.finished) + "/" + std::to_string(f.total) + " requests"});
    fields.push_back({std::to_string(f.failed) + " failed", f.failed > 0 ? kRed : nullptr});
    const double rate =
        f.point_seconds > 0 ? static_cast<double>(f.output_tokens) / f.point_seconds : 0.0;
    fields.push_back({std::to_string(std::lround(rate)) + " tok/s"});
    fields.push_back({format_duration(f.point_seconds)});
    if (auto left = remaining_seconds(f.finished, f.total, f.point_seconds)) {
      std::string text(1, '~');
      text.append(format_duration(*left)).append(" left");
      fields.push_back({std::move(text)});
    }
  }
  fields.push_back({"run " + format_duration(f.run_seconds)});

  std::string line;
  std::size_t columns = 0;
  for (const Field& field : fields) {
    const std::size_t gap = columns == 0 ? 0 : 2;
    // The extra 1 keeps the line strictly narrower than width. It breaks rather than skips, so a
    // short later field cannot appear after a dropped one: at width 20, "ladder  c=64" takes 12
    // columns and the 16-character request count ends the line.
    if (columns + gap + field.text.size() + 1 > width) break;
    line.append(gap, ' ');
    // Only the gap and the text are counted; the escapes added below must stay out of this sum or
    // coloured lines would be cut earlier than plain ones.
    columns += gap + field.text.size();
    if (colour && field.style != nullptr) {
      line += field.style + field.text + kReset;
    } else {
      line += field.text;
    }
  }
  return line;
}

}  // namespace tavrin::terminal
