#pragma once
// What the client logs or prints of an answer from the network: a short
// prefix and the answer's full length, so that a server (or whoever answers
// in its place) cannot fill the log or the terminal.

#include <cstddef>
#include <string>
#include <string_view>

// Enough for a status line, the usual headers and a short body or error text.
inline constexpr std::size_t kBoundedTextBytes = 2048;

// text itself when it has at most limit bytes; otherwise its first bytes, cut
// before a UTF-8 sequence that would not fit whole, then "... (<size> bytes)".
std::string BoundedText(std::string_view text, std::size_t limit = kBoundedTextBytes);
