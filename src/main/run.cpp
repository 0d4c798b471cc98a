#include "main/run.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "console/console.h"
#include "console/secret.h"
#include "corpus/corpus.h"
#include "engine_metrics/sampler.h"
#include "error/error.h"
#include "client/http_client.h"
#include "generator/run_probe.h"
#include "generator/wait_limits.h"
#include "job/job.h"
#include "main/cli.h"
#include "main/interrupt.h"
#include "main/merge_command.h"
#include "main/shard_start.h"
#include "main/vision.h"
#include "phases/phases.h"
#include "power/sampler.h"
#include "protocol/emitter.h"
#include "sink/folder_sink.h"
#include "sink/sinks.h"
#include "sink/terminal_sink.h"
#include "report/report.h"
#include "suite/v2/suite.h"
#include "workload/workload.h"

namespace tavrin {

namespace {

// A job file is a few hundred bytes; anything beyond this is not one (a device such as
// /dev/zero, a log), and is refused before it can fill memory.
constexpr std::size_t kJobFileLimit = 16u << 20;

// The job's text from `fd`, at most kJobFileLimit bytes; `shown` names the source in errors.
Expected<std::string> read_job_text(int fd, const std::string& shown) {
  const auto fail = [&](const std::string& why) {
    return BenchError::job_read(shown + ": " + why);
  };
  std::string text;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      const int error_number = errno;
      if (error_number == EINTR) continue;
      return fail(os_error_text(error_number));
    }
    if (text.size() + static_cast<std::size_t>(n) > kJobFileLimit) {
      return fail("larger than " + std::to_string(kJobFileLimit >> 20) + " MiB, not a job file");
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    return fail("stream did not contain valid UTF-8");
  }
  return text;
}

// The whole job file as UTF-8 text; "-" is standard input. Failure: JobRead naming the file,
// with the system's error.
Expected<std::string> read_job_file(const std::string& path) {
  if (path == "-") return read_job_text(STDIN_FILENO, "standard input");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error_number = errno;
    return BenchError::job_read(path + ": " + os_error_text(error_number));
  }
  Expected<std::string> text = read_job_text(fd, path);
  ::close(fd);
  return text;
}

// What the job reader passed over or changed, said once each so that nothing is silent: an
// unknown key (with the known one it is nearest to) and an API root taken off the URL.
void say_job_notes(const job::Job& job) {
  for (const job::UnknownKey& k : job.unknown_keys) {
    console::write_line("[bench] unknown key " + k.name + " ignored" +
                        (k.nearest ? ": did you mean " + *k.nearest + "?" : std::string()) + "\n");
  }
  if (job.base_url_was_api_root) {
    console::write_line("[bench] baseUrl ends in /v1: taken as the API root, requests go to " +
                        console::without_credentials(job.base_url) + "/v1/...\n");
  }
}

// The job and what it asks to send.
struct LoadedJob {
  job::Job job;
  std::optional<workload::Spec> workload;
  std::string job_sha256;  // with a shard: what every shard of the run shares
};

// Reads and validates the job, then applies the --corpus-dir override.
// The job text the file and the flags make: the file's text as it is when no flag edits it
// (its errors keep their lines and columns), else the file's object with the flags applied.
Expected<std::string> job_text(const Args& args) {
  Expected<std::string> text = args.job.empty() ? Expected<std::string>(std::string("{}"))
                                                : read_job_file(args.job);
  if (!text) return text;
  // Bounded before any reader builds, copies or prints a value of it.
  if (Status s = job::check_depth(*text); !s) return s.take_error();
  if (args.flags.empty()) return text;
  jsonval::Json job = jsonval::Json::parse(*text, nullptr, false);
  // A file that is not one JSON object is reported by the job reader, as it is.
  if (!job.is_object()) return text;
  if (Status s = apply_job_flags(job, args.flags); !s) return s.take_error();
  if (Status s = check_flag_job(job); !s) return s.take_error();
  return job.dump(2) + "\n";
}

