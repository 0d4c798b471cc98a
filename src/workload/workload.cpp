/*
 * Turns a corpus, a read file or a synthetic specification into requests ready to send. Loading
 * picks the reader for the kind, applies the chosen API, fixes an identity with its digest, and
 * fills the planned texts at a default scale; a later apply_scale writes those texts again at the
 * scale it is given. For each load point prepare walks the entries and builds a first request and,
 * where needed, the turns that follow. Corpus workloads leave the entries empty, so methods test
 * corpus_ before they use them. Preparing is const but advances shared counters, so the order of
 * calls affects what is sent.
 */
#include "workload/workload.h"

#include "corpus/image.h"
#include "workload/readers.h"

namespace tavrin::workload {

using jsonval::Json;

namespace {

// A conversation's session: the workload's seed, the point (the how-manieth prepared) and the
// entry's place in it, mixed; never 0.
std::uint64_t session_of(std::uint32_t seed, std::uint64_t point, std::uint64_t index) {
  // The seed fills the top half, the point starts at bit 24 and the index lies below: seed 1,
  // point 2 and index 3 give 0x102000003. The fields stay apart while the index is under 2^24 and
  // the point under 256. The steps after this are reversible, so different x give different ids,
  // except that 0 becomes 1.
  std::uint64_t x = (std::uint64_t{seed} << 32) ^ (point << 24) ^ index;
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x == 0 ? 1 : x;
}

// Sends every entry on `api`: prompts may go to any endpoint; chats (messages) not to
// completions.
Status apply_api(generator::Api api, std::vector<Entry>& entries) {
  // Responses and Messages match neither branch: the entries stay as they are, and finish converts
  // the built body instead.
  if (api == generator::Api::Completions) {
    for (const Entry& e : entries) {
      if (e.chat) {
        return BenchError::job_invalid(
            "workload.api \"completions\" cannot send this workload: its entries are chats "
            "(messages, several turns or images); use \"chat\", \"responses\" or \"messages\"");
      }
    }
  } else if (api == generator::Api::Chat) {
    for (Entry& e : entries) e.chat = true;
  }
  return ok_status();
}

constexpr std::string_view kProbeMark = "Probe request. ";

// Text that starts with the probe's mark.
void mark_text(Json& text) {
  if (text.is_string()) text = std::string(kProbeMark) + text.get<std::string>();
}

// Makes the probe's request one the run never measures: the same shape as the workload's first
// request, its user text led by a few words of its own, so that an engine's prompt cache holds
// nothing of a measured prompt beyond what the measured ones share among themselves.
void mark_probe(Json& body) {
  // The key tells the shape of the finished body: prompt for completions, messages for chats,
  // otherwise input, which may be one string or a list.
  if (body.contains("prompt")) return mark_text(body["prompt"]);
  const char* key = body.contains("messages") ? "messages" : "input";
  if (!body.contains(key)) return;
  Json& messages = body[key];
  if (messages.is_string()) return mark_text(messages);
  if (!messages.is_array()) return;
  // Goes from the end, so the last user message with content is marked and the messages before it,
  // such as a system text, stay as they were.
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (!m->is_object() || m->value("role", "") != "user" || !m->contains("content")) continue;
    Json& content = (*m)["content"];
    if (content.is_string()) return mark_text(content);
    for (Json& part : content) {
      if (part.is_object() && part.contains("text")) return mark_text(part["text"]);
    }
    return;
  }
}

}  // namespace

// Builds a workload of the user's own from what its reader or the synthesis gave.
struct Loader {
  static Workload make(const Spec& spec, suite::v2::LoadProfile profile, ReadResult read,
                       Json params, std::uint32_t seed) {
    Workload w;
    w.kind_ = spec.kind;
    w.entries_ = std::move(read.entries);
    w.fixed_output_ = suite::v2::fixed_output_len(profile);
    std::uint64_t requests = 0;
    for (const Entry& e : w.entries_) requests += e.turns.size();
    // Everything that shapes the requests, and nothing that does not (where the file lies).
    Json identity = {
        {"counts",
         {{"entries", w.entries_.size()},
          {"records", read.records},
          {"requests", requests},
          {"skipped", read.skipped}}},
        {"kind", kind_name(spec.kind)},
        {"output_len_default", w.fixed_output_},
        {"params", std::move(params)},
        {"profile", suite::v2::profile_name(profile)},
        {"seed", seed},
        {"sha256", read.sha256},
    };
    // Taken before hash16 and file are added: the digest cannot cover itself, and the same content
    // under another path keeps the same version. The params have to be complete by now, as later
    // settings would not reach the digest.
    const std::string digest = sha256_hex(jsonval::dump_compact(identity));
    identity["hash16"] = digest.substr(0, 16);
    if (!spec.file.empty()) identity["file"] = spec.file;
    w.bench_version_ = std::string(kind_name(spec.kind)) + ":" +
                       std::string(suite::v2::profile_name(profile)) + "@" + digest.substr(0, 16);
    w.identity_ = std::move(identity);
    // Writes the texts at the default scale, then clears scale_, since an empty scale_ means
    // uncalibrated: metrics_json reports null and prepare starts from the first entry each time.
    w.apply_scale(TokenScale{});
    w.scale_.reset();
    return w;
  }
};

