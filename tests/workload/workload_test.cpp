/*
 * Checks how a workload is described, loaded and turned into the requests of a load point. The
 * usual path is a Spec, read from job JSON or filled by hand, then Workload::load, then prepare,
 * whose bodies are parsed and compared. Synthetic tests that look at lengths or text call
 * apply_scale between load and prepare. Order matters there: a second prepare on one synthetic
 * workload is the next point and gives new prompts, so a rerun needs a fresh load. Other tests
 * feed the readers bytes from memory, or wrap a corpus, to show that the source does not change
 * the result.
 */
#include "workload/workload.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "corpus/fixture.h"
#include "workload/readers.h"

namespace tavrin::workload {
namespace {

using jsonval::Json;
using suite::v2::LoadProfile;
using corpus::testing::TempDir;

// The build supplies this directory. Expected counts, prompts and lengths below are tied to the
// example files in it, so editing an example means updating the tests that read it.
const std::string kExamples = TAVRIN_EXAMPLES_DIR;

// Skips read_spec, so a test reaches the file readers without the checks on job fields. Fields not
// set here keep their defaults, and callers change the returned copy where they need a time scale
// or block size.
Spec file_spec(Kind kind, const std::string& path, std::uint32_t turns = 1) {
  Spec s;
  s.kind = kind;
  s.file = path;
  s.turns = turns;
  return s;
}

// The profile is fixed to Balanced, so a test of another profile calls Workload::load itself.
// ADD_FAILURE is used because the ASSERT macros need a function that returns void; the message is
// recorded before the value is taken.
Workload must_load(const Spec& spec) {
  Expected<Workload> w = Workload::load(spec, LoadProfile::Balanced);
  if (!w) ADD_FAILURE() << w.error().display();
  return std::move(w).value();
}

// Parses each body, so two results are compared as JSON values. Each call is one prepare: with n
// above the pool size the entries repeat from the start.
std::vector<Json> bodies(const Workload& w, std::uint32_t n) {
  std::vector<Json> out;
  for (const auto& r : w.prepare("http://e", "m", n)) out.push_back(Json::parse(r.body));
  return out;
}

TEST(WorkloadSpec, RejectsBadFieldsByName) {
  struct Case {
    const char* workload;
    const char* expected;  // part of the message
  };
  // A workload needs exactly one of "file" and "synthetic", so the empty object and the one with
  // both get the same message. Each expected text names the full path of the field, which is how a
  // user finds it in the job.
  const std::vector<Case> cases = {
      {R"("x")", "workload must be an object"},
      {R"({})", "either a \"file\""},
      {R"({"file": "a", "synthetic": {}})", "either a \"file\""},
      {R"({"file": "a"})", "workload.format must be"},
      {R"({"file": "a", "format": "csv"})", "not \"csv\""},
      {R"({"file": "", "format": "jsonl"})", "workload.file must be a non-empty path"},
      {R"({"file": "a", "format": "jsonl", "turns": 2})", "workload.turns applies to the sharegpt"},
      {R"({"file": "a", "format": "trace", "timeScale": 0})", "workload.timeScale must be above 0"},
      {R"({"file": "a", "format": "sharegpt", "turns": 0})",
       "workload.turns must be a whole number"},
      {R"({"file": "a", "format": "jsonl", "colour": 1})", "workload.colour is not a known field"},
      {R"({"synthetic": {"output": {"mean": 8}}})", "workload.synthetic.input is required"},
      {R"({"synthetic": {"input": {"mean": -1}, "output": {"mean": 8}}})",
       "workload.synthetic.input.mean must be a number"},
      {R"({"synthetic": {"input": {"mean": 10, "min": 20, "max": 5}, "output": {"mean": 8}}})",
       "workload.synthetic.input.min must not be above"},
      {R"({"synthetic": {"input": {"mean": 100, "min": 50}, "output": {"mean": 8},
           "prefix": {"groups": 2, "tokens": 50}}})",
       "workload.synthetic.prefix.tokens must be below"},
      {R"({"synthetic": {"input": {"mean": 100}, "output": {"mean": 8}, "turns": 1.5}})",
       "workload.synthetic.turns must be a whole number"},
      {R"({"synthetic": {"input": {"mean": 100}, "output": {"mean": 8}, "count": 5000}})",
       "workload.synthetic.count must be a whole number from 1 to 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workload);
    // Each row is only the value of the workload field, so it is wrapped into a whole job here.
    // That also lets the first row pass a bare string where an object belongs.
    const auto spec = read_spec(std::string(R"({"workload": )") + c.workload + "}");
    ASSERT_FALSE(spec.ok());
    EXPECT_EQ(spec.error().kind(), ErrorKind::JobInvalid);
    EXPECT_NE(spec.error().payload().find(c.expected), std::string::npos) << spec.error().payload();
  }
  // An explicit null counts as no workload: the read succeeds and holds an empty optional. Callers
  // thus have two things to check, first the result and then whether it has a value.
  const auto none = read_spec(R"({"workload": null, "model": "m"})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  const auto synthetic = read_spec(
      R"({"workload": {"synthetic": {"input": {"mean": 100, "stddev": 5}, "output": {"mean": 8},
          "prefix": {"groups": 3, "tokens": 40}, "turns": 2, "count": 7}}})");
  ASSERT_TRUE(synthetic.ok()) << synthetic.error().display();
  EXPECT_EQ((*synthetic)->synthetic.prefix_groups, 3u);
  EXPECT_EQ((*synthetic)->synthetic.turns, 2u);
  EXPECT_EQ((*synthetic)->synthetic.count, 7u);
  // The job gives no seed, so the suite's own is filled in.
  EXPECT_EQ((*synthetic)->synthetic.seed, suite::v2::kSuiteSeed);
  // The job gives no min, so one is derived: 40 prefix tokens plus one. A min that is given is not
  // raised but refused when the prefix reaches it, as the row with min 50 and 50 prefix tokens
  // shows.
  EXPECT_EQ((*synthetic)->synthetic.input.min, 41u);  // a prompt is its prefix and more
}

