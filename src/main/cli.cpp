/*
 * Turns the program's arguments into an Args, a ReportArgs, an information request or a usage
 * error. Words are read left to right: each is checked as UTF-8, split at '=' when it has the
 * `--name=value` form, then matched against the known options, and a value goes through set_value
 * whichever form carried it. Parsing stops at the first error or information option, so the order
 * of words can decide the result. The `report` command has a parser of its own that shares the
 * splitting and the UTF-8 check. Apart from parse_args, which prints information and ends the
 * process, the functions only return values.
 */
#include "main/cli.h"

#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "suite/v2/suite.h"

namespace tavrin {

namespace {

// The text --help prints. Adjacent literals join into one string, so each line needs its own \n.
// Options are matched elsewhere by separate comparisons, so a change to one must be made here by
// hand.
constexpr std::string_view kUsage =
    "usage: tavrin-bench [run] [--job FILE|-] [JOB FLAGS] [--output-dir DIR] [--corpus-dir DIR]\n"
    "                    [--print-job]\n"
    "       tavrin-bench --job FILE --vision-compatibility-probe --engine-evidence IMAGE@sha256:DIGEST\n"
    "       tavrin-bench report RUN.jsonl [RUN.jsonl ...] [--out FILE.html] [--csv FILE.csv]\n"
    "       tavrin-bench merge OUT DIR [DIR ...]\n"
    "       tavrin-bench --versions | --version | --constants | --help\n"
    "\n"
    "Every option that takes a value takes it as the next argument or after '=' (--url=URL).\n"
    "\n"
    "Job flags (each sets the job key in brackets; with --job they win over the file):\n"
    "  --url URL               engine base URL, http:// or https:// [baseUrl]; a trailing /v1\n"
    "                          is taken as the API root\n"
    "  --model NAME            model name sent with every request [model]\n"
    "  --profile P             balanced | prefill_heavy | decode_heavy | context_max | vision\n"
    "                          [profile]; default balanced when the job has a workload\n"
    "  --objective O           interactive | single_shot | serving | throughput | efficiency |\n"
    "                          rate [objective]; default: the two forced points 1 and maxParallel\n"
    "  --rate R[,R...]|sweep   requests per second of each rate point, or a sweep for the\n"
    "                          highest rate meeting the SLO [arrival.rates]; sets objective rate\n"
    "  --concurrency C[,C...]  closed-loop points to measure, only those, no search\n"
    "                          [concurrencies]; default: the objective's ladder\n"
    "  --requests N            requests per point [requestsPerPoint, or arrival.requests under\n"
    "                          rate]; default: enough for about the point's target duration\n"
    "  --max-parallel N        highest concurrency of the ladder [maxParallel]; default 4\n"
    "  --max-in-flight N       cap on requests in flight at a rate [arrival.maxInFlight];\n"
    "                          default no cap below the schedule (a safety limit of 10000,\n"
    "                          or the open-file limit less 64 when lower)\n"
    "  --input-tokens N        synthetic prompts of N tokens (with --output-tokens)\n"
    "  --output-tokens N       ... each asking for N tokens [workload.synthetic]\n"
    "  --seed N                seed of the synthetic prompts' words and lengths\n"
    "                          [workload.synthetic.seed]; default 20260711 (the suite's)\n"
    "  --workload FILE         your own prompts [workload.file]\n"
    "  --format F              jsonl | sharegpt | trace | mooncake [workload.format];\n"
    "                          default jsonl\n"
    "  --api A                 completions | chat | responses | messages [workload.api];\n"
    "                          default completions for prompts, chat for messages\n"
    "  --print-job             print the job these make (a job file to keep, its file paths\n"
    "                          made absolute, --corpus-dir as corpusDir) and stop\n"
    "\n"
    "Other job keys (job file only): gpuIds, corpusDir, pruning, arrival.process (poisson |\n"
    "gamma | constant; default poisson), arrival.burstiness (default 1), requestFields,\n"
    "requestHeaders, suite, lockedClockMhz, cpuPhysicalCores, pcie*, metricsIntervalMs (the\n"
    "engine's /metrics read every N ms during the points; default 500, 0 off), metricsUrls\n"
    "(the endpoints read, one per replica; default baseUrl's /metrics), metricsCredentials\n"
    "(same-origin: the key and requestHeaders go only to metrics URLs of baseUrl's scheme,\n"
    "host and port; include: to every metrics URL; default same-origin). Unknown keys are\n"
    "ignored and named on standard error. README.md and docs/ describe every key and figure.\n"
    "\n"
    "Many clients, one rate load (job file only): \"shard\": {\"index\": I (or \"indexEnv\":\n"
    "\"JOB_COMPLETION_INDEX\"), \"count\": N, \"startAt\": \"2026-05-01T12:00:00Z\"}. Every client\n"
    "draws the same schedule from startAt and sends the requests whose index is I modulo N,\n"
    "with maxInFlight split among them (rounded up); a later point starts 5 s after the end of\n"
    "the schedule before it. Objective rate with explicit rates or a trace only; a startAt more\n"
    "than 1 s past is refused. `merge OUT DIR...` combines the clients' --output-dir folders\n"
    "into one run folder OUT, every figure computed from all their requests.\n"
    "\n"
    "Output: JSON lines on standard output. `run` with a terminal for standard output keeps\n"
    "them in the run folder instead (--output-dir DIR, else a new runs/<UTC date-time>/, named\n"
    "on standard error) and shows the summary; a pipe or a file, and the form without `run`,\n"
    "get every line.\n"
    "\n"
    "Environment: OPENAI_API_KEY is sent as a bearer token (on the Messages API as x-api-key\n"
    "too, with anthropic-version: 2023-06-01); BENCH_CORPUS_DIR names a corpus.\n"
    "\n"
    "Examples:\n"
    "  tavrin-bench run --url http://127.0.0.1:8000 --model M --rate 5 --input-tokens 256 \\\n"
    "      --output-tokens 128 --output-dir runs/rate5\n"
    "  tavrin-bench run --url http://127.0.0.1:8000/v1 --model M --workload prompts.jsonl \\\n"
    "      --concurrency 1,4,16 --requests 100 --output-dir runs/mine\n"
    "  tavrin-bench run --job job.json --objective serving --print-job > serving.json\n";

constexpr std::string_view kReportUsage =
    "usage: tavrin-bench report RUN.jsonl [RUN.jsonl ...] [--out FILE.html] [--csv FILE.csv]\n"
    "(at least one of --out and --csv)\n";

// A SHA-256 digest is 32 bytes, written as two hexadecimal digits each.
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
  // Trimming from the front is enough: text made of white space alone is used up, and the first
  // other character settles the answer. Empty text counts as blank.
  while (!text.empty()) {
    const char c = text.front();
    // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
    // return.
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      text.remove_prefix(1);
      continue;
    }
    bool skipped = false;
    // Whole encodings are compared and removed, so a lead byte shared with another character, such
    // as the \xC2 of a pound sign, is not taken for a space.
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

// Checks length and alphabet only, with digits in either case accepted.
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

// These options take no value and replace the run. They are compared with the whole name, so `-V`
// and `-v` differ, and the latter is not recognised.
std::optional<InfoOption> info_option(std::string_view arg) {
  if (arg == "--versions") return InfoOption::Versions;
  if (arg == "--version" || arg == "-V") return InfoOption::Version;
  if (arg == "--constants") return InfoOption::Constants;
  if (arg == "--help" || arg == "-h") return InfoOption::Help;
  return std::nullopt;
}

// The message when a value option is last.
std::optional<std::string_view> value_option(std::string_view arg) {
  // A result also tells the parser that the option takes a value, so a new value option must be
  // listed here as well as in set_value. This wording for job flags is not what the user sees:
  // parse_command_line puts the flag's own name in its place.
  if (is_job_flag(arg)) return "a job flag needs a value";
  if (arg == "--job") return "--job needs a path";
  if (arg == "--corpus-dir") return "--corpus-dir needs a path";
  if (arg == "--output-dir") return "--output-dir needs a path";
  if (arg == "--engine-evidence") {
    return "--engine-evidence needs an immutable engine artifact identity";
  }
  return std::nullopt;
}

// An option word: "--name=value" is the option "--name" with its value; any other word is
// itself, with no value.
struct OptionWord {
  std::string_view name;
  std::optional<std::string_view> value;
};

OptionWord split_option(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (!word.starts_with("--") || eq == std::string_view::npos) return {word, std::nullopt};
  return {word.substr(0, eq), word.substr(eq + 1)};
}

// The message gives the position and leaves out the word, whose bytes could not be printed as
// valid text.
BenchError not_utf8(std::size_t position) {
  return BenchError::usage("argument " + std::to_string(position) + " is not valid UTF-8");
}

// Callers must first have checked the name with value_option, because the last branch takes
// whatever is left as --engine-evidence. A repeated path or evidence option replaces the earlier
// value. Job flags can fail on their value, and that error is handed back.
Status set_value(Args& args, std::string_view option, std::string_view value) {
  if (is_job_flag(option)) return set_job_flag(args.flags, option, value);
  if (option == "--job") {
    args.job = std::string(value);
  } else if (option == "--corpus-dir") {
    args.corpus_dir = std::string(value);
  } else if (option == "--output-dir") {
    args.output_dir = std::string(value);
  } else {
    args.engine_evidence = std::string(value);
  }
  return ok_status();
}

}  // namespace

// Expects the arguments without the program name. An information option returns at once and leaves
// later words unread, while an error met earlier wins: `--help --bogus` gives the help, `--bogus
// --help` gives a usage error.
Expected<std::variant<Args, InfoOption>> parse_command_line(
    std::span<const std::string_view> args) {
  Args parsed;
  bool have_job = false;
  // "run" names the one command that measures; without it the same arguments do the same.
  const std::size_t first = !args.empty() && args[0] == "run" ? 1 : 0;
  for (std::size_t i = first; i < args.size(); ++i) {
    // Positions in messages start at 1 and count a leading `run`. The check comes before any use
    // of the word, so the messages below quote valid UTF-8.
    if (!valid_utf8(args[i])) return not_utf8(i + 1);
    const OptionWord word = split_option(args[i]);
    const std::string_view arg = word.name;
    if (word.value) {
      // "--flag=VALUE": the value is the rest of the word, for every option that takes one.
      if (!value_option(arg)) {
        // Options without a value end up here too when given one, so `--help=x` and
        // `--print-job=1` are refused rather than read as the plain option.
        return BenchError::usage("unknown argument '" + std::string(args[i]) + "'");
      }
      if (Status s = set_value(parsed, arg, *word.value); !s) return s.take_error();
      // Records that --job was given, whatever its value, for the check after the loop.
      have_job = have_job || arg == "--job";
      continue;
    }
    if (auto info = info_option(arg)) return std::variant<Args, InfoOption>(*info);
    if (arg == "--vision-compatibility-probe") {
      parsed.vision_compatibility_probe = true;
    } else if (arg == "--print-job") {
      parsed.print_job = true;
    } else if (auto missing_value = value_option(arg)) {
      // `missing_value` only signals here that the option takes a value; its text is used when no
      // word follows.
      if (i + 1 == args.size()) {
        return BenchError::usage(is_job_flag(arg) ? std::string(arg) + " needs a value"
                                                  : std::string(*missing_value));
      }
      // The next word is taken as the value even if it looks like an option: `--job --print-job`
      // names a job file called `--print-job`. Moving the index on keeps the loop from reading
      // that word again as an option.
      ++i;
      if (!valid_utf8(args[i])) return not_utf8(i + 1);
      if (Status s = set_value(parsed, arg, args[i]); !s) return s.take_error();
      have_job = have_job || arg == "--job";
    } else {
      return BenchError::usage("unknown argument '" + std::string(arg) + "'");
    }
  }
  // Either source of a job is enough. This can be decided only after the loop, since --job or a
  // job flag may be the last option.
  if (!have_job && parsed.flags.empty()) {
    return BenchError::usage("--job is required (or give the job as flags: --url, --model, ...)");
  }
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
  // Reached only by a value outside the enumerators; each named option returns above.
  return {};
}

// The entry for the real command line. It returns for a run or an error, but ends the process with
// status 0 once it has printed an information option.
Expected<Args> parse_args(int argc, char** argv) {
  // The program name is skipped when there is one; with an argc of 0 both ends of the range
  // coincide and the list is empty. The views point into argv, and set_value copies the paths and
  // the evidence into strings of their own.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_command_line(args);
  if (!parsed) return parsed.take_error();
  if (auto* info = std::get_if<InfoOption>(&*parsed)) {
    // Help goes to standard error; the versions and constants go to standard output, where a
    // script can capture them.
    std::FILE* out = *info == InfoOption::Help ? stderr : stdout;
    const std::string text = info_text(*info);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    std::exit(0);
  }
  return std::get<Args>(std::move(*parsed));
}

bool is_report_command(std::span<const std::string_view> args) {
  // The command word counts only in first place, so a later `report`, such as the value of an
  // option, does not select this command.
  return !args.empty() && args[0] == "report";
}

bool is_merge_command(std::span<const std::string_view> args) {
  return !args.empty() && args[0] == "merge";
}

std::string_view merge_usage() {
  return "usage: tavrin-bench merge OUT DIR [DIR ...]\n"
         "Combines the --output-dir folders of the shards of one rate run (every index of its\n"
         "\"shard\" once) into the run folder OUT (new, or empty), as if one client had sent the\n"
         "whole schedule.\n";
}

// Expects the words after `report`. There are three outcomes: an error, an empty optional when
// help was asked for, and the filled arguments. Options and run files may be mixed in any order,
// run files keep the order given, and a repeated --out or --csv replaces the earlier path.
Expected<std::optional<ReportArgs>> parse_report_command(std::span<const std::string_view> args) {
  ReportArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Positions count from the program name's first argument, "report".
    if (!valid_utf8(args[i])) return not_utf8(i + 2);
    const OptionWord word = split_option(args[i]);
    const std::string_view arg = word.name;
    if (word.value && (arg == "--out" || arg == "--csv")) {
      (arg == "--out" ? parsed.out : parsed.csv) = std::string(*word.value);
      continue;
    }
    // Any other `--name=value` word is refused here, `--help=x` included.
    if (word.value) return BenchError::usage("unknown argument '" + std::string(args[i]) + "'");
    // Help returns before the checks after the loop, so `report --help` needs no run file or
    // output.
    if (arg == "--help" || arg == "-h") return std::optional<ReportArgs>();
    if (arg == "--out" || arg == "--csv") {
      // As with the main options, the following word is the path whatever it looks like; only the
      // end of the list is an error.
      if (i + 1 == args.size()) return BenchError::usage(std::string(arg) + " needs a path");
      ++i;
      if (!valid_utf8(args[i])) return not_utf8(i + 2);
      (arg == "--out" ? parsed.out : parsed.csv) = std::string(args[i]);
    } else if (arg.empty() || arg.starts_with('-')) {
      // An empty word and a lone `-` are refused too, so a run cannot be read from standard input
      // by that name.
      return BenchError::usage("unknown argument '" + std::string(arg) + "'");
    } else {
      parsed.runs.emplace_back(arg);
    }
  }
  // The required parts are checked once every word is read, with missing run files reported before
  // a missing output.
  if (parsed.runs.empty()) return BenchError::usage("report needs at least one run file");
  if (!parsed.out && !parsed.csv) {
    return BenchError::usage("report needs --out FILE.html or --csv FILE.csv");
  }
  return std::optional<ReportArgs>(std::move(parsed));
}

std::string_view report_usage() {
  return kReportUsage;
}

// This is the suite's identifier, printed by --versions; --version prints the program's own
// version instead.
std::string version_line() {
  return std::string(suite::v2::kSuite);
}

// Accepts two forms: an image name followed by `@sha256:` and 64 hexadecimal digits, or `sha256:`
// and the digits alone. A tag such as `engine:latest` matches neither, since it can later point to
// another image.
bool exact_engine_evidence(std::string_view text) {
  // The last separator is used, so what follows it must be the digest and nothing more.
  const auto at = text.rfind(kImageSeparator);
  if (at != std::string_view::npos) {
    // Once a separator is found this form decides alone. `@sha256:` with a valid digest but no
    // name, or only white space before it, is refused and does not fall back to the bare form.
    return !blank(text.substr(0, at)) && hex_digest(text.substr(at + kImageSeparator.size()));
  }
  return text.starts_with(kBarePrefix) && hex_digest(text.substr(kBarePrefix.size()));
}

}  // namespace tavrin