Workload Workload::of_corpus(corpus::Corpus corpus) {
  Workload w;
  w.kind_ = Kind::Corpus;
  // Copied before the corpus is moved from on the next line.
  w.bench_version_ = corpus.identity;
  w.corpus_.emplace(std::move(corpus));
  return w;
}

Expected<Workload> Workload::load(const Spec& spec, suite::v2::LoadProfile profile) {
  Expected<ReadResult> read = BenchError::workload("no workload");
  Json params = Json::object();
  std::uint32_t seed = suite::v2::kSuiteSeed;
  switch (spec.kind) {
    case Kind::Corpus:
      return BenchError::workload("the corpus is loaded by the corpus module");
    case Kind::Jsonl:
      read = read_jsonl(spec.file);
      break;
    case Kind::ShareGpt:
      read = read_sharegpt(spec.file, spec.turns);
      params["turns"] = spec.turns;
      break;
    case Kind::Trace:
      read = read_trace(spec.file, spec.time_scale);
      params["timeScale"] = spec.time_scale;
      break;
    case Kind::Mooncake:
      read = read_block_trace(spec.file, spec.time_scale, spec.block_tokens, true);
      params["timeScale"] = spec.time_scale;
      break;
    case Kind::Synthetic: {
      // With no file to hash, the canonical text of the specification does both jobs: its digest
      // stands where a file's would, and its parsed form becomes the params.
      const std::string text = canonical(spec.synthetic);
      read = ReadResult{synthesize(spec.synthetic), spec.synthetic.count, 0, sha256_hex(text)};
      // The entries hold only plans of segments at this point, so an oversized request is refused
      // before any text is made.
      if (Status s = within_token_budget(read->entries); !s) return s.take_error();
      params = Json::parse(text);
      seed = spec.synthetic.seed;
      break;
    }
  }
  if (!read) return read.take_error();
  if (spec.api) {
    params["api"] = generator::api_name(*spec.api);
    if (Status s = apply_api(*spec.api, read->entries); !s) return s.take_error();
  }
  // Tool calls are answered in a chat: the workload's prompts go as chats.
  if (spec.tool_rounds > 0) static_cast<void>(apply_api(generator::Api::Chat, read->entries));
  for (const auto& [key, value] : spec.session_params.items()) params[key] = value;
  Workload w = Loader::make(spec, profile, std::move(read).value(), std::move(params), seed);
  w.responses_ = spec.api == generator::Api::Responses;
  w.messages_ = spec.api == generator::Api::Messages;
  w.seed_ = seed;
  w.think_ = spec.think;
  w.session_header_ = spec.session_header;
  w.tool_tokens_ = spec.tool_tokens;
  w.tool_rounds_ = spec.tool_rounds;
  // make ran apply_scale before seed_, tool_tokens_ and tool_rounds_ were set, so the tool texts
  // can only be built from them by this second pass. scale_ is cleared again for the same reason
  // as in make.
  w.apply_scale(TokenScale{});
  w.scale_.reset();
  return w;
}

// Marks the workload as changed by the user: version X becomes custom:X+request@ and 16 digits of
// the digest. With no fields and no headers nothing changes. A second call would wrap the version
// once more.
void Workload::set_request_extras(const Json& fields,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  if (fields.empty() && headers.empty()) return;
  // Header values may be secrets: only their names are written, and nothing computed from a
  // value (a hash of a short value gives the value back).
  Json names = Json::array();
  for (const auto& [name, value] : headers) names.push_back(name);
  const std::string digest =
      sha256_hex(jsonval::dump_compact(Json{{"fields", fields}, {"header_names", names}}));
  bench_version_ = "custom:" + bench_version_ + "+request@" + digest.substr(0, 16);
  request_identity_ = Json{{"fields", fields}, {"header_names", std::move(names)},
                           {"hash16", digest.substr(0, 16)}};
  request_fields_ = fields;
}