// Every bad file, line or field: a workload error that names the file and the line.
TEST(WorkloadFiles, BadFilesNameTheFileAndLine) {
  struct Case {
    Kind kind;
    std::string text;
    const char* expected;  // after the path
  };
  // The brackets balance, so the text is well formed and its 2000 levels alone cause the refusal.
  // A recursive parser without the 1024 bound would spend stack on each level.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const std::vector<Case> cases = {
      {Kind::Jsonl, "{\"prompt\":\"a\"}\n{\"prompt\":\"b\"\n", " line 2: not valid JSON"},
      {Kind::Jsonl, "\n\n[1]\n", " line 3: a line must be a JSON object"},
      {Kind::Jsonl, "{\"text\":\"a\"}\n", " line 1: a line needs either"},
      {Kind::Jsonl, "{\"prompt\":\"a\",\"messages\":[]}\n", " line 1: a line has both \"prompt\" and \"messages\""},
      {Kind::Jsonl, "{\"prompt\":\"\"}\n", " line 1: \"prompt\" must be a non-empty string"},
      {Kind::Jsonl, "{\"prompt\":\"a\",\"max_tokens\":0}\n", " line 1: \"max_tokens\" must be"},
      {Kind::Jsonl, "{\"prompt\":\"a\",\"max_tokens\":2.5}\n", " line 1: \"max_tokens\" must be"},
      {Kind::Jsonl, "{\"messages\":[{\"role\":\"user\"}]}\n", " line 1: message 1 needs a"},
      {Kind::Jsonl, "{\"messages\":[{\"role\":\"user\",\"content\":\"x\"}],\"images\":[]}\n",
       " line 1: \"images\" go with a \"prompt\""},
      {Kind::Jsonl, "{\"prompt\":\"a\",\"images\":[{\"count\":1,\"width\":0,\"height\":9}]}\n",
       " line 1: \"images\" \"width\" must be"},
      {Kind::Jsonl, "  \n\r\n", ""},  // no requests at all
      {Kind::Jsonl, "\n" + deep + "\n", " line 2: nested more than 1024 levels deep"},
      {Kind::ShareGpt, "[{\"conversations\": " + deep + "}]", " line 1: nested more than 1024"},
      {Kind::ShareGpt, "{\"conversations\":[]}", " line 1: the file must be a JSON array"},
      {Kind::ShareGpt, "[\n  1\n]", " line 2: each element of the array must be an object"},
      {Kind::ShareGpt, "[\n{\"id\":1}\n]", " line 2: an element needs \"conversations\""},
      {Kind::ShareGpt, "[{\"conversations\":[{\"from\":\"human\"}]}]", " line 1: turn 1 needs"},
      {Kind::ShareGpt, "[{\"conversations\":[{\"from\":\"robot\",\"value\":\"x\"}]}]",
       " line 1: turn 1 is from \"robot\""},
      {Kind::ShareGpt, "[{\"conversations\":[]},\n{\"conversations\":", " line 2: the array ends"},
      {Kind::ShareGpt, "[{\"conversations\":[]}] x", " line 1: text after the end"},
      {Kind::ShareGpt, "[{\"conversations\":[]} {}]", " line 1: expected ',' or ']'"},
      {Kind::ShareGpt, "[{\"conversations\":[{\"from\":\"gpt\",\"value\":\"hi\"}]}]",
       ""},  // nothing with a human turn and a reply
      {Kind::Trace, "{\"timestamp\":0,\"input_length\":5,\"output_length\":2}\n{\"timestamp\":-1}\n",
       " line 2: \"timestamp\" must be"},
      {Kind::Trace,
       "{\"timestamp\":9,\"input_length\":5,\"output_length\":2}\n"
       "{\"timestamp\":3,\"input_length\":5,\"output_length\":2}\n",
       " line 2: \"timestamp\" goes back"},
      {Kind::Trace, "{\"timestamp\":0,\"output_length\":2}\n", " line 1: \"input_length\" must be"},
      {Kind::Trace, "{\"timestamp\":0,\"input_length\":5,\"output_length\":2,\"hash_ids\":[-1]}\n",
       " line 1: \"hash_ids\" must be"},
      {Kind::Trace, "{\"timestamp\":7,\"input_length\":5,\"output_length\":2}\n",
       ": the timestamps span no time"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    // Each case overwrites the same file. That works because the load and its checks finish within
    // the iteration.
    const std::string path = dir.write("bad", c.text).string();
    const auto w = Workload::load(file_spec(c.kind, path), LoadProfile::Balanced);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind(), ErrorKind::Workload);
    const std::string& m = w.error().payload();
    // Path and expected text are searched as one string, so the line number must follow the path
    // directly.
    EXPECT_NE(m.find(path + c.expected), std::string::npos) << m;
  }
  // The check stops after the path and its colon, leaving the wording of the reason open.
  const auto missing =
      Workload::load(file_spec(Kind::Jsonl, dir.str() + "/absent"), LoadProfile::Balanced);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display().find("workload error: read " + dir.str() + "/absent: "),
            std::string::npos);
  // Only a regular file is read: a FIFO with no writer would block forever, a device fill
  // memory; each is refused at once.
  const std::string fifo = dir.str() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir.str() + "/zero";
  // The refusal names the link but reports the type of its target, so the file type must be taken
  // after following symbolic links. A check of the link itself would not see the device.
  std::filesystem::create_symlink("/dev/zero", zero);
  for (const auto& [path, what] : {std::pair{fifo, "a FIFO"}, {zero, "a character device"}}) {
    const auto w = Workload::load(file_spec(Kind::Jsonl, path), LoadProfile::Balanced);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().display(), "workload error: read " + path +
                                       ": not a regular file (" + std::string(what) + ")");
  }
}

TEST(WorkloadFiles, JsonlSendsTheFilesPromptsAndMessagesInOrder) {
  const Workload w = must_load(file_spec(Kind::Jsonl, kExamples + "/prompts.jsonl"));
  EXPECT_EQ(w.size(), 6u);
  // The part after the @ is left out of the check, since it changes with the file's bytes.
  EXPECT_TRUE(w.bench_version().starts_with("jsonl:balanced@")) << w.bench_version();
  const auto sent = w.prepare("http://e", "m", 8);  // two more than the file: cycled
  ASSERT_EQ(sent.size(), 8u);
  const Json first = Json::parse(sent[0].body);
  EXPECT_EQ(sent[0].url, "http://e/v1/completions");
  EXPECT_EQ(first["prompt"], "Explain in two sentences why a kettle whistles when the water boils.");
  EXPECT_EQ(first["max_tokens"], 64);
  EXPECT_EQ(Json::parse(sent[1].body)["max_tokens"], 256);  // the profile's length
  // The record's form picks the endpoint: a "prompt" goes to completions, "messages" go to chat
  // completions. One file may mix both, so the URL belongs to the request and not to the workload.
  const Json third = Json::parse(sent[2].body);
  EXPECT_EQ(sent[2].url, "http://e/v1/chat/completions");
  EXPECT_EQ(third["messages"][0]["content"], "You answer as a patient maths tutor.");
  EXPECT_EQ(third["messages"].size(), 2u);
  // With six entries, request 6 is entry 0 again.
  EXPECT_EQ(sent[6].body, sent[0].body);
  const Json metrics = w.metrics_json(false);
  EXPECT_EQ(metrics["kind"], "jsonl");
  EXPECT_EQ(metrics["counts"]["records"], 6);
  // A SHA-256 digest has 256 bits, which is 64 hexadecimal digits.
  EXPECT_EQ(metrics["sha256"].get<std::string>().size(), 64u);
}