Expected<LoadedJob> load_job(const Args& args) {
  Expected<std::string> text = job_text(args);
  if (!text) return text.take_error();
  // The job's own fields are judged first; a trace workload changes what its arrival may say.
  Expected<std::optional<workload::Spec>> spec = workload::read_spec(*text);
  const bool trace = spec && *spec && workload::timed((*spec)->kind);
  // A job printed to keep is not run: a shard's indexEnv is read only where it runs.
  const job::EnvLookup env = args.print_job ? job::EnvLookup([](const std::string&) {
    return std::optional<std::string>("0");
  })
                                            : job::EnvLookup(job::process_env);
  Expected<job::Job> job = job::Job::parse_json(*text, trace, env);
  if (!job) return job.take_error();
  say_job_notes(*job);
  if (args.corpus_dir) job->corpus_dir = args.corpus_dir;
  if (!spec) return spec.take_error();
  const std::string digest = job->shard ? shard_job_digest(*text) : std::string();
  return LoadedJob{std::move(job).value(), std::move(spec).value(), digest};
}

// The job's own workload, else the bench-v2 corpus of its profile.
Expected<workload::Workload> load_workload(const LoadedJob& loaded) {
  const job::Job& job = loaded.job;
  if (loaded.workload) return workload::Workload::load(*loaded.workload, job.profile);
  Expected<corpus::Corpus> corpus = corpus::load(job.profile, job.objective, job.corpus_dir);
  if (!corpus) return corpus.take_error();
  return workload::Workload::of_corpus(std::move(corpus).value());
}

// The requirements of the vision compatibility probe, checked in order.
Status check_probe_mode(const Args& args, const job::Job& job) {
  if (job.profile != suite::v2::LoadProfile::Vision) {
    return BenchError::usage("--vision-compatibility-probe requires profile=vision");
  }
  if (!args.engine_evidence) {
    return BenchError::usage(
        "--vision-compatibility-probe requires --engine-evidence with an immutable sha256 "
        "identity");
  }
  if (!exact_engine_evidence(*args.engine_evidence)) {
    return BenchError::usage("--engine-evidence must be IMAGE@sha256:<64 hex> or sha256:<64 hex>");
  }
  if (args.output_dir) {
    return BenchError::usage("--output-dir applies to benchmark runs, not to the vision probe");
  }
  return ok_status();
}

// Sizes the prompts whose lengths the workload chose in tokens, with the engine's own counts.
Status size_prompts(workload::Workload& work, const job::Job& job, client::HttpClient& client) {
  if (!work.needs_scale()) return ok_status();
  Expected<workload::TokenScale> scale =
      workload::calibrate(client, work.builder(job.base_url, job.model));
  if (!scale) return scale.take_error();
  char line[256];
  std::snprintf(line, sizeof line,
                "[bench] prompt lengths sized with the engine's %s: %.3f tokens a word, %+.1f a "
                "request\n",
                scale->source.c_str(), scale->per_word, scale->overhead);
  console::write_line(line);
  work.apply_scale(std::move(scale).value());
  return ok_status();
}

// A path of the job made absolute against the working directory, so that the printed job reads
// the same files from any folder.
void make_absolute(jsonval::Json& holder, const char* key) {
  if (!holder.is_object() || !holder.contains(key) || !holder[key].is_string()) return;
  std::error_code ec;
  std::filesystem::path path =
      std::filesystem::absolute(holder[key].get<std::string>(), ec).lexically_normal();
  if (ec) return;
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) {
    path = path.parent_path();  // "dir/" as "dir"
  }
  holder[key] = path.string();
}

// --print-job: the job the file and the flags make, checked, on standard output, its paths
// (the workload's file, the corpus folder, --corpus-dir included) absolute.
Status print_job(const Args& args) {
  Expected<std::string> text = job_text(args);
  if (!text) return text.take_error();
  jsonval::Json job = jsonval::Json::parse(*text, nullptr, false);
  if (job.is_object()) {
    if (args.corpus_dir) job["corpusDir"] = *args.corpus_dir;
    make_absolute(job, "corpusDir");
    if (job.contains("workload")) make_absolute(job["workload"], "file");
  }
  const std::string out = (job.is_object() ? job.dump(2) : *text) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return ok_status();
}

