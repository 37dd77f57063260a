/*
 * Sends YAML text and hand-built value trees through ParseConfigDocument and MarshalYAML and
 * compares exact output, error messages or the tree that comes back. Tables pin the layout, the
 * key order, the quoting and the refusals. Lists of awkward strings and scalars are then written
 * and parsed again, and must return equal to what went in. For the strings yaml-cpp reads the
 * output as well, so the writer is not judged by its own reader alone.
 */
#include "admin/yamldoc.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>

namespace parcelry::admin {
namespace {

// Each failure becomes text with its own prefix, so a case that does not parse shows its message
// in the comparison and no empty result is dereferenced.
std::string rewrite(const std::string& input) {
  auto doc = ParseConfigDocument(input);
  if (!doc) return "parse error: " + doc.error().Message();
  auto out = MarshalYAML(*doc);
  if (!out) return "marshal error: " + out.error().Message();
  return *out;
}

// Scalars are resolved to a kind on reading and written in one form per kind, so spelling is lost
// and kind is kept: 017 and 0o17 both come out as 15, and 1e5 comes out as 100000.0. Strings, keys
// included, are quoted when the bare text could be read as another kind, which is why the keys n
// and y appear in quotes: YAML 1.1 readers take them for booleans.
TEST(YamlDocTest, RewritesBlockStyleSortedWithFourSpaces) {
  // Keys sort in natural order: digit runs compare by value, so item2 comes before item10, and k9a
  // before k45x before k999 because 9 < 45 < 999. This has to be one consistent order for any set
  // of keys, or the output would depend on the order of the input.
  struct Case {
    const char* name;
    std::string input;
    // The complete expected output, so indentation, order, quoting and the final newline are all
    // pinned at once.
    std::string want;
  } cases[] = {
      {"comments dropped, keys sorted at every level",
       "# server settings\nserver:\n  port: 8080   # the port\n  server_id: node-1\n\n"
       "auth:\n  api_key: k\n# trailing\n",
       "auth:\n    api_key: k\nserver:\n    port: 8080\n    server_id: node-1\n"},
      {"sequences one level below their key", "cors:\n  allowed_origins:\n  - http://a.example\n  - http://b.example\n",
       "cors:\n    allowed_origins:\n        - http://a.example\n        - http://b.example\n"},
      {"mapping inside a sequence item starts after the dash",
       "list:\n  - name: a\n    sub:\n      x: 1\n  - - 1\n    - 2\n",
       "list:\n    - name: a\n      sub:\n        x: 1\n    - - 1\n      - 2\n"},
      {"empty collections in flow style", "a: {}\nb: []\nc:\n", "a: {}\nb: []\nc: null\n"},
      {"flow input written as block", "{\"server\": {\"port\": 8080, \"tags\": [\"x\", \"y\"]}}",
       "server:\n    port: 8080\n    tags:\n        - x\n        - \"y\"\n"},
      {"scalar kinds normalised, kinds kept",
       "a: 0x1F\nb: 0o17\nc: 017\nd: 1_000\ne: -12\nf: 1.5\ng: 1e5\nh: 3.0\ni: .inf\nj: -.Inf\nk: .NaN\n"
       "l: True\nm: ~\nn: null\no: 18446744073709551615\np: 1e-7\nq: 1234567.0\n",
       "a: 31\nb: 15\nc: 15\nd: 1000\ne: -12\nf: 1.5\ng: 100000.0\nh: 3.0\ni: .inf\nj: -.inf\nk: .nan\n"
       "l: true\nm: null\n\"n\": null\no: 18446744073709551615\np: 1e-07\nq: 1.234567e+06\n"},
      {"strings that would read back as other kinds are double-quoted",
       "a: \"123\"\nb: 'true'\nc: \"yes\"\nd: \"\"\ne: \"~\"\nf: 'null'\ng: \"0x1F\"\nh: \"0o17\"\n"
       "i: \"1e5\"\nj: \".inf\"\nk: \"2024-01-02\"\nl: \"1:20\"\nm: \"<<\"\nn: \"+1\"\n",
       "a: \"123\"\nb: \"true\"\nc: \"yes\"\nd: \"\"\ne: \"~\"\nf: \"null\"\ng: \"0x1F\"\nh: \"0o17\"\n"
       "i: \"1e5\"\nj: \".inf\"\nk: \"2024-01-02\"\nl: \"1:20\"\nm: \"<<\"\n\"n\": \"+1\"\n"},
      {"strings with indicators are single-quoted",
       "a: \"- x\"\nb: \"-x\"\nc: \":\"\nd: \"#x\"\ne: \" lead\"\nf: \"trail \"\ng: \"it's: x\"\n"
       "h: \"a #b\"\ni: \"a#b\"\nj: \"@x\"\nk: \"---\"\nl: \"*x\"\n",
       "a: '- x'\nb: -x\nc: ':'\nd: '#x'\ne: ' lead'\nf: 'trail '\ng: 'it''s: x'\nh: 'a #b'\ni: a#b\n"
       "j: '@x'\nk: '---'\nl: '*x'\n"},
      {"special characters are escaped in double quotes",
       "a: \"x\\ty\"\nb: \"\\0\\e\\x7f\"\nc: \"\\u2028\"\nd: \"\\N\\_\"\n",
       "a: \"x\\ty\"\nb: \"\\0\\e\\x7F\"\nc: \"\\L\"\nd: \"\\x85\xc2\xa0\"\n"},
      {"multi-line strings in literal style",
       "a: \"one\\ntwo\"\nb: \"one\\ntwo\\n\"\nc: \"one\\n\\n\"\nd: \" lead\\nx\"\ne: \"trail \\nx\"\n",
       "a: |-\n    one\n    two\nb: |\n    one\n    two\nc: |+\n    one\n\nd: |4-\n     lead\n    x\ne: \"trail "
       "\\nx\"\n"},
      {"anchors and aliases expanded", "base: &b\n  x: 1\ncopy: *b\nlist: [*b]\n",
       "base:\n    x: 1\ncopy:\n    x: 1\nlist:\n    - x: 1\n"},
      {"merge keys applied, own keys win", "base: &b {x: 1, y: 2}\nderived:\n  <<: *b\n  y: 3\n",
       "base:\n    x: 1\n    \"y\": 2\nderived:\n    x: 1\n    \"y\": 3\n"},
      {"only the first document", "a: 1\n---\nb: 2\n", "a: 1\n"},
      {"natural key order", "item10: a\nitem2: b\nItem: c\na_b: d\nab: e\n",
       "Item: c\na_b: d\nab: e\nitem2: b\nitem10: a\n"},
      // Found by yamldoc_fuzz: digit runs too long for 64 bits first overflowed a signed
      // sum, then, wrapped, made the order depend on the input order. They compare by
      // their exact value.
      {"digit runs past 64 bits in keys", "k66666666666666666666: c\nk2: b\nk10000000000000000000: a\n",
       "k2: b\nk10000000000000000000: a\nk66666666666666666666: c\n"},
      {"long digit runs with leading zeros", "k0000000000000000000000009: a\nk10: b\nk00000000000000000000000010: c\n",
       "k0000000000000000000000009: a\nk10: b\nk00000000000000000000000010: c\n"},
      // Found by yamldoc_fuzz: a digit run meeting a letter inside the run ("k9a" against
      // "k999") was ordered by the letter, other pairs by the runs' values, so three keys
      // could each sort before the next and the written order followed the input order.
      {"a digit run ends where a letter starts", "k999: a\nk45x: b\nk9a: c\n", "k9a: c\nk45x: b\nk999: a\n"},
      {"NaN keys after the other numbers", "m:\n  2: a\n  .nan: b\n  1: c\n", "m:\n    1: c\n    2: a\n    .nan: b\n"},
      {"nested keys equal as values are one entry, the later value wins",
       "m:\n  1: a\n  01: b\n  1e5: c\n  100000.0: d\n  .nan: e\n  .NaN: f\n",
       "m:\n    1: b\n    100000.0: d\n    .nan: f\n"},
      {"top-level keys become text", "1: a\ntrue: b\n", "\"1\": a\n\"true\": b\n"},
      {"nested non-string keys keep their kinds", "m:\n  2: b\n  1: a\n  x: c\n", "m:\n    1: a\n    2: b\n    x: c\n"},
      {"long keys use the explicit form", std::string(130, 'k') + ": v\n", "? " + std::string(130, 'k') + "\n: v\n"},
      {"empty document", "", "{}\n"},
      {"null document", "~\n", "{}\n"},
  };
  // In the multi-line cases the mark after the bar keeps the line ends: a minus means no newline
  // at the end, none means one, a plus keeps several. Text that starts with a blank needs the
  // explicit 4 in |4-, or a reader would take the five leading spaces as the indentation. The text
  // with a blank before its line break is written in double quotes instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite(c.input), c.want);
  }
}

// A configuration document must be a mapping at the top, and a repeated key is refused, not
// overwritten. The latter is a matter of the written key: the table above lets 1 and 01 in a
// nested mapping merge into one entry.
TEST(YamlDocTest, RefusesWhatIsNotAMappingDocument) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"top-level sequence", "- a\n- b\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into map[string]interface {}"},
      {"top-level scalar", "hello\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into map[string]interface {}"},
      {"syntax error", "a: [1, 2\n", "yaml: line "},
      {"duplicate key", "a: 1\nb: 2\na: 3\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"a\" already defined at line 1"},
      {"anchor containing itself", "a: &x [1, *x]\n", "yaml: anchor value contains itself"},
      {"tag that does not fit", "a: !!int abc\n", "yaml: cannot decode !!str `abc` as a !!int"},
      {"invalid UTF-8", "a: \xff\n", "yaml: invalid leading UTF-8 octet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseConfigDocument(c.input);
    // Must stop the test here, since error() is read next and exists only for a failed result.
    ASSERT_FALSE(doc.has_value());
    // Compared by prefix, so the syntax case can end at the word line without pinning the position
    // and wording that follow.
    EXPECT_TRUE(doc.error().Message().starts_with(c.want)) << doc.error().Message();
  }
}