TEST(WorkloadFiles, IdentityFollowsEveryByteAndNothingElse) {
  TempDir dir;
  const std::string text = "{\"prompt\":\"alpha\"}\n{\"prompt\":\"beta\"}\n";
  std::string changed = text;
  // Index 12 is the l of "alpha", so the prompt becomes "aApha". The length stays the same, so a
  // digest of sizes or line counts would miss the change.
  changed[12] = 'A';
  const Workload a = must_load(file_spec(Kind::Jsonl, dir.write("a.jsonl", text).string()));
  const Workload again = must_load(file_spec(Kind::Jsonl, dir.write("b/a.jsonl", text).string()));
  const Workload b = must_load(file_spec(Kind::Jsonl, dir.write("c.jsonl", changed).string()));
  EXPECT_EQ(a.bench_version(), again.bench_version());  // where the file lies does not count
  EXPECT_NE(a.bench_version(), b.bench_version());
  // Two entries fill 50 requests, so this also compares the order in which they repeat.
  EXPECT_EQ(bodies(a, 50), bodies(again, 50));
  // The same bytes under another profile must get another version, because the profile supplies
  // the output length for lines without "max_tokens".
  const auto other_profile =
      Workload::load(file_spec(Kind::Jsonl, dir.str() + "/a.jsonl"), LoadProfile::DecodeHeavy);
  ASSERT_TRUE(other_profile.ok());
  EXPECT_NE(other_profile->bench_version(), a.bench_version());
}

// The request headers enter the identity by their names only: neither a value nor anything
// computed from one is written, so values that differ give the same identity.
TEST(WorkloadIdentity, RequestHeadersAreNamedNeverValued) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The extra body fields stay the same for all rows, so a difference in identity can come from
  // the headers alone.
  const Json fields = {{"top_p", 0.9}};
  struct Case {
    Headers headers;
    bool same_as_first;
  };
  // The third value is 4000 characters long, so an identity that took in even a value's length
  // would differ from the first. The last two rows change a name and add one, and must differ.
  const std::vector<Case> cases = {
      {{{"X-Token", "123456"}}, true},
      {{{"X-Token", "654321"}}, true},
      {{{"X-Token", std::string(4000, 'q')}}, true},
      {{{"X-Other", "123456"}}, false},
      {{{"X-Token", "123456"}, {"X-Tenant", "blue"}}, false},
  };
  std::string first_version;
  Json first_identity;
  for (const Case& c : cases) {
    // An identity string is enough here, as no request is prepared. The corpus is built anew for
    // each row because it is moved into the workload, which then takes that row's headers.
    corpus::Corpus corpus;
    corpus.identity = "bench-v2:balanced@aaaabbbbccccdddd";
    Workload w = Workload::of_corpus(std::move(corpus));
    w.set_request_extras(fields, c.headers);
    const Json identity = w.metrics_json(false);
    // Version and metrics are searched together, so a value must be absent from both, while a name
    // may stand in either.
    const std::string text = w.bench_version() + identity.dump();
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(text.find(value), std::string::npos) << value;
      EXPECT_NE(text.find(name), std::string::npos) << name;
    }
    // The first row sets the baseline and is compared with nothing, so its same_as_first is not
    // read. The empty version string marks that no baseline exists yet.
    if (first_version.empty()) {
      first_version = w.bench_version();
      first_identity = identity;
      continue;
    }
    // Comparing the result of == with the expected bool checks both directions: equal where it
    // must be equal, different where it must differ.
    EXPECT_EQ(w.bench_version() == first_version, c.same_as_first) << w.bench_version();
    EXPECT_EQ(identity == first_identity, c.same_as_first) << identity.dump();
  }
}

TEST(WorkloadFiles, LargeFilesAreSampledInFileOrder) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 2500; ++i) text += "{\"prompt\":\"p" + std::to_string(i) + "\"}\n";
  const std::string path = dir.write("many.jsonl", text).string();
  const Workload w = must_load(file_spec(Kind::Jsonl, path));
  // The file has more records than the pool holds, so some are left out. Asking for exactly
  // POOL_SIZE requests below then shows each sampled entry once, before any cycling.
  ASSERT_EQ(w.size(), POOL_SIZE);
  const auto sent = bodies(w, POOL_SIZE);
  std::set<std::string> distinct;
  // Starting below zero lets "p0" pass the first comparison. Strictly rising numbers prove both
  // file order and the absence of duplicates.
  int previous = -1;
  for (const Json& b : sent) {
    const int n = std::stoi(b["prompt"].get<std::string>().substr(1));
    EXPECT_GT(n, previous);
    previous = n;
    distinct.insert(b["prompt"]);
  }
  EXPECT_EQ(distinct.size(), POOL_SIZE);
  EXPECT_GT(previous, 2000);  // the sample reaches the end of the file
  // Loading again must pick the same sample, or two runs of one file could not be compared.
  EXPECT_EQ(bodies(must_load(file_spec(Kind::Jsonl, path)), POOL_SIZE), sent);
}

