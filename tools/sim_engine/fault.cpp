/*
 * Turns a JSON object into a Fault by looking up each key in one table whose entries are readers,
 * small functions that check a value and write one member. Many readers are built from a pointer
 * to the member and, for counts, an allowed range; values that need their own check have a lambda.
 * parse_fault fills a fresh Fault and gives up at the first key or value it cannot accept.
 * FaultQueue::take hands out queued faults, oldest first.
 */
#include "fault.h"

#include <cmath>
#include <functional>
#include <map>

namespace tavrin::sim_engine {

namespace {

using Json = nlohmann::json;
using Reader = std::function<bool(Fault&, const Json&)>;

// Names the type count_into casts to, so that one template serves plain and optional members: both
// uint32_t and optional<uint32_t> give uint32_t.
template <class T>
struct Unwrap {
  using type = T;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
};

// An integer in [min, max] into a member of type T or std::optional<T>.
template <class T>
Reader count_into(T Fault::*member, std::uint64_t min, std::uint64_t max) {
  return [=](Fault& f, const Json& v) {
    // The type test comes first because a negative number or a fraction must not reach the
    // unsigned conversion. The parser stores 5 as unsigned, but not -5 or 5.0.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() < min || v.get<std::uint64_t>() > max) return false;
    // The table passes a max that fits the member's type, so this cast loses nothing.
    f.*member = static_cast<typename Unwrap<T>::type>(v.get<std::uint64_t>());
    return true;
  };
}

Reader flag_into(bool Fault::*member) {
  return [=](Fault& f, const Json& v) {
    if (!v.is_boolean()) return false;
    f.*member = v.get<bool>();
    return true;
  };
}

bool read_ms(const Json& v, double& out) {
  // Zero and fractions are accepted; negative and non-finite delays are refused, and out is then
  // left as it was.
  if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0) return false;
  out = v.get<double>();
  return true;
}

Reader ms_into(double Fault::*member) {
  return [=](Fault& f, const Json& v) { return read_ms(v, f.*member); };
}

bool read_status(const Json& v, std::optional<int>& out) {
  // Limits a status to three digits, so 99 and 1000 are both refused.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() < 100 || v.get<std::uint64_t>() > 999) {
    return false;
  }
  out = v.get<int>();
  return true;
}

