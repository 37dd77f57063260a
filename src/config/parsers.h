// The configuration file parsers, one per accepted format. Each is a pure function from
// the file's text to a value tree whose root is a map and whose keys are all lower-cased
// (see value.h); none throws, and none crashes, recurses without bound or hangs on any
// input. On a syntax error the result is an error whose text names the format and the
// line ("ini: line 3: missing \"=\" in \"port 9000\""); the loader puts it after
// "While parsing config: ".
//
// YAML, JSON and TOML go through yaml-cpp, nlohmann-json and toml++; HCL, INI, Java
// properties and dotenv are small parsers of our own. In the flat formats (properties,
// dotenv) and in INI section names, a dotted name nests: "server.port" becomes the
// member port of the map server.
#pragma once

#include <string_view>

#include "config/value.h"
#include "util/error.h"

namespace parcelry::config {

// YAML, first document only. Plain scalars take the types of the YAML 1.2 core schema
// (null, bool, decimal/0o/0x integers, floats, .inf/.nan); quoted and block scalars are
// text. Aliases are expanded, up to a fixed number of nodes; merge keys (`<<: *base`)
// add the members that a mapping does not set itself. A repeated key is an error.
[[nodiscard]] Result<Value> ParseYAML(std::string_view text);

// JSON. Every number becomes a double, as a generic JSON decoder reads it.
[[nodiscard]] Result<Value> ParseJSON(std::string_view text);

// TOML 1.0. Dates and times become their TOML text.
[[nodiscard]] Result<Value> ParseTOML(std::string_view text);

// HCL: attributes `key = value` (or `key: value`), blocks `name ["label"...] { ... }`
// (labels nest, repeated blocks merge), strings with escapes, heredocs, numbers, bools,
// lists and objects; comments `#`, `//` and `/* */`.
[[nodiscard]] Result<Value> ParseHCL(std::string_view text);

// INI: `[section]` headers (a dotted name nests), `key = value` or `key: value` lines,
// full-line comments `;` and `#`, and inline comments after white space. A value in
// matching single or double quotes is taken without them. Values are text.
[[nodiscard]] Result<Value> ParseINI(std::string_view text);

// Java .properties: `key=value`, `key: value` or `key value`; comments `#` and `!`;
// line continuation with a trailing backslash; escapes \t \n \r \f \uXXXX and \<char>.
// Values are text.
[[nodiscard]] Result<Value> ParseProperties(std::string_view text);

// dotenv: `KEY=value` lines, an optional `export ` prefix, `#` comments, values bare,
// in single quotes (literal) or in double quotes (with \n \r \t \" \\ escapes, may span
// lines). Values are text.
[[nodiscard]] Result<Value> ParseDotenv(std::string_view text);

}  // namespace parcelry::config