TEST(WorkloadFiles, ShareGptTakesHumanTurnsAndReplyLengths) {
  const std::string path = kExamples + "/sharegpt.json";
  const Workload single = must_load(file_spec(Kind::ShareGpt, path));
  EXPECT_EQ(single.size(), 3u);  // the conversation without a human turn is passed over
  // A conversation that cannot be used is counted, not treated as an error; the load fails when
  // nothing usable is left.
  EXPECT_EQ(single.metrics_json(false)["counts"]["skipped"], 1);
  const auto sent = single.prepare("http://e", "m", 3);
  const Json first = Json::parse(sent[0].body);
  EXPECT_EQ(first["prompt"],
            "I want to start walking to work. It is four kilometres each way. How long will it "
            "take me?");
  // The division is rounded up: 167 / 4 is 41.75, which gives 42.
  EXPECT_EQ(first["max_tokens"], 42);  // 167 characters, four a token
  EXPECT_FALSE(sent[0].later_turns);
  const Json second = Json::parse(sent[1].body);  // a system message makes it a chat
  EXPECT_EQ(second["messages"][0]["role"], "system");
  EXPECT_EQ(second["messages"][1]["content"],
            "My bread comes out dense and flat. What am I doing wrong?");

  const Workload multi = must_load(file_spec(Kind::ShareGpt, path, 2));
  // The number of turns changes what is sent, so it must change the version even though the file
  // is the same.
  EXPECT_NE(multi.bench_version(), single.bench_version());
  EXPECT_TRUE(multi.multi_turn());
  // For conversations the count is of turns, not of requests returned: five turns come back as
  // three opening requests, with the rest held in later_turns.
  const auto chats = multi.prepare("http://e", "m", 5);  // 2 + 2 + 1 turns
  ASSERT_EQ(chats.size(), 3u);
  ASSERT_TRUE(chats[0].later_turns);
  EXPECT_EQ(chats[0].later_turns->later.at(0).text, "And what should I wear when it rains?");
  EXPECT_FALSE(chats[2].later_turns);
  // A count of three takes both turns of the first conversation and one of the second. The second
  // therefore comes back without later turns, although the file has another for it.
  EXPECT_EQ(multi.prepare("http://e", "m", 3).back().later_turns, nullptr);  // cut at the count
}

TEST(WorkloadFiles, ShareGptStreamsAcrossBlocks) {
  // More than one read block, with escapes and long strings falling across the block edges.
  TempDir dir;
  std::string text = "[\n";
  const std::string filler(9000, 'x');
  const int n = 1200;
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += ",\n";
    // The human value holds escaped quotes and a backslash, and the reply "{[a]}" holds brackets
    // inside a string. A scanner that counts brackets to find the end of an element must skip
    // strings and escapes, or it would split here.
    text += R"({"conversations":[{"from":"human","value":"q)" + std::to_string(i) +
            R"( \"quoted\\\" )" + filler + R"("},{"from":"gpt","value":"{[a]}"}]})";
  }
  text += "\n]\n";
  // The filler alone is 1200 times 9000, or 10,800,000 bytes, against the 8,388,608 asked for.
  // Lowering either number can bring the file below that.
  ASSERT_GT(text.size(), std::size_t{8} << 20);
  const Workload w = must_load(file_spec(Kind::ShareGpt, dir.write("big.json", text).string()));
  // The record count covers all 1200 conversations in the file, while the size is that of the
  // sampled pool.
  EXPECT_EQ(w.metrics_json(false)["counts"]["records"], n);
  EXPECT_EQ(w.size(), POOL_SIZE);
  const Json first = Json::parse(w.prepare("http://e", "m", 1).at(0).body);
  // Decoded, the opening is q0, a space, the word quoted between two quotes with a backslash
  // before the second, a space and then filler: 13 characters and three x's make 16.
  EXPECT_EQ(first["prompt"].get<std::string>().substr(0, 16), "q0 \"quoted\\\" xxx");
}

// The bytes of a file held in memory read as the file does, however small the blocks they are
// cut into: the same entries, counts and digest, or the same refusal.
TEST(WorkloadFiles, BytesInMemoryReadAsTheFileInBlocksOfAnySize) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
  };
  // The broken file ends inside a string on its second line, so it covers a refusal. Its first
  // line ends in CRLF, which small blocks cut between the two characters.
  const Case cases[] = {
      {"jsonl", kExamples + "/prompts.jsonl"},
      {"sharegpt", kExamples + "/sharegpt.json"},
      {"trace", kExamples + "/trace.jsonl"},
      {"broken", dir.write("broken.jsonl", "{\"prompt\": \"a\"}\r\n{\"prompt\": \"b\n").string()},
  };
  // Picks the reader by case name; the string_view makes == compare text and not pointers. "jsonl"
  // and "broken" both fall through to read_jsonl. All three readers must return the same type for
  // the lambda's return type to be deduced.
  const auto read = [](const Case& c, const Source& source) {
    const std::string_view name = c.name;
    if (name == "sharegpt") return read_sharegpt(source, 2);
    if (name == "trace") return read_trace(source, 1.0);
    return read_jsonl(source);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto from_file = read(c, Source(c.path));
    // Binary mode keeps line endings as they are on disk, which the digest comparison depends on.
    std::ifstream in(c.path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Blocks of one byte put a boundary at every position, seven shifts it through the records,
    // and the full size gives a single block.
    for (const std::size_t block : {std::size_t{1}, std::size_t{7}, bytes.size()}) {
      SCOPED_TRACE(block);
      // The path is passed as the name of the in-memory bytes, so that error messages can match
      // the file's word for word.
      const auto from_memory = read(c, Source::in_memory(c.path, bytes, block));
      ASSERT_EQ(from_memory.ok(), from_file.ok());
      if (!from_file.ok()) {
        EXPECT_EQ(from_memory.error().display(), from_file.error().display());
        // A refusal leaves no entries to compare, so its message is the whole check.
        continue;
      }
      EXPECT_EQ(from_memory->sha256, from_file->sha256);
      EXPECT_EQ(from_memory->records, from_file->records);
      ASSERT_EQ(from_memory->entries.size(), from_file->entries.size());
      for (std::size_t i = 0; i < from_file->entries.size(); ++i) {
        EXPECT_EQ(from_memory->entries[i].turns.size(), from_file->entries[i].turns.size());
        EXPECT_EQ(from_memory->entries[i].turns[0].text, from_file->entries[i].turns[0].text);
        EXPECT_EQ(from_memory->entries[i].at_ms, from_file->entries[i].at_ms);
      }
    }
  }
}

