// Reading a Prometheus text exposition in tests: the value of one sample line.
#pragma once

#include <sstream>
#include <string>

namespace parcelry::testing {

// The value of the sample line `series` (name and labels exactly as exposed), or -1
// when there is none.
inline double SampleOf(const std::string& exposition, const std::string& series) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

}  // namespace parcelry::testing