// Each level lists the one before it ten times: a0 holds 10 scalars, a1 stands for 100 and a7 for
// 100000000. Aliases are expanded into copies in the output, so without a limit eight short lines
// would ask for a hundred million nodes.
TEST(YamlDocTest, ExcessiveAliasingIsRefused) {
  std::string input = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 8; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    input += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev + ", " + prev + ", " + prev + ", " +
             prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + "]\n";
  }
  auto doc = ParseConfigDocument(input);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().Message(), "yaml: document contains excessive aliasing");
}

// Strings that a careless writer would turn into numbers, booleans, nulls, other
// structure, or different strings.
const std::vector<std::string>& trickyStrings() {
  // Built once and handed out by reference. The entry with a zero byte passes its length of 8,
  // because construction from the bare literal would stop at that byte. Literals such as the one
  // ending in \xa9 are split before the b, which would otherwise be taken as one more hex digit of
  // the escape.
  static const std::vector<std::string> strings = {
      "",
      " ",
      "~",
      "null",
      "Null",
      "NULL",
      "true",
      "False",
      "yes",
      "no",
      "on",
      "OFF",
      "y",
      "n",
      "123456789012345678901234",
      "000123",
      "0",
      "-1",
      "+1",
      "1_000",
      "1e5",
      "1E5",
      "1.",
      ".5",
      "-.5",
      "0x1F",
      "0o17",
      "0b101",
      "017",
      "08",
      ".inf",
      "-.inf",
      ".nan",
      "1:20",
      "2024-01-02",
      "2024-01-02T10:00:00Z",
      "<<",
      "-",
      "- a",
      "--- x",
      "...",
      "? a",
      ":",
      "a: b",
      "a:b",
      "#c",
      "a #c",
      "a#c",
      "[a]",
      "{a}",
      "*a",
      "&a",
      "!a",
      "|a",
      ">a",
      "'a'",
      "\"a\"",
      "%a",
      "@a",
      "`a",
      ",a",
      " lead",
      "trail ",
      "a\tb",
      "\ttab",
      "a\nb",
      "a\nb\n",
      "a\n\n",
      "\nlead",
      " lead\nx",
      "x\n lead",
      "trail \nx",
      "a\r\nb",
      "a\rb",
      "\x01\x7f",
      std::string("nul\0byte", 8),
      "\xc2\x85",
      "\xc2\xa0",
      "\xe2\x80\xa8",
      "a\xe2\x80\xa9"
      "b",
      "\xef\xbb\xbf"
      "bom",
      "\xf0\x9f\x98\x80",
      "\xe4\xb8\xad\xe6\x96\x87",
      "back\\slash",
      "quote\"mark",
      "it's",
      std::string(200, 'x'),
      "a  b",
      "a\n  indented\nb",
  };
  return strings;
}

