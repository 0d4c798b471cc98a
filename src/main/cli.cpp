#include "main/cli.h"

#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "suite/v2/suite.h"

namespace tavrin {

namespace {

constexpr std::string_view kUsage =
    "usage: tavrin-bench --job job.json [--corpus-dir DIR] [--output-dir DIR] "
    "[--vision-compatibility-probe "
    "--engine-evidence IMAGE@sha256:DIGEST]\n"
    "other: --versions | --version/-V | --constants\n";

constexpr std::string_view kReportUsage =
    "usage: tavrin-bench report RUN.jsonl [RUN.jsonl ...] [--out FILE.html] [--csv FILE.csv]\n"
    "(at least one of --out and --csv)\n";

constexpr std::size_t kDigestHexLength = 64;
constexpr std::string_view kBarePrefix = "sha256:";
constexpr std::string_view kImageSeparator = "@sha256:";

// Encodings of the code points with the Unicode White_Space property beyond ASCII.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// True when the UTF-8 text is empty once Unicode white space is trimmed from both ends.
bool blank(std::string_view text) {
  while (!text.empty()) {
    const char c = text.front();
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      text.remove_prefix(1);
      continue;
    }
    bool skipped = false;
    for (std::string_view space : kWideSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        skipped = true;
        break;
      }
    }
    if (!skipped) return false;
  }
  return true;
}

bool hex_digest(std::string_view digest) {
  if (digest.size() != kDigestHexLength) return false;
  for (char c : digest) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool valid_utf8(std::string_view text) {
  return simdjson::validate_utf8(text.data(), text.size());
}

std::optional<InfoOption> info_option(std::string_view arg) {
  if (arg == "--versions") return InfoOption::Versions;
  if (arg == "--version" || arg == "-V") return InfoOption::Version;
  if (arg == "--constants") return InfoOption::Constants;
  if (arg == "--help" || arg == "-h") return InfoOption::Help;
  return std::nullopt;
}

// The message when a value option is last.
std::optional<std::string_view> value_option(std::string_view arg) {
  if (arg == "--job") return "--job needs a path";
  if (arg == "--corpus-dir") return "--corpus-dir needs a path";
  if (arg == "--output-dir") return "--output-dir needs a path";
  if (arg == "--engine-evidence") {
    return "--engine-evidence needs an immutable engine artifact identity";
  }
  return std::nullopt;
}

BenchError not_utf8(std::size_t position) {
  return BenchError::usage("argument " + std::to_string(position) + " is not valid UTF-8");
}

void set_value(Args& args, std::string_view option, std::string_view value) {
  if (option == "--job") {
    args.job = std::string(value);
  } else if (option == "--corpus-dir") {
    args.corpus_dir = std::string(value);
  } else if (option == "--output-dir") {
    args.output_dir = std::string(value);
  } else {
    args.engine_evidence = std::string(value);
  }
}

}  // namespace

Expected<std::variant<Args, InfoOption>> parse_command_line(
    std::span<const std::string_view> args) {
  Args parsed;
  bool have_job = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!valid_utf8(arg)) return not_utf8(i + 1);
    if (auto info = info_option(arg)) return std::variant<Args, InfoOption>(*info);
    if (arg == "--vision-compatibility-probe") {
      parsed.vision_compatibility_probe = true;
    } else if (auto missing_value = value_option(arg)) {
      if (i + 1 == args.size()) return BenchError::usage(std::string(*missing_value));
      ++i;
      if (!valid_utf8(args[i])) return not_utf8(i + 1);
      set_value(parsed, arg, args[i]);
      have_job = have_job || arg == "--job";
    } else {
      return BenchError::usage("unknown argument '" + std::string(arg) + "'");
    }
  }
  if (!have_job) return BenchError::usage("--job is required");
  return std::variant<Args, InfoOption>(std::move(parsed));
}

std::string info_text(InfoOption option) {
  switch (option) {
    case InfoOption::Versions:
      return version_line() + "\n";
    case InfoOption::Version:
      return "tavrin-bench " TAVRIN_VERSION "\n";
    case InfoOption::Constants:
      return suite::v2::constants_json() + "\n";
    case InfoOption::Help:
      return std::string(kUsage);
  }
  return {};
}

Expected<Args> parse_args(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_command_line(args);
  if (!parsed) return parsed.take_error();
  if (auto* info = std::get_if<InfoOption>(&*parsed)) {
    std::FILE* out = *info == InfoOption::Help ? stderr : stdout;
    const std::string text = info_text(*info);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    std::exit(0);
  }
  return std::get<Args>(std::move(*parsed));
}

bool is_report_command(std::span<const std::string_view> args) {
  return !args.empty() && args[0] == "report";
}

Expected<std::optional<ReportArgs>> parse_report_command(std::span<const std::string_view> args) {
  ReportArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Positions count from the program name's first argument, "report".
    if (!valid_utf8(arg)) return not_utf8(i + 2);
    if (arg == "--help" || arg == "-h") return std::optional<ReportArgs>();
    if (arg == "--out" || arg == "--csv") {
      if (i + 1 == args.size()) return BenchError::usage(std::string(arg) + " needs a path");
      ++i;
      if (!valid_utf8(args[i])) return not_utf8(i + 2);
      (arg == "--out" ? parsed.out : parsed.csv) = std::string(args[i]);
    } else if (arg.empty() || arg.starts_with('-')) {
      return BenchError::usage("unknown argument '" + std::string(arg) + "'");
    } else {
      parsed.runs.emplace_back(arg);
    }
  }
  if (parsed.runs.empty()) return BenchError::usage("report needs at least one run file");
  if (!parsed.out && !parsed.csv) {
    return BenchError::usage("report needs --out FILE.html or --csv FILE.csv");
  }
  return std::optional<ReportArgs>(std::move(parsed));
}

std::string_view report_usage() {
  return kReportUsage;
}

std::string version_line() {
  return std::string(suite::v2::kSuite);
}

bool exact_engine_evidence(std::string_view text) {
  const auto at = text.rfind(kImageSeparator);
  if (at != std::string_view::npos) {
    return !blank(text.substr(0, at)) && hex_digest(text.substr(at + kImageSeparator.size()));
  }
  return text.starts_with(kBarePrefix) && hex_digest(text.substr(kBarePrefix.size()));
}

}  // namespace tavrin