// What both modes work with, created in this order.
struct Loaded {
  Args args;
  job::Job job;
  workload::Workload workload;
  std::unique_ptr<client::HttpClient> client;
  std::optional<ShardStart> shard_start;  // with the job's shard
  std::string job_sha256;
  std::string in_flight;  // a rate run's bound on requests in flight, for the summary
  // The JSON lines go to the output folder only (lines_to_folder).
  bool lines_to_folder = false;
};

Status run_probe_mode(Loaded& run) {
  if (Status checked = check_probe_mode(run.args, run.job); !checked) return checked;
  const corpus::Corpus* corpus = run.workload.corpus();
  if (corpus == nullptr) {
    return BenchError::usage(
        "--vision-compatibility-probe sends the bench-v2 corpus; remove the job's \"workload\"");
  }
  const job::Job& job = run.job;
  Expected<stream::ProbeOutcome> outcome =
      generator::run_probe_request(
          *run.client,
          run.workload.probe_request(job.base_url, job.model, generator::PROBE_MAX_TOKENS), true,
          suite::v2::ttft_cap_ms(job.profile), generator::PROBE_MAX_TOKENS);
  if (!outcome) return outcome.take_error();
  if (const auto* none = std::get_if<stream::ProbeNoResponse>(&*outcome)) {
    return BenchError::engine(
        "vision compatibility probe produced no measurable response; failure_reason=" +
        jsonval::dump_compact(stream::failure_reason_json(none->failure_reason)));
  }
  const auto& measured = std::get<stream::ProbeMeasured>(*outcome);
  const jsonval::Json doc = vision_compatibility_document(
      {run.workload.bench_version(), *run.args.engine_evidence, job.base_url, job.model},
      measured);
  protocol::Emitter(stdout).write_line(doc);
  return ok_status();
}

// The GPU sampler of the run: NVML when it can be initialised, otherwise the null sampler
// after a one-line notice.
std::shared_ptr<const power::GpuSampler> make_sampler(const job::Job& job) {
  if (auto nvml = power::NvmlSampler::try_new(job.gpu_ids)) return nvml;
  static const char kNotice[] =
      "[bench] NVML unavailable \u2014 power/throttle/VRAM columns will be null\n";
  console::write_line(kNotice);
  return std::make_shared<power::NullSampler>();
}

// The run's outputs beside its protocol lines: the output folder (created here, so a folder
// that cannot be made ends the run before it starts), the point notices and, when standard
// error is a terminal, progress and summary.
struct RunOutputs {
  sink::Sinks sinks;
  sink::TerminalSink* terminal = nullptr;  // none off a terminal
  sink::FolderSink* folder = nullptr;      // none without --output-dir
  // The run's start instant: the output folder's when there is one (see
  // saved_run::OutputFolder::run_start), else when the outputs were made.
  std::chrono::steady_clock::time_point run_start;
};

