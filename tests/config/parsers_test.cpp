/*
 * Checks seven text-format parsers through one shared function-pointer type, so that a table row
 * can pair a text with whichever parser reads it. Two tables pin the value tree built from valid
 * text and the start of the message for broken text. Another test feeds oversized, deeply nested
 * and randomly mutated text to all the parsers and asks only for a well-formed result or a
 * non-empty error. The depth limit on dotted keys has its own table, with one case on each side of
 * the limit. The last test pins the text form of values, which the tree test relies on for its
 * failure output.
 */
#include "config/parsers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "config/value.h"

namespace parcelry::config {
namespace {

using Parser = Result<Value> (*)(std::string_view);
using M = Value::Map;
using L = Value::List;

// The parameter type turns a literal such as 10 into an int64_t before Value sees it, so a row
// states an integer on purpose. D does the same for doubles: the YAML text 1e3 is expected as
// D(1000), not I(1000).
Value I(int64_t v) { return Value(v); }
Value D(double v) { return Value(v); }

// One valid text and the complete tree it must give. Because the whole tree is compared, a key
// that is missing or one too many fails the row.
struct ParserCase {
  const char* name;
  Parser parse;
  std::string text;
  Value want;
};

// Keys are expected in lower case at every level whatever the input's spelling: "Nested: {Deep:
// {K: v}}" must give nested, deep, k. Values keep their case and type, so a new row needs
// lower-case keys in its wanted tree.
TEST(ParsersTest, BuildTheValueTree) {
  const ParserCase cases[] = {
      // YAML: the core schema for plain scalars, text for quoted ones.
      {"yaml core types", ParseYAML,
       "Int: 10\nLead: 010\nhex: 0x1F90\noct: 0o17\nneg: -3\nf: 9000.9\nexp: 1e3\ninf: -.inf\n"
       "t: True\nn: ~\nempty:\ns: \"08080\"\nu: 1_000\nword: yes\nlist: [a, 'b']\n",
       M{{"int", I(10)},
         {"lead", I(10)},
         {"hex", I(8080)},
         {"oct", I(15)},
         {"neg", I(-3)},
         {"f", D(9000.9)},
         {"exp", D(1000)},
         {"inf", D(-INFINITY)},
         {"t", Value(true)},
         {"n", Value()},
         {"empty", Value()},
         {"s", Value("08080")},
         {"u", Value("1_000")},
         {"word", Value("yes")},
         {"list", L{Value("a"), Value("b")}}}},
      {"yaml block scalar and alias", ParseYAML, "a: &x |\n  line\nb: *x\nNested: {Deep: {K: v}}\n",
       M{{"a", Value("line\n")}, {"b", Value("line\n")}, {"nested", M{{"deep", M{{"k", Value("v")}}}}}}},
      {"yaml merge keys", ParseYAML,
       "base: &b {port: 1, id: x}\nextra: &e {level: debug}\nserver:\n  <<: [*b, *e]\n  port: 2\n",
       M{{"base", M{{"port", I(1)}, {"id", Value("x")}}},
         {"extra", M{{"level", Value("debug")}}},
         {"server", M{{"port", I(2)}, {"id", Value("x")}, {"level", Value("debug")}}}}},
      {"yaml empty document", ParseYAML, "# nothing\n", M{}},
      // JSON: every number is a double.
      {"json", ParseJSON, R"({"A": 1, "b": [true, null, "x", 1.5e2], "C": {"D": {}}})",
       M{{"a", D(1)}, {"b", L{Value(true), Value(), Value("x"), D(150)}}, {"c", M{{"d", M{}}}}}},
      {"json null document", ParseJSON, "null", M{}},
      // TOML.
      {"toml", ParseTOML,
       "top = 1\n[Server]\nPort = 0x1F90\nratio = 0.5\non = true\nd = 1979-05-27\n[a.b]\nc = ['x', \"y\"]\n",
       M{{"top", I(1)},
         {"server", M{{"port", I(8080)}, {"ratio", D(0.5)}, {"on", Value(true)}, {"d", Value("1979-05-27")}}},
         {"a", M{{"b", M{{"c", L{Value("x"), Value("y")}}}}}}}},
      // HCL.
      {"hcl blocks, labels, merge", ParseHCL,
       "Server { port = 1 }\nserver { id = \"x\" }\nsvc \"web\" \"v1\" { on = true }\n"
       "list = [1, -2.5, \"a\\tb\", [], {k = \"v\"}]\nobj = { a = 1, \"B\": 2 }\nnone = null\n",
       M{{"server", M{{"port", I(1)}, {"id", Value("x")}}},
         {"svc", M{{"web", M{{"v1", M{{"on", Value(true)}}}}}}},
         {"list", L{I(1), D(-2.5), Value("a\tb"), L{}, M{{"k", Value("v")}}}},
         {"obj", M{{"a", I(1)}, {"b", I(2)}}},
         {"none", Value()}}},
      {"hcl heredoc and comments", ParseHCL,
       "# one\n// two\n/* three\n */ a = <<EOF\nline 1\n  line 2\nEOF\nb = <<-X\n    in\n      more\n    X\n",
       M{{"a", Value("line 1\n  line 2\n")}, {"b", Value("in\n  more\n")}}},
      // INI.
      {"ini sections and comments", ParseINI,
       "top = 1\n# c\n; c\n[Server]\nPort = 9000 ; comment\nurl = http://x/#frag\nq = \"a ; b\"\n"
       "e =\n[a.b]\nk: v\n[empty]\n",
       M{{"top", Value("1")},
         {"server",
          M{{"port", Value("9000")}, {"url", Value("http://x/#frag")}, {"q", Value("a ; b")}, {"e", Value("")}}},
         {"a", M{{"b", M{{"k", Value("v")}}}}},
         {"empty", M{}}}},
      // properties.
      {"properties", ParseProperties,
       "# c\n! c\n  Server.Port = 9000\nkey\\ with\\:seps=v\\tx\nspaced   value here\ncont = a\\\n    b\\\\\n"
       "uni=\\u00e9\\uD83D\\uDE00\nempty\n",
       M{{"server", M{{"port", Value("9000")}}},
         {"key with:seps", Value("v\tx")},
         {"spaced", Value("value here")},
         {"cont", Value("ab\\")},
         {"uni", Value("\xC3\xA9\xF0\x9F\x98\x80")},
         {"empty", Value("")}}},
      {"properties later line wins over a prefix", ParseProperties, "a=1\na.b=2\n", M{{"a", M{{"b", Value("2")}}}}},
      // dotenv.
      {"dotenv", ParseDotenv,
       "# c\nexport A=1\nB = \"x\\ny\" # c\nC='raw \\n'\nD=val # c\nE=a#b\nserver.Port=9000\nF=\"multi\nline\"\nG=\n",
       M{{"a", Value("1")},
         {"b", Value("x\ny")},
         {"c", Value("raw \\n")},
         {"d", Value("val")},
         {"e", Value("a#b")},
         {"server", M{{"port", Value("9000")}}},
         {"f", Value("multi\nline")},
         {"g", Value("")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.parse(c.text);
    // Must stop here on failure, because the lines below dereference the result. An ASSERT leaves
    // the whole test, so the rows after a failing one do not run.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Compared as text first, since a mismatch then prints both trees in readable form. Text alone
    // is not enough: the string "1" and the integer 1 both print as 1, which is why the values
    // themselves are compared next.
    EXPECT_EQ(GoFormat(*got), GoFormat(c.want));
    EXPECT_TRUE(*got == c.want);
  }
}

TEST(ParsersTest, SyntaxErrorsNameTheLine) {
  struct Case {
    const char* name;
    Parser parse;
    std::string text;
    std::string want;
  } cases[] = {
      {"yaml bad indentation", ParseYAML, "a: 1\nb:\n  c: 1\n d: 2\n", "yaml: line 4: "},
      {"yaml duplicate key", ParseYAML, "a: 1\nb: 2\na: 3\n",
       "yaml: line 3: mapping key \"a\" already defined at line 1"},
      {"yaml scalar document", ParseYAML, "\n\nhello\n", "yaml: line 3: the document is not a mapping"},
      {"json array document", ParseJSON, "[1]", "json: cannot unmarshal array into Go value of type map"},
      {"json truncated", ParseJSON, "{\n\"a\": ", "json: parse error at line 2, column 6"},
      {"json empty", ParseJSON, "", "json: parse error at line 1, column 1"},
      {"toml duplicate key", ParseTOML, "a = 1\n\na = 2\n", "toml: line 3: "},
      {"hcl unterminated string", ParseHCL, "a = 1\nb = \"x\n", "hcl: line 2: string literal not terminated"},
      {"hcl unterminated comment", ParseHCL, "a = 1\n/* x\n\n", "hcl: line 2: comment not terminated"},
      {"hcl missing value", ParseHCL, "a = 1\n\nb =\n", "hcl: line 4: expected a value, got end of file"},
      {"hcl bad list", ParseHCL, "a = [1 2]\n", "hcl: line 1: expected \",\" or \"]\", got \"2\""},
      {"hcl stray character", ParseHCL, "a = 1\n@\n", "hcl: line 2: illegal character \"@\""},
      {"hcl heredoc open", ParseHCL, "a = <<EOF\nx\n", "hcl: line 1: heredoc not terminated"},
      {"ini empty section", ParseINI, "a=1\n[ ]\n", "ini: line 2: empty section name"},
      {"ini empty key", ParseINI, "= 1\n", "ini: line 1: empty key in \"= 1\""},
      {"properties short escape", ParseProperties, "a=\\u12\n", "properties: line 1: malformed \\uxxxx encoding"},
      {"dotenv unterminated quote", ParseDotenv, "A=1\nB=\"open\nmore\n", "dotenv: line 2: unterminated quoted value"},
      {"dotenv text after quote", ParseDotenv, "A='x' y\n",
       "dotenv: line 1: unexpected text after quoted value: \"y\""},
      {"dotenv bad key", ParseDotenv, "\n\n-A=1\n", "dotenv: line 3: invalid key at \"-A=1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.parse(c.text);
    // Guards the error() call below, and prints the tree if the parser accepted the text after
    // all.
    ASSERT_FALSE(got.has_value()) << GoFormat(*got);
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
}

// Every input goes to every parser, not just to the one for its format, so each of them also meets
// text written for the others. A crash or a hang is the failure looked for here; whether a given
// text is accepted or refused does not matter.
TEST(ParsersTest, HostileInputEndsWithAResult) {
  const Parser parsers[] = {ParseYAML, ParseJSON, ParseTOML, ParseHCL, ParseINI, ParseProperties, ParseDotenv};
  // The long runs of brackets would exhaust the stack of a parser that recursed once per bracket
  // without a limit. The string with the NUL byte is built with an explicit length of 5, as the
  // constructor would otherwise stop at the NUL and give an empty string.
  std::vector<std::string> inputs = {
      std::string(100000, '['),
      std::string(100000, '{'),
      "a = " + std::string(100000, '['),
      "a: " + std::string(100000, '['),
      "a = " + std::string(50000, '{') + "\n",
      std::string(20000, '\\'),
      std::string("\0\xff\xfe\"'", 5),
      // Nested aliases that would expand to 10^9 nodes.
      "a: &a [x,x,x,x,x,x,x,x,x,x]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\nc: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]\n"
      "d: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]\ne: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\n"
      "f: &f [*e,*e,*e,*e,*e,*e,*e,*e,*e,*e]\ng: &g [*f,*f,*f,*f,*f,*f,*f,*f,*f,*f]\n"
      "h: [*g,*g,*g,*g,*g,*g,*g,*g,*g,*g]\n",
  };
  std::string nested;
  // Opens 300 blocks, "k0 {", "k1 {" and so on, and closes none, so the input ends at its deepest
  // point.
  for (int i = 0; i < 300; ++i) nested += "k" + std::to_string(i) + " {\n";
  inputs.push_back(nested);
  std::string deepYaml;
  // Line i is indented by i spaces, which makes each k the value of the k above it: 300 nested
  // mappings without a single bracket.
  for (int i = 0; i < 300; ++i) deepYaml += std::string(i, ' ') + "k:\n";
  inputs.push_back(deepYaml);
  // Random mutations of small valid files of every format.
  const std::string seeds[] = {
      "server:\n  port: 9000\ncors:\n  allowed_origins: [a, b]\n",
      R"({"server": {"port": 9000}, "cors": {"allowed_origins": ["a"]}})",
      "[server]\nport = 9000\n[cors]\nallowed_origins = [\"a\"]\n",
      "server {\n port = 9000\n}\nx = <<EOF\ny\nEOF\n",
      "[server]\nport = 9000 ; c\n",
      "server.port=9000\\\n  1\n",
      "export A=\"x\\ny\"\nB='z'\n",
  };
  // The constant seed gives the same mutations on every run, so a failure can be reproduced. The
  // standard fixes the output of mt19937 but not that of the distributions, and taking remainders
  // keeps the sequence the same across standard libraries.
  std::mt19937 rng(12345);
  // Mainly characters with a meaning in at least one format: brackets, quotes, separators, comment
  // signs, whitespace and the signs of YAML anchors and merge keys.
  const std::string alphabet = "[]{}:=,\"'\\#;!\n \t-<>*&|.0xe";
  for (const auto& seed : seeds) {
    // Seven seeds with 200 rounds each add 1,400 inputs to the 10 above, and each goes through
    // seven parsers. Raising this number multiplies the running time accordingly.
    for (int round = 0; round < 200; ++round) {
      std::string s = seed;
      int edits = 1 + static_cast<int>(rng() % 4);
      // Deletions can empty the string, and the remainder by s.size() below would then divide by
      // zero. The position is drawn anew for each edit because the length changes.
      for (int e = 0; e < edits && !s.empty(); ++e) {
        size_t at = rng() % s.size();
        switch (rng() % 3) {
          case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
          case 1: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
          // Removes one to three characters. Near the end erase stops at the last character, so
          // the count may reach past it; only the position has to be in range.
          default: s.erase(at, 1 + rng() % 3);
        }
      }
      inputs.push_back(std::move(s));
    }
  }
  for (const auto& input : inputs) {
    for (Parser parse : parsers) {
      auto got = parse(input);
      if (got) {
        // A successful parse has a map at the top whatever the text was, as the empty YAML
        // document and the JSON null show above.
        EXPECT_TRUE(got->IsMap());
      } else {
        EXPECT_FALSE(got.error().Message().empty());
      }
    }
  }
}

// A dotted key nests one map per element in the flat formats: a key of a few hundred
// thousand dots used to build a tree so deep that destroying it overflowed the stack.
// Keys of up to kMaxDepth elements are taken; longer ones are refused like deep nesting
// in the other formats.
TEST(ParsersTest, DottedKeysNestNoDeeperThanTheLimit) {
  // Builds a key of the given number of elements, which has one dot fewer: dotted(3) is "a.a.a".
  // The argument must be at least 1, since the first element is there in any case.
  auto dotted = [](int elements) {
    std::string key = "a";
    for (int i = 1; i < elements; ++i) key += ".a";
    return key;
  };
  // The longest key taken and the shortest one refused, so that a limit off by one in either
  // direction fails a row.
  const std::string deepest = dotted(kMaxDepth);
  const std::string tooDeep = dotted(kMaxDepth + 1);
  const std::string huge = dotted(300000);
  struct Case {
    const char* name;
    Parser parse;
    std::string input;
    std::string wantError;  // empty: parsed
  } cases[] = {
      {"properties at the limit", ParseProperties, deepest + "=1\n", ""},
      {"properties past the limit", ParseProperties, "x=1\n" + tooDeep + "=1\n",
       "properties: line 2: nesting too deep"},
      {"properties huge", ParseProperties, huge + "=1", "properties: line 1: nesting too deep"},
      {"dotenv at the limit", ParseDotenv, deepest + "=1\n", ""},
      {"dotenv past the limit", ParseDotenv, "X=1\n" + tooDeep + "=1\n", "dotenv: line 2: nesting too deep"},
      {"dotenv huge", ParseDotenv, huge + "=1", "dotenv: line 1: nesting too deep"},
      {"ini key at the limit", ParseINI, deepest + " = 1\n", ""},
      {"ini key past the limit", ParseINI, "x = 1\n" + tooDeep + " = 1\n", "ini: line 2: nesting too deep"},
      {"ini section and key past the limit", ParseINI, "[" + deepest + "]\nk = 1\n", "ini: line 2: nesting too deep"},
      {"ini section past the limit", ParseINI, "[" + tooDeep + "]\n", "ini: line 1: nesting too deep"},
      {"ini huge section", ParseINI, "[" + huge + "]\n", "ini: line 1: nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.parse(c.input);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // Walks down the tree in a loop and counts the maps. A key of n elements gives n maps with
      // the value below the last one: "a.a=1" is a map in a map, depth 2.
      const Value* node = &*got;
      int depth = 0;
      while (node->IsMap()) {
        // Each level must hold exactly one entry, which also makes begin() below valid.
        ASSERT_EQ(node->AsMap().size(), 1u);
        node = &node->AsMap().begin()->second;
        ++depth;
      }
      EXPECT_EQ(depth, kMaxDepth);
      EXPECT_EQ(*node, Value("1"));
    } else {
      ASSERT_FALSE(got);
      // Compared whole, unlike the syntax errors above.
      EXPECT_EQ(got.error().Message(), c.wantError);
    }
  }
}

// Strings print without quotes, null as <nil>, and map entries by key, so "a" precedes "b"
// although the row lists it second. The floats straddle the points where the notation changes:
// 123456 and 0.0001 are written out, 1e6 and 1e-5 get an exponent of at least two digits.
TEST(GoFormatTest, PrintsLikeFmtV) {
  struct Case {
    const char* name;
    Value value;
    std::string want;
  } cases[] = {
      {"map sorted", M{{"b", I(2)}, {"a", L{Value("x"), Value()}}}, "map[a:[x <nil>] b:2]"},
      {"floats", L{D(1), D(2.5), D(1e6), D(123456), D(1e-5), D(0.0001), D(-INFINITY)},
       "[1 2.5 1e+06 123456 1e-05 0.0001 -Inf]"},
      {"bools and empty", L{Value(true), M{}, L{}}, "[true map[] []]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GoFormat(c.value), c.want);
  }
  // FormatFloatF uses no exponent here, where GoFormat already does at 1e6.
  EXPECT_EQ(FormatFloatF(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloatF(0.1), "0.1");
  EXPECT_EQ(FormatFloatF(INFINITY), "+Inf");
}

}  // namespace
}  // namespace parcelry::config
