#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pagecast::drawio {

// `text` between double quotes, escaped so that the result is one line of
// printable text whatever bytes `text` holds:
//   a double quote or a backslash    -> the same behind a backslash
//   bell, BS, FF, LF, CR, tab, VT    -> \a \b \f \n \r \t \v
//   other bytes below 0x20, and 0x7f -> \x1b (two lower-case hex digits)
//   a byte that is not valid UTF-8   -> \xff
//   a character that is no letter, mark, number, punctuation or symbol,
//   other than the plain space       -> \u00a0, or \U000e0001 above U+FFFF
//   anything else (é, ß, 日)          -> itself
std::string Quote(std::string_view text);

// `text` as one word for a POSIX shell: as it is when it holds only bytes
// that need no quoting, else between single quotes, a single quote inside
// written as '\''. Every byte comes through unchanged.
std::string ShellQuote(std::string_view text);

// `words` as a command line for a POSIX shell: each as ShellQuote writes
// it, one space between them.
std::string ShellWords(std::span<const std::string> words);

}  // namespace pagecast::drawio