// A record one byte past the bound is refused at its line wherever the blocks end, also when
// it ends in the block that brought it past the bound; one at the bound is read.
TEST(WorkloadFiles, RecordPastTheBoundIsRefusedHoweverTheBlocksFall) {
  // The bound must leave room for the fixed text in element(): 47 bytes of head and 36 of tail
  // make 83, so 84 leaves one x for the human turn. At 83 that turn would be empty, and below it
  // the unsigned subtraction would wrap to a huge length.
  constexpr std::size_t kBound = 84;
  // Returns a line of exactly the asked size: 12 bytes of head, 2 of closing text and the rest
  // x's, so 84 gives 70.
  const auto line = [](std::size_t bytes) {
    const std::string head = "{\"prompt\": \"";
    return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
  };
  const auto element = [](std::size_t bytes) {
    const std::string head = "{\"conversations\": [{\"from\": \"human\", \"value\": \"";
    const std::string tail = "\"}, {\"from\": \"gpt\", \"value\": \"ok\"}]}";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
  };
  for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(block);
    const std::string long_lines = line(kBound) + "\n" + line(kBound + 1) + "\n";
    std::string long_element = "[\n";
    long_element += element(kBound);
    long_element += ",\n";
    long_element += element(kBound + 1);
    long_element += "]";
    // Strings built inside a call, as in source(line(kBound)), live until the full expression
    // ends, and by then the reader has returned.
    const auto source = [&](const std::string& bytes) {
      Source s = Source::in_memory("f", bytes, block);
      s.max_record = kBound;
      return s;
    };
    const auto jsonl = read_jsonl(source(long_lines));
    ASSERT_FALSE(jsonl.ok());
    const std::string past = ": longer than 84 bytes (the most a record may hold)";
    EXPECT_EQ(jsonl.error().payload(), "f line 2" + past);
    EXPECT_TRUE(read_jsonl(source(line(kBound))).ok());
    // The cut keeps the two bytes "[\n" and the first element, and the added bracket closes the
    // array. This gives the accepted case for an element of exactly 84 bytes.
    EXPECT_TRUE(read_sharegpt(source(long_element.substr(0, 2 + kBound) + "]"), 1).ok());
    const auto sharegpt = read_sharegpt(source(long_element), 1);
    ASSERT_FALSE(sharegpt.ok());
    EXPECT_EQ(sharegpt.error().payload(), "f line 3" + past);
  }
}

TEST(WorkloadSynthetic, LengthsPrefixesAndTurnsFollowTheSpec) {
  Spec spec;
  spec.kind = Kind::Synthetic;
  // The values are mean, standard deviation, min and max. The outputs on the next line have no
  // spread, which is why each request must ask for exactly 32 tokens.
  spec.synthetic.input = {300, 40, 200, 400};
  spec.synthetic.output = {32, 0, 1, 1000};
  spec.synthetic.prefix_groups = 3;
  spec.synthetic.prefix_tokens = 120;
  spec.synthetic.count = 30;
  Workload w = must_load(spec);
  EXPECT_TRUE(w.needs_scale());
  EXPECT_TRUE(w.bench_version().starts_with("synthetic:balanced@"));
  // An input of 300 tokens becomes (300 - 3) * 2 = 594 words. Even the shortest, 200 tokens, has
  // 394 words, so each prompt is longer than its 240-word prefix.
  w.apply_scale(TokenScale{0.5, 3, "usage.prompt_tokens"});  // two words a token, 3 extra
  const auto sent = w.prepare("http://e", "m", 30);
  std::set<std::string> prefixes;
  for (const auto& r : sent) {
    const std::string prompt = Json::parse(r.body)["prompt"];
    EXPECT_GE(r.input_tokens, 200u);
    EXPECT_LE(r.input_tokens, 400u);
    EXPECT_EQ(Json::parse(r.body)["max_tokens"], 32);
    // 120 tokens of prefix are 240 words of four characters.
    prefixes.insert(prompt.substr(0, 240 * 4));
    // The floating-point division keeps a partial word visible, and the tolerance of one word
    // below allows for rounding from tokens to words.
    const double words = prompt.size() / 4.0;
    EXPECT_NEAR(words, (r.input_tokens - 3) * 2.0, 1.0);
  }
  // Thirty requests fall into exactly three groups, so each group's prefix is the same text
  // wherever it appears.
  EXPECT_EQ(prefixes.size(), 3u);
  // Same spec, same requests; another seed, others.
  Workload again = must_load(spec);
  // The second load needs the same scale, since the scale decides how many words a prompt gets.
  again.apply_scale(TokenScale{0.5, 3, "usage.prompt_tokens"});
  std::vector<std::string> first;
  for (const auto& r : sent) first.push_back(r.body);
  std::vector<std::string> repeated;
  for (const auto& r : again.prepare("http://e", "m", 30)) repeated.push_back(r.body);
  EXPECT_EQ(repeated, first);
  spec.synthetic.seed = 7;
  // The seed enters the version at load, so no scale or prepare is needed to see the difference.
  EXPECT_NE(must_load(spec).bench_version(), w.bench_version());
}

// Words in common at the start of two texts.
std::size_t common_words(const std::string& a, const std::string& b) {
  // Generated words are four characters each, so comparing steps of four counts words without
  // looking for separators. The length test comes first and keeps the comparison within both
  // texts: with 8 and 10 characters at most two words are compared.
  std::size_t n = 0;
  while (n * 4 + 4 <= std::min(a.size(), b.size()) && a.compare(n * 4, 4, b, n * 4, 4) == 0) ++n;
  return n;
}

std::vector<std::string> synthetic_prompts(std::uint32_t tokens, std::uint32_t seed,
                                           std::uint32_t count, std::uint32_t points = 1) {
  Spec spec;
  spec.kind = Kind::Synthetic;
  // Zero spread makes each prompt exactly `tokens` long, and the wide limits keep the length from
  // being clamped. With the scale of one token a word and no extra below, tokens and words are the
  // same number.
  spec.synthetic.input = {static_cast<double>(tokens), 0, 1, 1u << 20};
  spec.synthetic.output = {8, 0, 1, 1000};
  spec.synthetic.count = count;
  spec.synthetic.seed = seed;
  Workload w = must_load(spec);
  w.apply_scale(TokenScale{1, 0, "usage.prompt_tokens"});
  std::vector<std::string> out;
  for (std::uint32_t p = 0; p < points; ++p) {
    // Each prepare on the same workload moves on to the next point, so prompts of point p start at
    // index p * count. Loading inside the loop would repeat the first point instead.
    for (const auto& r : w.prepare("http://e", "m", count)) out.push_back(Json::parse(r.body)["prompt"]);
  }
  return out;
}

