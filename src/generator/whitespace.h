// Trimming of Unicode white space (the White_Space property) from UTF-8 text.
#pragma once

#include <string_view>

namespace tavrin::generator {

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// `text` without leading and trailing white space code points. Bytes that are not valid
// UTF-8 count as non-space, so invalid input is never cut inside a sequence.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tavrin::generator
