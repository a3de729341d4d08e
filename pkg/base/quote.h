// Go-style quoting of texts ("%q") and the plain and quoted forms of text lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorix::base {

// The text in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \" for those
// characters, \xNN for other control bytes below 0x20 and for each byte that is not part of valid
// UTF-8, \uNNNN or \UNNNNNNNN for DEL (0x7F, written \u007f) and other code points that are not
// printable; printable UTF-8 is kept as it is. Hex digits are lower-case.
std::string Quote(std::string_view s);

// A list of quoted texts: ["a" "b"]; an empty list is [].
std::string QuoteList(const std::vector<std::string>& items);

// s with each control character written as Quote writes it, without the quotes ("\x1b", "\n",
// "\u009b"): the code points below 0x20, DEL and U+0080 to U+009F, and the bytes 0x80 to 0x9F
// that are no part of a UTF-8 sequence, which a terminal may also take for controls. Everything
// else stays as it is. For texts from outside that are printed to a terminal.
std::string EscapeControls(std::string_view s);

// s with the five XML entities escaped (& < > " '), for text and attribute values of XML output.
std::string EscapeXML(std::string_view s);

// s as one shell word in single quotes; each ' inside becomes '\''.
std::string ShellQuote(std::string_view s);

// The plain form of a list of texts: [a b]; an empty list is [].
std::string FormatList(const std::vector<std::string>& items);

// True for the code points that Quote keeps as they are: letters, marks, numbers, punctuation
// and symbols, and the ASCII space. Other spaces, control and format characters, private-use
// and unassigned code points are not printable.
bool IsPrint(char32_t r);

}  // namespace quorix::base