Expected<std::unique_ptr<RunOutputs>> make_run_outputs(const Loaded& run) {
  auto outputs = std::make_unique<RunOutputs>();
  outputs->run_start = std::chrono::steady_clock::now();
  std::optional<std::string> objective;
  if (run.job.objective) objective = std::string(suite::v2::objective_name(*run.job.objective));
  if (run.args.output_dir) {
    saved_run::RunMeta meta;
    meta.model = run.job.model;
    meta.objective = objective;
    meta.profile = std::string(suite::v2::profile_name(run.job.profile));
    meta.started_at = saved_run::utc_timestamp(std::chrono::system_clock::now());
    if (run.job.shard && run.shard_start) {
      meta.shard = shard_meta(*run.job.shard, *run.shard_start, run.job_sha256);
    }
    auto folder = saved_run::OutputFolder::create(*run.args.output_dir, std::move(meta));
    if (!folder) return folder.take_error();
    outputs->run_start = (*folder)->run_start();
    // Were a stop to end the process while the report is made, the note says what to run.
    auto sink = std::make_unique<sink::FolderSink>(
        std::move(folder).value(), [](std::string_view note) { set_stop_late_note(std::string(note)); });
    outputs->folder = sink.get();
    outputs->sinks.add(std::move(sink));
  }
  if (console::stderr_is_terminal()) {
    sink::TerminalOptions options{console::colour_allowed(), objective, outputs->run_start,
                                  run.in_flight};
    auto terminal = std::make_unique<sink::TerminalSink>(std::move(options));
    outputs->terminal = terminal.get();
    outputs->sinks.add(std::move(terminal));
  }
  outputs->sinks.add(std::make_unique<sink::NoticeSink>());
  return outputs;
}

// The header lines of the reads of the engine's metrics: those of the engine's requests, the
// key and the job's own headers with them, for the URLs of baseUrl's origin (every URL when
// the job says "metricsCredentials": "include"); the harness's User-Agent alone for the others.
void set_metrics_headers(const job::Job& job, engine_metrics::SamplerOptions& options) {
  const char* key = std::getenv("OPENAI_API_KEY");
  options.headers = client::header_lines(job.request.headers, key != nullptr ? key : "");
  options.foreign_headers = client::header_lines({}, "");
  options.origin = job.engine_metrics.credentials_everywhere ? "" : job.base_url;
}

// The sampler of the engine's metrics, or none when the job turns it off. Its times count from
// the run's start, as the other saved files' do.
std::unique_ptr<engine_metrics::Sampler> make_engine_sampler(const Loaded& run,
                                                             const RunOutputs& outputs) {
  const job::EngineMetricsFields& fields = run.job.engine_metrics;
  if (fields.interval_ms == 0) return nullptr;
  engine_metrics::SamplerOptions options;
  options.urls = fields.urls;
  options.interval = std::chrono::milliseconds(fields.interval_ms);
  options.max_bytes = phases::CAPACITY_BODY_LIMIT;
  set_metrics_headers(run.job, options);
  options.run_start = outputs.run_start;
  if (run.args.output_dir) {
    options.file = std::filesystem::path(*run.args.output_dir) / saved_run::kEngineMetricsFile;
  }
  return std::make_unique<engine_metrics::Sampler>(std::move(options));
}

// Where the protocol lines are written: standard output, or nowhere beside the output folder.
class LineStream {
 public:
  explicit LineStream(bool to_folder_only)
      : null_(to_folder_only ? std::fopen("/dev/null", "w") : nullptr) {}
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;
  ~LineStream() {
    if (null_ != nullptr) std::fclose(null_);
  }
  std::FILE* file() const { return null_ != nullptr ? null_ : stdout; }

 private:
  std::FILE* null_;
};