// A length sweep against an engine with a prefix cache measures the engine, not its cache: no
// prompt of a run, of another length or of a later point begins as another does (a few words
// in common happen by chance among 64 words, never a block of a cache).
TEST(WorkloadSynthetic, PromptsShareNoBeginningAcrossLengthsIndexesAndPoints) {
  constexpr std::uint32_t kCount = 40;
  const std::vector<std::string> short_run = synthetic_prompts(256, 11, kCount, 2);
  const std::vector<std::string> long_run = synthetic_prompts(512, 11, kCount);
  std::vector<std::string> all = short_run;  // both points of the short run
  all.insert(all.end(), long_run.begin(), long_run.end());
  // Two points of 40 and one run of 40 give 120 prompts, which the loops below compare in 7140
  // pairs.
  ASSERT_EQ(all.size(), 3 * kCount);
  std::size_t most = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) most = std::max(most, common_words(all[i], all[j]));
  }
  // With 64 words, two unrelated prompts agree on four words in a row about once in 16.8 million
  // pairs. The seeds are fixed, so the result does not vary between runs.
  EXPECT_LT(most, 4u);
  // The same seed gives the same prompts, point after point; another seed others.
  EXPECT_EQ(synthetic_prompts(256, 11, kCount, 2), short_run);
  const std::vector<std::string> other = synthetic_prompts(256, 12, kCount);
  // The other seed is compared place by place with the first point of the short run, which would
  // expose a generator that ignores its seed.
  for (std::size_t i = 0; i < kCount; ++i) EXPECT_LT(common_words(other[i], short_run[i]), 4u);
}

// An asked prefix is shared by its group on every point, and only the prefix.
TEST(WorkloadSynthetic, AskedPrefixStaysSharedOnEveryPoint) {
  Spec spec;
  spec.kind = Kind::Synthetic;
  spec.synthetic.input = {300, 0, 1, 1u << 20};
  spec.synthetic.output = {8, 0, 1, 1000};
  spec.synthetic.prefix_groups = 2;
  spec.synthetic.prefix_tokens = 100;
  spec.synthetic.count = 6;
  Workload w = must_load(spec);
  // Prompts that share an asked prefix do not count as distinct, although the text after the
  // prefix still differs.
  EXPECT_FALSE(w.distinct_prompts());
  w.apply_scale(TokenScale{1, 0, "usage.prompt_tokens"});
  std::vector<std::string> prompts;
  for (int point = 0; point < 2; ++point) {
    for (const auto& r : w.prepare("http://e", "m", 6)) prompts.push_back(Json::parse(r.body)["prompt"]);
  }
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    for (std::size_t j = i + 1; j < prompts.size(); ++j) {
      const std::size_t common = common_words(prompts[i], prompts[j]);
      // The group is the request's place modulo two. Parity of the index in `prompts` matches it
      // because each point has an even count: index 6 is place 0 of the second point. With five
      // requests a point, index 5 would be place 0 too and the test would compare the wrong
      // groups.
      if (i % 2 == j % 2) {
        EXPECT_GE(common, 100u) << i << " " << j;
        // Past the 100 prefix words the prompts must part; up to three more words may agree by
        // chance.
        EXPECT_LT(common, 104u) << i << " " << j;
      } else {
        EXPECT_LT(common, 4u) << i << " " << j;
      }
    }
  }
}

TEST(WorkloadTrace, InstantsAndSharedBlocks) {
  Spec spec = file_spec(Kind::Trace, kExamples + "/trace.jsonl");
  // Set by hand, as file_spec has no argument for it. The instants expected below already include
  // the scale.
  spec.time_scale = 0.5;
  const Workload w = must_load(spec);
  const std::vector<double> at = w.instants_ms();
  ASSERT_EQ(at.size(), 16u);
  EXPECT_EQ(at[0], 0);
  EXPECT_EQ(at[1], 20);
  // Two requests may share an instant, so a scheduler must not assume that the times strictly
  // rise.
  EXPECT_EQ(at[2], 20);
  EXPECT_EQ(at[3], 80);
  const auto sent = bodies(w, 3);
  const std::string a = sent[0]["prompt"];  // ids 1 2 3, 1436 tokens
  const std::string b = sent[1]["prompt"];  // ids 1 2 3 4
  const std::string c = sent[2]["prompt"];  // ids 5 6
  EXPECT_EQ(a.size(), 1436u * 4);
  // Prompts a and b start with the same ids, so their first 1024 words, 4096 characters, must be
  // the same text. Prompt c starts with another id and must already differ within four words.
  EXPECT_EQ(a.substr(0, 1024 * 4), b.substr(0, 1024 * 4));
  EXPECT_NE(a.substr(0, 4 * 4), c.substr(0, 4 * 4));
  EXPECT_EQ(sent[0]["max_tokens"], 16);
}

// One client of several keeps only its share of a point's requests (the places the whole list
// gives them), and an entry sent again shares the body its first request stored.
TEST(WorkloadShare, AShareKeepsItsPlacesAndCycledEntriesShareTheirBody) {
  TempDir dir;
  // The corpus is looked up by profile in the given directory, so the file name has to match the
  // Balanced profile passed to the load.
  dir.write("balanced.jsonl", "{\"prompt\":\"one\"}\n{\"prompt\":\"two\"}\n{\"prompt\":\"three\"}\n");
  Expected<corpus::Corpus> c = corpus::load(LoadProfile::Balanced, std::nullopt, dir.str());
  ASSERT_TRUE(c.ok());
  const Workload corpus = Workload::of_corpus(std::move(c).value());
  const Workload jsonl = must_load(file_spec(Kind::Jsonl, kExamples + "/prompts.jsonl"));
  for (const Workload* w : {&corpus, &jsonl}) {
    SCOPED_TRACE(w->bench_version());
    const auto whole = w->prepare("http://e", "m", 20);
    ASSERT_EQ(whole.size(), 20u);
    const std::size_t pool = w->size();
    for (std::size_t i = pool; i < whole.size(); ++i) {
      // This asks for shared storage and not just equal text, so a long run over a small pool does
      // not hold one copy of the body per request.
      EXPECT_TRUE(whole[i].body.shares(whole[i - pool].body)) << i;
    }
    // A share is an index and a count: {0, 3} takes places 0, 3 and so on to 18, seven requests,
    // while {2, 3} takes 2 to 17, six. {1, 20} leaves a single request and {0, 1} is the whole
    // list.
    for (const generator::Share share : {generator::Share{0, 3}, generator::Share{2, 3},
                                         generator::Share{1, 20}, generator::Share{0, 1}}) {
      // The share is compared with a list from an earlier prepare, so for these workloads a
      // repeated call must give the same list again. A synthetic workload would have moved on to
      // its next point.
      const auto part = w->prepare("http://e", "m", 20, share);
      std::vector<std::string> expected, kept;
      for (std::size_t i = share.index; i < whole.size(); i += share.count) {
        expected.push_back(whole[i].body.str());
      }
      for (const auto& r : part) kept.push_back(r.body.str());
      EXPECT_EQ(kept, expected) << share.index << " of " << share.count;
    }
  }
}