generator::Api Workload::api() const {
  if (responses_) return generator::Api::Responses;
  if (messages_) return generator::Api::Messages;
  return chats() ? generator::Api::Chat : generator::Api::Completions;
}

generator::CompletionRequest Workload::finish(generator::CompletionRequest r,
                                              std::string_view base_url) const {
  // Conversion comes first, so the user's fields are merged into the body in its final shape.
  if (responses_) generator::to_responses(r, base_url);
  if (messages_) generator::to_messages(r, base_url);
  generator::merge_fields(r.body, request_fields_);
  return r;
}

Status within_token_budget(const std::vector<Entry>& entries) {
  std::uint64_t total = 0;
  for (const Entry& e : entries) {
    for (const Turn& t : e.turns) total += t.input_tokens;
  }
  if (total <= MAX_SYNTHETIC_TOKENS) return ok_status();
  return BenchError::job_invalid(
      "workload.synthetic asks for " + std::to_string(total) +
      " prompt tokens in all (count x turns x input); at most " +
      std::to_string(MAX_SYNTHETIC_TOKENS) + " are made");
}

Json Workload::metrics_json(bool sampled) const {
  if (corpus_) {
    Json out{{"output_len_policy", sampled ? "sampled" : "fixed"}, {"seed", suite::v2::kSuiteSeed}};
    if (!request_identity_.is_null()) out["request"] = request_identity_;
    return out;
  }
  Json out = identity_;
  if (!request_identity_.is_null()) out["request"] = request_identity_;
  out["output_len_policy"] = "workload";
  out["calibration"] = scale_ ? Json{{"overhead_tokens", scale_->overhead},
                                     {"source", scale_->source},
                                     {"tokens_per_word", scale_->per_word}}
                              : Json(nullptr);
  return out;
}

std::size_t Workload::size() const {
  return corpus_ ? corpus_->prompts.size() : entries_.size();
}

// Turns without a plan carry text that apply_scale leaves alone, so a workload with only such
// turns does not depend on the scale.
bool Workload::needs_scale() const {
  for (const Entry& e : entries_) {
    for (const Turn& t : e.turns) {
      if (!t.plan.empty()) return true;
    }
  }
  return false;
}

bool Workload::chats() const {
  if (corpus_) return corpus_->image_spec.has_value();
  return !entries_.empty() && entries_.front().chat;
}

bool Workload::multi_turn() const {
  for (const Entry& e : entries_) {
    if (e.turns.size() > 1) return true;
  }
  return false;
}

// Shared segments are the same across a group and keep their seed in each round, so one of them is
// enough to say no. Kinds other than Synthetic are answered no without a look at their entries.
bool Workload::distinct_prompts() const {
  if (kind_ != Kind::Synthetic || multi_turn()) return false;
  for (const Entry& e : entries_) {
    for (const Segment& s : e.turns.front().plan) {
      if (s.shared) return false;
    }
  }
  return true;
}

bool Workload::images() const {
  if (corpus_) return corpus_->image_spec.has_value();
  for (const Entry& e : entries_) {
    if (e.images) return true;
  }
  return false;
}

// Empty for kinds without a schedule; otherwise one instant per entry, which fits prepare counting
// a timed entry as one prompt however many turns it has.
std::vector<double> Workload::instants_ms() const {
  std::vector<double> out;
  if (!timed(kind_)) return out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.at_ms);
  return out;
}

void Workload::apply_scale(TokenScale scale) {
  for (Entry& e : entries_) {
    for (Turn& t : e.turns) {
      if (!t.plan.empty()) t.text = planned_text(t.plan, scale);
    }
  }
  if (tool_rounds_ > 0) {
    // A few seeded texts of the asked length, taken in turn by the tool calls.
    constexpr std::uint32_t kToolTexts = 8;
    constexpr std::uint32_t kToolSalt = 0x746f6f6cu;  // "tool"
    // Built as a new object and then swapped in, so turns prepared earlier keep the texts they
    // were given.
    auto tools = std::make_shared<generator::ToolResults>();
    tools->rounds = tool_rounds_;
    for (std::uint32_t k = 0; k < kToolTexts; ++k) {
      const std::uint32_t seed = suite::v2::rng::index_mix(k, seed_ ^ kToolSalt);
      tools->texts.push_back(planned_text({Segment{seed, tool_tokens_}}, scale));
    }
    tools_ = std::move(tools);
  }
  scale_ = std::move(scale);
}

bool Workload::sessions() const {
  return multi_turn() || tool_rounds_ > 0 || !session_header_.empty() || think_.mean_ms > 0;
}