Status run_benchmark_mode(Loaded& run) {
  if (Status sized = size_prompts(run.workload, run.job, *run.client); !sized) return sized;
  if (run.lines_to_folder) {
    console::write_line("[bench] standard output is a terminal: the JSON lines go to " +
                        (std::filesystem::path(*run.args.output_dir) / saved_run::kRunFile).string() +
                        " (a pipe or a file would get them)\n");
  }
  // The stop action is in place before anything is written: a signal from here on finds the
  // output folder complete or not made at all, never left "running".
  std::unique_ptr<RunOutputs> made_outputs;
  Status made = ok_status();
  set_stop_action_after([&]() -> std::function<void()> {
    Expected<std::unique_ptr<RunOutputs>> outputs = make_run_outputs(run);
    if (!outputs) {
      made = outputs.take_error();
      return {};
    }
    made_outputs = std::move(outputs).value();
    std::string note;  // what a stop that runs out of time leaves unmade, from its start
    if (run.args.output_dir) note = sink::pending_note(*run.args.output_dir, true, true);
    return [sinks = &made_outputs->sinks, note] {
      set_stop_late_note(note);
      flockfile(stdout);  // a protocol line being written is written whole first
      sinks->finish("interrupted");
    };
  });
  if (!made) return made;
  sink::Sinks& sinks = made_outputs->sinks;
  auto sampler = make_sampler(run.job);
  const std::unique_ptr<engine_metrics::Sampler> engine = make_engine_sampler(run, *made_outputs);
  if (made_outputs->terminal != nullptr) made_outputs->terminal->show_engine_metrics(engine.get());
  const LineStream lines(run.lines_to_folder);
  const protocol::Emitter emitter(lines.file(), &sinks);
  Expected<phases::PhaseOutcome> outcome = BenchError::engine("not run");
  try {
    std::optional<std::chrono::steady_clock::time_point> epoch;
    if (run.shard_start) epoch = run.shard_start->epoch;
    outcome = phases::run(run.job, run.workload, std::move(sampler), emitter, *run.client,
                          std::chrono::seconds(2), &sinks, epoch, engine.get());
  } catch (const std::exception& e) {
    // Out of memory, or any other failure that left the phases: the folder still ends.
    outcome = BenchError::engine(std::string("the run ended on an error: ") + e.what());
  }
  if (engine) {
    engine->stop();
    if (std::optional<std::string> failed = engine->write_failure()) sinks.file_failed(*failed);
  }
  sinks.finish("failed");  // the result line's status when one was written
  set_stop_action({});
  if (run.lines_to_folder) {
    const std::filesystem::path dir(*run.args.output_dir);
    console::write_line("[bench] the run is saved in " + dir.string() + ": its JSON lines in " +
                        (dir / saved_run::kRunFile).string() + ", its report in " +
                        (dir / "report.html").string() + "\n");
  }
  if (!outcome) return outcome.take_error();
  // A saved file that could not be written fails the run (said when it happened).
  if (const sink::FolderSink* folder = made_outputs->folder) {
    if (std::optional<std::string> failed = folder->failure()) {
      return BenchError::usage("--output-dir " + *run.args.output_dir +
                               ": the saved run is incomplete (" + *failed + ")");
    }
  }
  return ok_status();
}

// A rate run without the user's cap keeps within the safety limit this process's open files
// allow; either way the bound is said before anything is sent, and kept for the summary.
std::string settle_in_flight(job::Job& job, std::uint64_t open_files) {
  if (!job.arrival) return {};
  job::Arrival& a = *job.arrival;
  const std::string cap = std::to_string(a.max_in_flight);
  if (a.max_in_flight_given) {
    const char* noun = a.max_in_flight == 1 ? " request" : " requests";
    console::write_line("[bench] rate: at most " + cap + noun +
                        " in flight (arrival.maxInFlight): a request due while " + cap +
                        " are in flight waits in the client\n");
    return "Requests in flight: at most " + cap + " (arrival.maxInFlight)";
  }
  a.max_in_flight = job::safety_in_flight(open_files);
  const std::string limit = std::to_string(a.max_in_flight);
  console::write_line("[bench] rate: no cap on requests in flight below the schedule (safety "
                      "limit " + limit + ": the lower of " +
                      std::to_string(job::MAX_IN_FLIGHT_DEFAULT) +
                      " and the open-file limit); --max-in-flight N sets a cap\n");
  return "Requests in flight: no cap below the schedule (safety limit " + limit + ")";
}

// `tavrin-bench run` with a terminal for standard output: the JSON lines go to the run's folder
// only, and the person reads the summary. A pipe or a file, and the form without "run", get
// every line.
bool lines_to_folder(int argc, char** argv, const Args& args) {
  return argc > 1 && std::string_view(argv[1]) == "run" && ::isatty(STDOUT_FILENO) != 0 &&
         !args.print_job && !args.vision_compatibility_probe;
}