// Writes each string as a mapping value, as a sequence item, inside a nested sequence and as a
// key, since what needs quoting can differ with the position.
TEST(YamlDocTest, StringsRoundTripInEveryPosition) {
  for (const auto& s : trickyStrings()) {
    SCOPED_TRACE(testing::PrintToString(s));
    YamlValue str = YamlValue::String(s);
    // The string is a key here and in the root, next to inner, value, list and map. A string added
    // to the list must differ from those four, or the mapping would hold the same key twice.
    YamlValue nested = YamlValue::Mapping({{YamlValue::String("inner"), str}, {str, YamlValue::Int(1)}});
    // These entries are not given in sorted order while the written text is sorted, so the
    // equality checked below must not hang on the order in which entries were supplied.
    YamlValue root = YamlValue::Mapping({
        {YamlValue::String("value"), str},
        {YamlValue::String("list"), YamlValue::Sequence({str, YamlValue::Sequence({str}), nested})},
        {YamlValue::String("map"), nested},
        {str, YamlValue::String("as key")},
    });
    auto out = MarshalYAML(root);
    ASSERT_TRUE(out.has_value());
    auto back = ParseConfigDocument(*out);
    ASSERT_TRUE(back.has_value()) << *out << back.error().Message();
    EXPECT_EQ(*back, root) << *out;
    // Writing the parsed tree again must give the same bytes: a file that has been rewritten once
    // does not change when it is rewritten.
    EXPECT_EQ(*MarshalYAML(*back), *out);
    ASSERT_NE(back->Find("value"), nullptr) << *out;
    EXPECT_EQ(*back->Find("value"), str) << *out;

    // A YAML reader of its own sees the same string, not a plain scalar of another kind.
    YAML::Node node = YAML::Load(*out);
    // A null node is not a scalar in yaml-cpp, so a string such as null written without quotes
    // would be caught here.
    ASSERT_TRUE(node["value"].IsScalar()) << *out;
    EXPECT_EQ(node["value"].Scalar(), s) << *out;
    // The string inside the inner sequence, where one dash directly follows another.
    EXPECT_EQ(node["list"][1][0].Scalar(), s) << *out;
    EXPECT_EQ(node["map"]["inner"].Scalar(), s) << *out;
  }
}