Expected<generator::CompletionRequest> Workload::first_turn(const Entry& entry,
                                                            std::string_view base_url,
                                                            std::string_view model,
                                                            std::uint32_t max_tokens) const {
  const Turn& turn = entry.turns.front();
  if (!entry.chat) {
    return finish(generator::completion_request(base_url, model, *turn.text, max_tokens, false, {}),
                  base_url);
  }
  Json messages = entry.lead;
  if (turn.text) {
    Json content = *turn.text;
    if (entry.images) {
      content = Json::array({{{"type", "text"}, {"text", *turn.text}}});
      // Reserves a run of numbers in one step: with the counter at 6 and 3 images, this request
      // takes 6, 7 and 8 and the next starts at 9, so requests do not share a number.
      const std::uint64_t first = image_counter_->fetch_add(entry.images->count);
      for (std::uint32_t j = 0; j < entry.images->count; ++j) {
        auto png = corpus::synthetic_gradient_png(entry.images->width, entry.images->height,
                                                  corpus::image_seed(first + j));
        if (!png) return png.take_error();
        content.push_back(
            {{"type", "image_url"}, {"image_url", {{"url", corpus::png_data_url(*png)}}}});
      }
    }
    messages.push_back({{"role", "user"}, {"content", std::move(content)}});
  }
  return finish(generator::chat_request(base_url, model, std::move(messages), max_tokens),
                base_url);
}

std::vector<generator::PreparedRequest> Workload::prepare(std::string_view base_url,
                                                          std::string_view model,
                                                          std::uint32_t num_prompts,
                                                          generator::Share share) const {
  if (corpus_) {
    const generator::RequestBuilder plain = [&](std::string_view prompt, std::uint32_t max_tokens) {
      return generator::request(*corpus_, base_url, model, prompt, max_tokens);
    };
    return prepare_corpus_point(*corpus_, num_prompts,
                                plain_corpus() ? plain : builder(base_url, model), share);
  }
  std::vector<generator::PreparedRequest> out;
  // One slot per entry, or per prompt if those are fewer, so that share_text gets the same slot
  // when an entry comes round again. With 3 entries and 10 prompts, numbers 0, 3, 6 and 9 use slot
  // 0. If the vector is empty the loop does not run, so there is no modulo by zero.
  std::vector<generator::SharedText> last(std::min<std::size_t>(entries_.size(), num_prompts));
  std::size_t place = 0;
  std::uint32_t left = num_prompts;
  // A schedule's instants are its entries: each is sent whole, whatever its turns.
  const bool whole_entries = timed(kind_);
  const std::uint64_t point = prepared_->fetch_add(1);
  // Synthetic prompts go on where the last point stopped, with new words on each round through
  // the entries: a run sends no prompt twice. The other kinds start from their first entry.
  const bool fresh = kind_ == Kind::Synthetic && scale_;
  const std::uint64_t first = fresh ? next_entry_->load() : 0;
  std::uint64_t i = first;
  for (; left > 0 && !entries_.empty(); ++i) {
    // With 4 entries, i = 9 is entry 1 in round 2.
    const std::uint32_t round = fresh ? static_cast<std::uint32_t>(i / entries_.size()) : 0;
    const Entry& e = round == 0 ? entries_[i % entries_.size()]
                                : entry_of_round(entries_[i % entries_.size()], round);
    // A conversation is cut to what is left: 5 turns with 3 left are sent as 3.
    const auto turns = static_cast<std::uint32_t>(
        whole_entries ? e.turns.size() : std::min<std::size_t>(e.turns.size(), left));
    // Taken off before the build, so a request that fails still uses up its part and the loop ends
    // even if none can be built.
    left -= whole_entries ? 1 : turns;
    const std::uint32_t len = e.turns.front().max_tokens ? e.turns.front().max_tokens : fixed_output_;
    // Built before keeps is asked, so the image counter moves the same way whichever share is
    // prepared, and only requests that were built take a place.
    Expected<generator::CompletionRequest> r = first_turn(e, base_url, model, len);
    if (!r) continue;  // as the corpus does: a request that cannot be built is left out
    if (!share.keeps(place++)) continue;
    // The body is written out here, before later_turns moves it out of r.
    generator::PreparedRequest p{
        r->url, generator::share_text(jsonval::dump_compact(r->body), last[i % last.size()]),
        len, e.turns.front().input_tokens, nullptr, 0, {}};
    if (sessions()) {
      p.session = session_of(seed_, point, i - first);
      p.session_header = session_header_;
    }
    if (turns > 1 || tools_) p.later_turns = later_turns(e, turns, *r, base_url, model);
    out.push_back(std::move(p));
  }
  // The counter holds entries passed, not requests: from 0, 4 single-turn entries and 10 prompts
  // leave 10, and the next point starts with entry 2 in round 2.
  if (fresh) next_entry_->store(i);
  return out;
}

