// Text helpers with Go's semantics: splitting, joining, trimming, ASCII case mapping and strict
// decimal number parsing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quorix::base {

// All pieces of s between the separators. Split("", ",") gives one empty piece; an empty sep
// splits s into its UTF-8 sequences (each invalid byte on its own).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// At most n pieces, the last one holding the unsplit rest; n == 0 gives no pieces and n < 0 all.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
// s without the given prefix (suffix) when it has one, otherwise s unchanged.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// ASCII case mapping; other bytes are left alone.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// Decimal integers over the whole text, without blanks. ParseInt accepts one leading "+" or "-";
// ParseUint accepts no sign. bits (8, 16, 32 or 64; 0 means 64) bounds the value. Errors read
// `strconv.ParseInt: parsing "5x": invalid syntax` and
// `strconv.ParseInt: parsing "999999999999999999999": value out of range`
// (strconv.ParseUint for ParseUint).
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
// Accepts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False; otherwise
// `strconv.ParseBool: parsing "x": invalid syntax`.
Result<bool> ParseBool(std::string_view s);

}  // namespace quorix::base
