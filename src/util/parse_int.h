// Integers in text, read by the rules of Go's strconv.ParseInt and ParseUint with a
// bit size of 64, error messages included: the configuration loader reports them word
// for word ("cannot parse 'server.port' as int: strconv.ParseInt: parsing \"8o\":
// invalid syntax"), and the admin console's YAML reader types plain scalars with them.
//
// Base 0 takes the base from the text's prefix: "0b" or "0B" binary, "0o", "0O" or a
// lone leading "0" octal, "0x" or "0X" hexadecimal, decimal otherwise; only then may
// underscores separate digits ("1_000", "0x_ff"). Bases 2 to 36 take the digits alone.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace parcelry {

// The causes of ParseInt's and ParseUint's errors, recognised with Is.
inline const Error ErrIntSyntax = Error::New("invalid syntax");
inline const Error ErrIntRange = Error::New("value out of range");

// An optional sign, then ParseUint's forms; the value must fit int64_t. Errors:
// "strconv.ParseInt: parsing <Quote(text)>: invalid syntax" (ErrIntSyntax),
// "...: value out of range" (ErrIntRange), "...: invalid base <base>" for a base that
// is neither 0 nor within 2..36.
[[nodiscard]] Result<int64_t> ParseInt(std::string_view text, int base);

// Digits without a sign; the value must fit uint64_t. Errors as ParseInt's, from
// "strconv.ParseUint".
[[nodiscard]] Result<uint64_t> ParseUint(std::string_view text, int base);

}  // namespace parcelry
