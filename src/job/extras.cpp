// The job's additions to every request: body fields and headers of the user's own.

#include <algorithm>

#include "job/job.h"

namespace tavrin::job {

namespace {

using jsonval::Json;

BenchError invalid(const std::string& field, const std::string& what) {
  return BenchError::job_invalid(field + " " + what);
}

bool same_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// An HTTP field name: one or more token characters.
bool is_token(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// A field value that cannot end its header line or start another.
bool is_field_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Unsigned, because a negative char from UTF-8 text would pass for a control character below
    // 0x20. Tab is the one control character let through.
    const auto u = static_cast<unsigned char>(c);
    return u == '\r' || u == '\n' || u == 0 || (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Checks the top-level names, by exact case, and leaves what is nested in their values alone.
// `out.fields` is written only after the last name has passed; null counts as absent.
Status read_fields(const Json& job, RequestExtras& out) {
  const auto it = job.find("requestFields");
  if (it == job.end() || it->is_null()) return ok_status();
  if (!it->is_object()) return invalid("requestFields", "must be an object");
  for (const auto& [key, value] : it->items()) {
    if (std::find(OWNED_FIELDS.begin(), OWNED_FIELDS.end(), key) != OWNED_FIELDS.end()) {
      return invalid("requestFields." + key, "is set by the harness and cannot be given");
    }
    for (const MeasureField& f : MEASURE_FIELDS) {
      if (f.name == key) {
        return invalid("requestFields." + key, std::string(f.effect) +
                                                   ", which changes what is measured: it cannot be given");
      }
    }
  }
  out.fields = *it;
  return ok_status();
}

// Whether the job's workload goes to the Messages API.
bool messages_api(const Json& job) {
  const auto workload = job.find("workload");
  if (workload == job.end() || !workload->is_object()) return false;
  const auto api = workload->find("api");
  // A value of another type compares unequal, so a malformed "api" is not reported here.
  return api != workload->end() && *api == "messages";
}

// A header's value: its text, or the value of the variable {"env": "NAME"} names.
Expected<std::string> header_value(const std::string& field, const Json& value,
                                   const EnvLookup& env) {
  if (value.is_string()) return value.get<std::string>();
  // The object must hold "env" and nothing else, so an extra member is refused rather than
  // ignored.
  const bool named = value.is_object() && value.size() == 1 && value.contains("env") &&
                     value["env"].is_string() && !value["env"].get_ref<const std::string&>().empty();
  if (!named) return invalid(field, "must be a string or {\"env\": \"NAME\"}");
  const std::string name = value["env"].get<std::string>();
  std::optional<std::string> text = env(name);
  // The errors name the variable and never its value, which may be a secret.
  if (!text) return invalid(field, "names the environment variable " + name + ", which is not set");
  // An empty value is a secret that did not arrive (a Secret without the key), never a header.
  if (text->empty()) {
    return invalid(field, "names the environment variable " + name + ", which is empty");
  }
  return std::move(*text);
}

// Takes the headers one by one: the name is checked against the token rule and the owned lists,
// then the value is resolved, checked and its name compared with those already taken. The first
// error returns, so the environment is not consulted for a refused name.
Status read_headers(const Json& job, RequestExtras& out, const EnvLookup& env) {
  const bool messages = messages_api(job);
  const auto it = job.find("requestHeaders");
  if (it == job.end() || it->is_null()) return ok_status();
  if (!it->is_object()) return invalid("requestHeaders", "must be an object");
  for (const auto& [name, value] : it->items()) {
    const std::string field = "requestHeaders." + name;
    if (!is_token(name)) return invalid(field, "is not a valid HTTP header name");
    for (std::string_view owned : OWNED_HEADERS) {
      if (same_ascii_case(name, owned)) {
        return invalid(field, "is set by the harness and cannot be given");
      }
    }
    for (std::string_view owned : MESSAGES_OWNED_HEADERS) {
      // A name on this list is refused only when the workload uses the Messages API; elsewhere the
      // user may set it.
      if (messages && same_ascii_case(name, owned)) {
        return invalid(field, "is set by the harness on the Messages API and cannot be given");
      }
    }
    Expected<std::string> text = header_value(field, value, env);
    if (!text) return text.take_error();
    // Tested on the resolved text, so a variable that ends in a newline is refused here, not
    // trimmed.
    if (!is_field_value(*text)) return invalid(field, "must not hold line breaks or control characters");
    // Header names have no case: two that differ only in it would both go out.
    for (const auto& [seen, ignored] : out.headers) {
      // With "X-Tag" taken, "x-tag" is refused here; names equal in case too cannot occur twice,
      // as the keys of a parsed JSON object are unique.
      if (same_ascii_case(seen, name)) {
        return invalid(field, "names the header requestHeaders." + seen +
                                  " again (header names have no case)");
      }
    }
    out.headers.emplace_back(name, std::move(text).value());
  }
  return ok_status();
}

}  // namespace

Expected<RequestExtras> read_request_extras(std::string_view text) {
  return read_request_extras(text, process_env);
}

Expected<RequestExtras> read_request_extras(std::string_view text, const EnvLookup& env) {
  // With exceptions off, text that is not JSON parses to a discarded value, which is no object: it
  // gives empty extras without an error. Job::parse_json runs parse_raw on the same text first.
  const Json job = Json::parse(text, nullptr, false);
  RequestExtras out;
  if (!job.is_object()) return out;
  // Fields go first, so when both parts are wrong the error is about requestFields.
  if (Status s = read_fields(job, out); !s) return s.take_error();
  if (Status s = read_headers(job, out, env); !s) return s.take_error();
  return out;
}

}  // namespace tavrin::job