// Covers the ends of the integer ranges and floats that are easily lost. 3.0 must be written with
// its fraction or it would return as an integer, and 5e-324 is the smallest positive double. NaN
// is unequal to itself as a double, so the equality of YamlValue has to count two NaN values as
// the same for that case to pass.
TEST(YamlDocTest, ScalarKindsRoundTrip) {
  std::vector<YamlValue> values = {
      YamlValue::Null(),
      YamlValue::Bool(true),
      YamlValue::Bool(false),
      YamlValue::Int(0),
      YamlValue::Int(std::numeric_limits<int64_t>::min()),
      YamlValue::Int(std::numeric_limits<int64_t>::max()),
      YamlValue::Uint(std::numeric_limits<uint64_t>::max()),
      YamlValue::Float(3.0),
      YamlValue::Float(-0.5),
      YamlValue::Float(1e21),
      YamlValue::Float(1e-5),
      YamlValue::Float(123456.789),
      YamlValue::Float(std::numeric_limits<double>::infinity()),
      YamlValue::Float(std::nan("")),
      YamlValue::Float(5e-324),
  };
  for (const auto& v : values) {
    // Wrapped in a mapping because a bare scalar is refused as a document.
    YamlValue root = YamlValue::Mapping({{YamlValue::String("v"), v}});
    auto out = MarshalYAML(root);
    ASSERT_TRUE(out.has_value());
    SCOPED_TRACE(*out);
    auto back = ParseConfigDocument(*out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, root);
  }
}

TEST(YamlDocTest, AuthLookupAndReplace) {
  auto doc = ParseConfigDocument("auth:\n  api_key: k\n  admin_username: old\n");
  ASSERT_TRUE(doc.has_value());
  const YamlValue* auth = doc->Find("auth");
  ASSERT_NE(auth, nullptr);
  EXPECT_TRUE(auth->HasOnlyStringKeys());
  // The edits go to a copy, because the lookup gives access to a const value only.
  YamlValue copy = *auth;
  copy.Set("admin_username", YamlValue::String("new"));
  copy.Set("admin_password", YamlValue::String("p"));
  // The section began with two keys. Setting admin_username replaced its value and setting
  // admin_password added an entry, which makes three and not four.
  ASSERT_EQ(copy.entries().size(), 3u);
  EXPECT_EQ(copy.Find("admin_username")->stringValue(), "new");

  auto mixed = ParseConfigDocument("auth:\n  1: x\n  api_key: k\n");
  ASSERT_TRUE(mixed.has_value());
  // Below the top level the key 1 stays an integer, so the section does not have string keys only.
  // At the top level the same key would have become text.
  EXPECT_FALSE(mixed->Find("auth")->HasOnlyStringKeys());
}

}  // namespace
}  // namespace parcelry::admin
