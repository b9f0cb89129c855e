// Double-quoted string literals, as messages show user-supplied values (`%q`).
//
// quote() wraps a byte string in double quotes so that it reads unambiguously on one line:
// `"` and `\` are backslashed; \a \b \f \n \r \t \v use their short escapes; other ASCII
// control bytes and DEL become \xNN; every byte that is not part of valid UTF-8 becomes \xNN;
// a valid character that is not printable becomes \uNNNN (below U+10000) or \UNNNNNNNN;
// printable characters, non-ASCII ones included, are kept as they are.
//
// "Printable" means a letter, mark, number, punctuation or symbol, or the ASCII space. Not
// printable: controls, the other space and line/paragraph separators, format characters,
// surrogates, private-use characters and noncharacters. Code points not yet assigned by
// Unicode are treated as printable.
//
// Any input is accepted. Pure function: safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace travik::base {

std::string quote(std::string_view s);

// Wraps s in double quotes with `"` and `\` backslashed and every byte outside printable
// ASCII written as \xNN, so that a stray byte cannot garble an error message that shows
// raw input.
std::string quoteBytes(std::string_view s);

}  // namespace travik::base
