// The API key kept out of every text a person or a file is shown. An engine (or a gateway in
// front of it) may echo the key back in an error body, a model id or a header; the echo may be
// escaped (JSON "\u002d", "\/", "%2D", "&#45;"), split by markup, or cut. Text that came from
// the engine is masked with mask_secret after each step that changes it (tags dropped, escapes
// kept, a cut), and every line written through the console is masked once more with the key
// given to set_secret.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::console {

// The shortest piece of a key that is masked wherever it stands: shorter pieces are common
// text, longer ones name the key.
inline constexpr std::size_t SECRET_PIECE = 8;

// Replaces with "[key]" every run of `text` that spells the key or a piece of it at least
// SECRET_PIECE characters long (the whole key when it is shorter), each character written as
// itself or as one of the escapes above (hex digits in either case). Then cuts `text` to at
// most `limit` bytes (at a UTF-8 character boundary); when it was cut, a tail that spells the
// beginning of the key is masked too, so a key across the cut leaves no piece behind. An empty
// key masks nothing. Linear in the text for a given key.
void mask_secret(std::string& text, std::string_view key, std::size_t limit = std::string::npos);

// The key that write_line masks in every line from now on (empty: none). Set once the key is
// known, before engine text can be written.
void set_secret(std::string key);

// The key given to set_secret.
std::string secret();

// Another value kept out of every line as the key is (a header of the caller's own that may
// be a credential). Set before engine text can be written.
void add_secret(std::string value);

// Masks the key and every value given to add_secret in `text`.
void mask_secrets(std::string& text);

// `url` without the user and password of its authority ("http://u:p@host/x" -> "http://host/x");
// an "@" in its path, query or fragment is left as it is.
std::string without_credentials(std::string_view url);

}  // namespace tavrin::console
