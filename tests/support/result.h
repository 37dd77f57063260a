// The error of a Result, or nothing when it succeeded: lets tests put the outcomes of
// several operations into one table.
#pragma once

#include <optional>

#include "util/error.h"

namespace parcelry::testing {

template <class T>
std::optional<Error> ErrorOf(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

}  // namespace parcelry::testing