TEST(WorkloadCorpus, IsTheCorpusUnchanged) {
  TempDir dir;
  dir.write("balanced.jsonl", "{\"prompt\":\"one\"}\n");
  Expected<corpus::Corpus> c = corpus::load(LoadProfile::Balanced, std::nullopt, dir.str());
  ASSERT_TRUE(c.ok());
  // The identity and the expected requests are taken before the corpus is moved into the workload
  // below; reading it afterwards would see a moved-from object.
  const std::string identity = c->identity;
  const auto expected = prepare_corpus_point(*c, 20, [&](std::string_view p, std::uint32_t n) {
    return generator::request(*c, "http://e", "m", p, n);
  });
  const Workload w = Workload::of_corpus(std::move(c).value());
  EXPECT_EQ(w.bench_version(), identity);
  // The whole object is compared, so any key added for corpus workloads, such as the kind or
  // digest a file workload reports, would fail here.
  EXPECT_EQ(w.metrics_json(false), Json({{"output_len_policy", "fixed"}, {"seed", 20260711}}));
  const auto sent = w.prepare("http://e", "m", 20);
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].body, expected[i].body);
}

}  // namespace
}  // namespace tavrin::workload

namespace tavrin::workload {
namespace {

// The session keys: each one's errors by name, and where they apply.
TEST(WorkloadSessions, RejectsBadSessionKeysByName) {
  // These are members without the braces around them, so each row can add its own keys after them.
  // One has later turns and the other has none, which decides whether a think time is accepted.
  const std::string turns = R"("synthetic": {"input": {"mean": 9}, "output": {"mean": 4}, "turns": 2})";
  const std::string single = R"("synthetic": {"input": {"mean": 9}, "output": {"mean": 4}})";
  struct Case {
    std::string job;
    const char* expected;
  };
  // Header names are compared without regard to case: "x-session-id" collides with "X-Session-Id"
  // in requestHeaders, and a lower-case "authorization" is still one the harness sets. Several
  // rows check that a key is refused in a format where it would have no effect, so that a job does
  // not ignore it silently.
  const std::vector<Case> cases = {
      {R"({"workload": {)" + turns + R"(, "thinkTimeMs": -1}})",
       "workload.thinkTimeMs must be a number from 0"},
      {R"({"workload": {)" + turns + R"(, "thinkTimeMs": "5"}})",
       "workload.thinkTimeMs must be a number of ms or an object"},
      {R"({"workload": {)" + turns + R"(, "thinkTimeMs": {"mean": 5, "process": "poisson"}}})",
       "workload.thinkTimeMs.process must be \"constant\" or \"exponential\""},
      {R"({"workload": {)" + turns + R"(, "thinkTimeMs": {"process": "constant"}}})",
       "workload.thinkTimeMs.mean is required"},
      {R"({"workload": {)" + turns + R"(, "thinkTimeMs": {"mean": 5, "jitter": 1}}})",
       "workload.thinkTimeMs.jitter is not a known field"},
      {R"({"workload": {)" + single + R"(, "thinkTimeMs": 5}})",
       "workload.thinkTimeMs applies to a workload with turns"},
      {R"({"workload": {)" + turns + R"(, "sessionHeader": "x session"}})",
       "workload.sessionHeader must be an HTTP header name"},
      {R"({"workload": {)" + turns + R"(, "sessionHeader": 7}})",
       "workload.sessionHeader must be an HTTP header name"},
      {R"({"workload": {)" + turns + R"(, "sessionHeader": "authorization"}})",
       "workload.sessionHeader names a header the harness sets"},
      {R"({"requestHeaders": {"X-Session-Id": "a"}, "workload": {)" + turns + R"(, "sessionHeader": "x-session-id"}})",
       "workload.sessionHeader is also in requestHeaders"},
      {R"({"workload": {)" + turns + R"(, "toolResults": 3}})",
       "workload.toolResults must be an object"},
      {R"({"workload": {)" + turns + R"(, "toolResults": {"rounds": 2}}})",
       "workload.toolResults.tokens is required"},
      {R"({"workload": {)" + turns + R"(, "toolResults": {"tokens": 0}}})",
       "workload.toolResults.tokens must be a whole number from 1"},
      {R"({"workload": {)" + turns + R"(, "toolResults": {"tokens": 5, "rounds": 99}}})",
       "workload.toolResults.rounds must be a whole number from 1 to 64"},
      {R"({"workload": {)" + turns + R"(, "toolResults": {"tokens": 5, "more": 1}}})",
       "workload.toolResults.more is not a known field"},
      {R"({"workload": {)" + turns + R"(, "api": "responses", "toolResults": {"tokens": 5}}})",
       "workload.toolResults needs the chat API"},
      {R"({"workload": {"file": "t", "format": "trace", "toolResults": {"tokens": 5}}})",
       "workload.toolResults does not apply to a trace"},
      {R"({"workload": {"file": "t", "format": "trace", "blockTokens": 64}})",
       "workload.blockTokens applies to the mooncake format only"},
      {R"({"workload": {"file": "t", "format": "mooncake", "blockTokens": 0}})",
       "workload.blockTokens must be a whole number from 1 to 65536"},
      {R"({"workload": {"file": "t", "format": "jsonl", "timeScale": 2}})",
       "workload.timeScale applies to the trace and mooncake formats only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    const auto spec = read_spec(c.job);
    ASSERT_FALSE(spec.ok());
    EXPECT_EQ(spec.error().kind(), ErrorKind::JobInvalid);
    EXPECT_NE(spec.error().payload().find(c.expected), std::string::npos) << spec.error().payload();
  }
  // The base here has a single turn, yet the think time is accepted, while the same base with a
  // think time alone is refused above. The tool rounds make the difference, as they add later
  // requests to wait between.
  const auto good = read_spec(R"({"workload": {)" + single +
                              R"(, "thinkTimeMs": {"mean": 250, "process": "exponential"},
                                 "sessionHeader": "x-session-id", "toolResults": {"tokens": 30, "rounds": 2}}})");
  ASSERT_TRUE(good.ok()) << good.error().display();
  EXPECT_EQ((*good)->think.mean_ms, 250);
  EXPECT_TRUE((*good)->think.exponential);
  EXPECT_EQ((*good)->session_header, "x-session-id");
  EXPECT_EQ((*good)->tool_tokens, 30u);
  EXPECT_EQ((*good)->tool_rounds, 2u);
  // This format takes a think time without a "turns" key, since lines of one session become turns.
  // The file "t" need not exist, because reading the spec does not open it.
  const auto moon = read_spec(R"({"workload": {"file": "t", "format": "mooncake", "thinkTimeMs": 10}})");
  ASSERT_TRUE(moon.ok()) << moon.error().display();
  EXPECT_EQ((*moon)->block_tokens, TRACE_BLOCK_TOKENS);
}

// A conversation's requests share one session, conversations differ, a rerun (or a second load)
// gives the same ids, and each point's conversations are new ones.
TEST(WorkloadSessions, SessionIdsAreSeededPerConversation) {
  const auto spec = read_spec(
      R"({"workload": {"synthetic": {"input": {"mean": 9}, "output": {"mean": 4}, "turns": 3, "count": 4},
          "sessionHeader": "x-session-id", "thinkTimeMs": 40}})");
  ASSERT_TRUE(spec.ok()) << spec.error().display();
  // The first star opens the result and the second the optional inside it. No scale is applied, as
  // the test looks at sessions and not at prompt lengths.
  const Workload w = must_load(**spec);
  // Twelve turns at three a conversation fill four conversations, hence four opening requests.
  const auto first = w.prepare("http://e", "m", 12);
  ASSERT_EQ(first.size(), 4u);
  std::set<std::uint64_t> ids;
  for (const auto& r : first) {
    EXPECT_EQ(r.session_header, "x-session-id");
    ASSERT_TRUE(r.later_turns);
    EXPECT_EQ(r.later_turns->think.mean_ms, 40);
    ids.insert(r.session);
  }
  EXPECT_EQ(ids.size(), 4u);
  // Zero stands for a request without a session, so a seeded id must not take that value.
  EXPECT_EQ(ids.count(0), 0u);
  // The rerun needs a new load: calling prepare again on `w` gives the next point, which is what
  // the call further down relies on.
  const Workload again = must_load(**spec);
  const auto rerun = again.prepare("http://e", "m", 12);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(rerun[i].session, first[i].session);
  const auto next_point = w.prepare("http://e", "m", 12);
  for (const auto& r : next_point) EXPECT_EQ(ids.count(r.session), 0u);
  // Without any session key or turns, requests carry no session and no header.
  const auto plain = read_spec(R"({"workload": {"synthetic": {"input": {"mean": 9}, "output": {"mean": 4}}}})");
  for (const auto& r : must_load(**plain).prepare("http://e", "m", 3)) EXPECT_EQ(r.session, 0u);
}