// A new folder for a run given no --output-dir: runs/<UTC date-time>/ below the working
// directory ("runs/2026-07-11T093005Z"), with "-2", "-3"... when that one exists.
std::string new_run_folder() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char name[32];
  std::strftime(name, sizeof name, "%Y-%m-%dT%H%M%SZ", &utc);
  const std::filesystem::path base = std::filesystem::path("runs") / name;
  std::filesystem::path dir = base;
  std::error_code ignored;
  for (int n = 2; std::filesystem::exists(dir, ignored); ++n) {
    dir = base.string() + "-" + std::to_string(n);
  }
  return dir.string();
}

// The steps of one invocation, strictly in order; the first error ends it.
Status run_steps(int argc, char** argv) {
  // The TLS layer's process-wide set-up, once, before any client exists.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Every in-flight stream holds a socket: allow as many as the hard limit permits.
  const std::uint64_t open_files = client::raise_open_file_limit();

  Expected<Args> args = parse_args(argc, argv);
  if (!args) return args.take_error();
  const bool to_folder = lines_to_folder(argc, argv, *args);
  if (to_folder && !args->output_dir) args->output_dir = new_run_folder();
  // Before any thread exists: an interrupted run still completes what it shows and saves. As
  // the first process of a container the default action of a signal does nothing: the run
  // (a shard waiting for its epoch, too) would go on until killed.
  if (!args->vision_compatibility_probe &&
      (args->output_dir || console::stderr_is_terminal() || ::getpid() == 1)) {
    route_stop_signals(generator::limit_from_env(STOP_ACTION_GRACE_ENV, STOP_ACTION_GRACE));
  }
  Expected<LoadedJob> job = load_job(*args);
  if (!job) return job.take_error();
  if (args->print_job) return print_job(*args);
  std::string in_flight = settle_in_flight(job->job, open_files);
  // The clocks are read once, as early as can be: the schedule hangs on them.
  std::optional<ShardStart> shard_start;
  if (job->job.shard) {
    Expected<ShardStart> started = start_shard(*job->job.shard);
    if (!started) return started.take_error();
    shard_start = *started;
    console::write_line(shard_start_text(*job->job.shard, *started));
  }
  Expected<workload::Workload> work = load_workload(*job);
  if (!work) return work.take_error();
  work->set_request_extras(job->job.request.fields, job->job.request.headers);
  const char* key = std::getenv("OPENAI_API_KEY");
  Expected<std::unique_ptr<client::HttpClient>> client = client::HttpClient::create(
      0, job->job.request.headers, generator::api_headers(work->api(), key ? key : ""));
  if (!client) return client.take_error();

  Loaded run{std::move(args).value(), std::move(job->job), std::move(work).value(),
             std::move(client).value(), shard_start, std::move(job->job_sha256),
             std::move(in_flight), to_folder};
  if (run.args.vision_compatibility_probe) return run_probe_mode(run);
  return run_benchmark_mode(run);
}

// `tavrin-bench report ...`: the page of saved runs; nothing on standard output.
Status run_report(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 2, argv + argc);
  Expected<std::optional<ReportArgs>> parsed = parse_report_command(args);
  if (!parsed) return parsed.take_error();
  if (!*parsed) {
    const std::string_view usage = report_usage();
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return ok_status();
  }
  const std::vector<std::filesystem::path> runs((*parsed)->runs.begin(), (*parsed)->runs.end());
  report::ReportOutputs outputs;
  if ((*parsed)->out) outputs.page = *(*parsed)->out;
  if ((*parsed)->csv) outputs.csv = *(*parsed)->csv;
  return report::write_report(runs, outputs);
}

}  // namespace

int run(int argc, char** argv) {
  const std::vector<std::string_view> arg_list(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::span<const std::string_view> args(arg_list);
  Status status = is_report_command(args) ? run_report(argc, argv)
                  : is_merge_command(args) ? run_merge_command(args.subspan(1))
                                           : run_steps(argc, argv);
  if (status) return 0;
  const std::string line = status.error().failure_line();
  console::write_line(line);
  return 1;
}

}  // namespace tavrin