const std::map<std::string, Reader, std::less<>>& readers() {
  constexpr std::uint64_t u32 = 0xFFFFFFFFu;
  constexpr std::uint64_t big = std::uint64_t{1} << 30;  // 1 GiB: more is a typo
  // Built on the first call and shared by later ones. A new fault key needs an entry here, or
  // parse_fault reports it as unknown.
  static const std::map<std::string, Reader, std::less<>> table = {
      {"status", [](Fault& f, const Json& v) { return read_status(v, f.status); }},
      {"body",
       [](Fault& f, const Json& v) {
         if (!v.is_string()) return false;
         f.body = v.get<std::string>();
         return true;
       }},
      {"body_bytes", count_into(&Fault::body_bytes, 0, big)},
      {"connection",
       [](Fault& f, const Json& v) {
         // Comparing a JSON value of another type with a string gives false, so a number or null
         // ends in the refusal below without a type test.
         if (v == "refuse") f.connection = ConnectionFault::Refuse;
         else if (v == "reset") f.connection = ConnectionFault::Reset;
         else return false;
         return true;
       }},
      {"head_delay_ms", ms_into(&Fault::head_delay_ms)},
      {"first_token_delay_ms", ms_into(&Fault::first_token_delay_ms)},
      {"token_delay_ms",
       [](Fault& f, const Json& v) {
         // The member is optional, so ms_into does not fit. A given 0 still sets it, which differs
         // from leaving the key out.
         double ms = 0;
         if (!read_ms(v, ms)) return false;
         f.token_delay_ms = ms;
         return true;
       }},
      {"tokens", count_into(&Fault::tokens, 0, u32)},
      {"finish_reason",
       [](Fault& f, const Json& v) {
         if (!v.is_null() && !v.is_string()) return false;
         // Set for null as well, since a null reason and an absent key would otherwise both look
         // like an empty optional.
         f.finish_reason_set = true;
         if (v.is_string()) f.finish_reason = v.get<std::string>();
         return true;
       }},
      {"no_done", flag_into(&Fault::no_done)},
      {"no_usage", flag_into(&Fault::no_usage)},
      {"usage_tokens", count_into(&Fault::usage_tokens, 0, u32)},
      {"stall_after_tokens", count_into(&Fault::stall_after_tokens, 0, u32)},
      {"drop_after_tokens", count_into(&Fault::drop_after_tokens, 0, u32)},
      {"end_after_tokens", count_into(&Fault::end_after_tokens, 0, u32)},
      {"finish_mode",
       [](Fault& f, const Json& v) {
         if (!v.is_string()) return false;
         f.finish_mode = finish_mode_from(v.get<std::string>());
         // A name that yields no mode leaves the optional empty, and that emptiness is what
         // refuses the value.
         return f.finish_mode.has_value();
       }},
      {"tokens_per_event", count_into(&Fault::tokens_per_event, 1, u32)},
      {"events_per_write", count_into(&Fault::events_per_write, 1, u32)},
      {"split_bytes", count_into(&Fault::split_bytes, 1, big)},
      {"split_delay_ms", ms_into(&Fault::split_delay_ms)},
      {"crlf", flag_into(&Fault::crlf)},
      {"noise", flag_into(&Fault::noise)},
      {"oversize_line_bytes", count_into(&Fault::oversize_line_bytes, 0, big)},
      {"oversize_unterminated", flag_into(&Fault::oversize_unterminated)},
      {"invalid_utf8", flag_into(&Fault::invalid_utf8)},
      {"non_json", flag_into(&Fault::non_json)},
      {"empty_text_with_delta", flag_into(&Fault::empty_text_with_delta)},
      {"events_after_done", flag_into(&Fault::events_after_done)},
      {"reject_images", [](Fault& f, const Json& v) { return read_status(v, f.reject_images); }},
      {"reasoning_tokens", count_into(&Fault::reasoning_tokens, 0, u32)},
      {"reasoning_field",
       [](Fault& f, const Json& v) {
         if (!v.is_string() || !reasoning_field_valid(v.get<std::string>())) return false;
         f.reasoning_field = v.get<std::string>();
         return true;
       }},
      {"tool_call",
       [](Fault& f, const Json& v) {
         if (!v.is_boolean()) return false;
         f.tool_call = v.get<bool>();
         return true;
       }},
      {"responses_error",
       [](Fault& f, const Json& v) {
         if (v == "failed") f.responses_error = ResponsesError::Failed;
         else if (v == "error") f.responses_error = ResponsesError::Error;
         else return false;
         return true;
       }},
      {"error_after_tokens", count_into(&Fault::error_after_tokens, 0, u32)},
  };
  return table;
}

}  // namespace

std::optional<Fault> parse_fault(const Json& object, std::string& error) {
  if (!object.is_object()) {
    error = "a fault must be a JSON object";
    return std::nullopt;
  }
  Fault f;
  // Json keeps its keys sorted, so with several bad keys the error names the alphabetically first
  // one, not the first one written.
  for (const auto& [key, value] : object.items()) {
    auto it = readers().find(key);
    if (it == readers().end()) {
      error = "unknown fault key \"" + key + "\"";
      return std::nullopt;
    }
    // A reader may have changed f before it fails; that does no harm, because f is dropped with
    // the error return.
    if (!it->second(f, value)) {
      error = "invalid value for fault key \"" + key + "\": " + value.dump();
      return std::nullopt;
    }
  }
  return f;
}

Fault FaultQueue::take() {
  // An empty queue yields a default Fault, so the caller needs no separate case for normal
  // behaviour.
  if (queue_.empty()) return {};
  Fault f = std::move(queue_.front());
  queue_.pop_front();
  return f;
}

}  // namespace tavrin::sim_engine