// Block-hash traces: equal ids are equal text, different ids differ, the last block is cut to the
// line's input length, and a session's lines are the turns of one chat, each sent whole.
TEST(WorkloadSessions, BlockHashTraceSharesBlocksAndGathersSessions) {
  TempDir dir;
  // The second and third lines share session "s", the others have none. The ids repeat across
  // lines on purpose: 1 and 2 open three of the prompts, and 4 comes back in the session's second
  // turn.
  const std::string path = dir.write("mooncake.jsonl",
                                     R"({"timestamp": 0, "input_length": 20, "output_length": 4, "hash_ids": [1, 2, 3]}
{"timestamp": 10, "input_length": 24, "output_length": 5, "hash_ids": [1, 2, 4], "session_id": "s"}
{"timestamp": 15, "input_length": 32, "output_length": 6, "hash_ids": [1, 2, 4, 5], "session_id": "s", "delay": 250}
{"timestamp": 30, "input_length": 16, "output_length": 4, "hash_ids": [6, 7]}
)").string();
  Spec spec = file_spec(Kind::Mooncake, path);
  // Small blocks keep the numbers easy to follow: 20 input tokens over three ids are blocks of 8,
  // 8 and 4.
  spec.block_tokens = 8;
  const Workload w = must_load(spec);
  // The line stamped 15 gets no instant of its own. It is a later turn of the session that opened
  // at 10, and it is sent after its delay, not by the clock.
  EXPECT_EQ(w.instants_ms(), (std::vector<double>{0, 10, 30}));
  const auto requests = w.prepare("http://e", "m", 3);
  ASSERT_EQ(requests.size(), 3u);
  // Cuts a prompt into its four-character words, so that the sizes below are token counts.
  // Leftover characters short of a word would be dropped.
  const auto words = [](const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 4 <= text.size(); i += 4) out.push_back(text.substr(i, 4));
    return out;
  };
  // Returns block k, cut at the end of the prompt. The block must start within the prompt, so k *
  // 8 may not exceed the word count. Inside the lambda, `w` is the word list and not the workload.
  const auto block = [&](const std::vector<std::string>& w, std::size_t k) {
    return std::vector<std::string>(w.begin() + k * 8, w.begin() + std::min(w.size(), (k + 1) * 8));
  };
  const auto a = words(Json::parse(requests[0].body)["prompt"]);
  const auto b = words(Json::parse(requests[1].body)["prompt"]);
  ASSERT_TRUE(requests[1].later_turns);
  ASSERT_EQ(requests[1].later_turns->later.size(), 1u);
  // The reference points into the turns that requests[1] holds, so `requests` must stay alive
  // while it is used.
  const generator::ChatTurn& second = requests[1].later_turns->later[0];
  EXPECT_EQ(second.think_ms, 250);
  EXPECT_EQ(second.max_tokens, 6u);
  // This turn has a body of its own with all 32 words, not just the 8 that its new id 5 adds. It
  // repeats the text of ids 1, 2 and 4, which is what a prefix cache would reuse.
  const auto c = words(Json::parse(second.body)["prompt"]);
  const auto d = words(Json::parse(requests[2].body)["prompt"]);
  EXPECT_EQ(a.size(), 20u);
  EXPECT_EQ(b.size(), 24u);
  EXPECT_EQ(c.size(), 32u);
  EXPECT_EQ(block(a, 0), block(b, 0));  // id 1
  EXPECT_EQ(block(a, 1), block(c, 1));  // id 2
  EXPECT_EQ(block(b, 2), block(c, 2));  // id 4
  const auto id4 = block(b, 2);
  EXPECT_EQ(block(a, 2).size(), 4u);  // the last block cut to the input length
  // Only four words of id 3 exist, so they are set against the first four of id 4. Comparing with
  // the whole block would pass on the length alone.
  EXPECT_NE(block(a, 2), std::vector<std::string>(id4.begin(), id4.begin() + 4));  // 3, 4
  EXPECT_NE(block(d, 0), block(a, 0));  // 6, 1
  EXPECT_NE(block(d, 1), block(d, 0));  // 7, 6
  // The session has an id although the spec names no session header.
  EXPECT_NE(requests[1].session, 0u);
}

}  // namespace
}  // namespace tavrin::workload
