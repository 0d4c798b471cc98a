// The API key kept out of every text a person or a file is shown. An engine (or a gateway in
// front of it) may echo the key back in an error body, a model id or a header; the echo may be
// escaped (JSON "\u002d", "\/", "%2D", "&#45;"), split by markup, or cut. Text that came from
// the engine is masked with a SecretMask after each step that changes it (tags dropped, escapes
// kept, a cut), and every line written through the console is masked once more with the key
// given to set_secret and the values given to add_secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavrin::console {

// The shortest piece of a key that is masked wherever it stands: shorter pieces are common
// text, longer ones name the key.
inline constexpr std::size_t SECRET_PIECE = 8;

// One or more secrets, ready to be masked in any text. Built once (time linear in the secrets'
// length); masking then costs time linear in the text, whatever the secrets' length or number.
class SecretMask {
 public:
  SecretMask() = default;
  // Empty values are passed over.
  explicit SecretMask(const std::vector<std::string>& secrets);

  // Replaces with "[key]" every run of `text` that spells a secret or a piece of one at least
  // SECRET_PIECE characters long (the whole secret when it is shorter): a run in which every
  // SECRET_PIECE consecutive characters are a piece of a secret. Each character may be written
  // as itself or as one of the escapes above (hex digits in either case, "&lt;" and the like
  // too), and markup tags ("<b>", also escaped) inside the run are passed over, so a key that
  // markup cut into short pieces is masked whole, tags and all. Then cuts `text` to at most
  // `limit` bytes (at a UTF-8 character boundary); when it was cut, a tail that spells the
  // beginning of a secret is masked too, so a secret across the cut leaves no piece behind.
  void mask(std::string& text, std::size_t limit = std::string::npos) const;

  bool empty() const { return secrets_.empty(); }

 private:
  struct Secret {
    std::string text;
    std::vector<std::uint32_t> border;  // KMP failure function: the tail at a cut
  };
  using Run = std::pair<std::size_t, std::size_t>;  // first and last place, inclusive
  // The runs of `values` (characters as read, -1 for one that no secret holds) to mask, as
  // places in `values`.
  void find_runs(const std::vector<int>& values, std::vector<Run>& runs) const;
  void mask_tail(std::string& text) const;

  std::vector<Secret> secrets_;
  std::unordered_set<std::uint64_t> pieces_;  // every SECRET_PIECE characters of a secret, packed
  // One bit per hash of a piece in `pieces_`: most places of a text are passed over at the
  // cost of a bit read.
  std::vector<std::uint64_t> filter_;
  bool maybe_piece(std::uint64_t packed) const;
  std::vector<std::unordered_set<std::uint64_t>> short_;  // [n]: the secrets of n < SECRET_PIECE
};

// SecretMask({key}).mask(text, limit). An empty key masks nothing.
void mask_secret(std::string& text, std::string_view key, std::size_t limit = std::string::npos);

// The key that write_line masks in every line from now on (empty: none). Set once the key is
// known, before engine text can be written.
void set_secret(std::string key);

// The key given to set_secret.
std::string secret();

// Another value kept out of every line as the key is (a header of the caller's own that may
// be a credential). Set before engine text can be written.
void add_secret(std::string value);

// Masks the key and every value given to add_secret in `text` (one SecretMask, built as they
// are given).
void mask_secrets(std::string& text);

// `url` without the user and password of its authority ("http://u:p@host/x" -> "http://host/x");
// an "@" in its path, query or fragment is left as it is.
std::string without_credentials(std::string_view url);

}  // namespace tavrin::console