// Needs scale_ to be set, which fresh in prepare ensures. Shared segments keep their seeds, so a
// group's prefix stays the same while the words after it change.
Entry Workload::entry_of_round(const Entry& entry, std::uint32_t round) const {
  Entry e = entry;
  for (Turn& t : e.turns) {
    if (!t.plan.empty()) t.text = planned_text(plan_of_round(t.plan, round), *scale_);
  }
  return e;
}

std::shared_ptr<generator::ChatTurns> Workload::later_turns(const Entry& e, std::uint32_t turns,
                                                            generator::CompletionRequest& first,
                                                            std::string_view base_url,
                                                            std::string_view model) const {
  auto later = std::make_shared<generator::ChatTurns>();
  later->url = first.url;
  later->responses = responses_;
  later->think = think_;
  later->tools = tools_;
  const char* key = responses_ ? "input" : "messages";
  // Copied before the body is moved away; first.body is spent after this call, so the caller must
  // have written it out.
  if (first.body.contains(key)) later->first_messages = first.body[key];
  later->body = std::move(first.body);
  for (std::uint32_t t = 1; t < turns; ++t) {
    const Turn& turn = e.turns[t];
    generator::ChatTurn next{*turn.text, turn.max_tokens ? turn.max_tokens : fixed_output_, {},
                             turn.think_ms};
    // A whole turn carries its complete body rather than text alone. That body is built from a
    // view of next.text, which is why the text is cleared only afterwards.
    if (turn.whole) {
      next.body = jsonval::dump_compact(
          finish(plain_request(base_url, model, next.text, next.max_tokens, e.chat), base_url)
              .body);
      next.text.clear();
    }
    later->later.push_back(std::move(next));
  }
  return later;
}

std::vector<generator::PreparedRequest> prepare_corpus_point(const corpus::Corpus& corpus,
                                                             std::uint32_t num_prompts,
                                                             const generator::RequestBuilder& build,
                                                             generator::Share share) {
  // Views into the corpus without a copy; empty when the corpus has no lengths of its own. The
  // fixed length is passed either way.
  const std::span<const std::uint32_t> lens =
      corpus.output_lens ? std::span<const std::uint32_t>(*corpus.output_lens)
                         : std::span<const std::uint32_t>();
  return generator::prepare_requests(num_prompts, corpus.prompts, lens,
                                     suite::v2::fixed_output_len(corpus.profile), build, share);
}

generator::RequestBuilder Workload::builder(std::string_view base_url,
                                            std::string_view model) const {
  // The strings are copied because the returned function may outlive the views. It also holds
  // this, so the workload must stay alive and in place as long as it is used.
  const std::string url(base_url);
  const std::string name(model);
  if (corpus_) {
    return [this, url, name](std::string_view prompt, std::uint32_t max_tokens)
               -> Expected<generator::CompletionRequest> {
      Expected<generator::CompletionRequest> r =
          generator::request(*corpus_, url, name, prompt, max_tokens);
      if (!r) return r;
      return finish(std::move(r).value(), url);
    };
  }
  const bool chat = chats();
  return [this, url, name, chat](std::string_view prompt, std::uint32_t max_tokens)
             -> Expected<generator::CompletionRequest> {
    return finish(plain_request(url, name, prompt, max_tokens, chat), url);
  };
}

generator::CompletionRequest plain_request(std::string_view base_url, std::string_view model,
                                           std::string_view text, std::uint32_t max_tokens,
                                           bool chat) {
  if (!chat) return generator::completion_request(base_url, model, text, max_tokens, false, {});
  return generator::chat_request(base_url, model,
                                 Json::array({{{"role", "user"}, {"content", text}}}), max_tokens);
}

Expected<generator::CompletionRequest> Workload::probe_request(std::string_view base_url,
                                                               std::string_view model,
                                                               std::uint32_t max_tokens) const {
  if (corpus_) {
    Expected<generator::CompletionRequest> r =
        generator::request(*corpus_, base_url, model, corpus_->probe_prompt, max_tokens);
    if (!r) return r;
    return finish(std::move(r).value(), base_url);
  }
  // Takes the first entry, so entries_ must not be empty. The mark is put on after finish, which
  // is why mark_probe knows each body shape. The entry's own output length is not used.
  Expected<generator::CompletionRequest> r = first_turn(entries_.front(), base_url, model, max_tokens);
  if (r) mark_probe(r->body);
  return r;
}

}  // namespace tavrin::workload
