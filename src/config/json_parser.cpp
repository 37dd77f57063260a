// JSON through nlohmann-json's event (SAX) interface, which builds the value tree
// directly and lets the nesting depth be bounded; see parsers.h.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/parsers.h"

namespace parcelry::config {

namespace {

// Each open object or array is an entry in stack_, with a slot in keys_ at the same index, so both
// grow and shrink together. A handler that returns false stops the parser.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Value()); }
  bool boolean(bool v) override { return put(Value(v)); }
  // Integers are stored as doubles like other JSON numbers, so beyond 2^53 they can be rounded.
  bool number_integer(number_integer_t v) override { return put(Value(static_cast<double>(v))); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(static_cast<double>(v))); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override { return put(Value()); }

  bool start_object(std::size_t) override { return open(Value(Value::Map{})); }
  // The name waits in the slot of the innermost object until put stores the value. In
  // {"a":{"b":1}} the slots hold a and b; when the inner object closes, b is popped and the object
  // goes under a.
  bool key(string_t& k) override {
    keys_.back() = LowerKey(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(Value::List{})); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    error_ = "json: " + what;
    return false;
  }

  // The recorded error comes first, because extra text after a complete value sets error_ even
  // though done_ is true. A top-level null counts as an empty map. root_ is moved out, so this is
  // for one call.
  Result<Value> Finish() {
    if (!error_.empty()) return Fail(Error::New(error_));
    if (!done_) return Fail(Error::New("json: unexpected end of JSON input"));
    if (root_.IsNull()) return Value(Value::Map{});
    if (!root_.IsMap()) {
      const char* kind = root_.IsList() ? "array" : root_.IsString() ? "string" : root_.IsBool() ? "bool" : "number";
      return Fail(
          Error::New(std::string("json: cannot unmarshal ") + kind + " into Go value of type map[string]interface {}"));
    }
    return std::move(root_);
  }

 private:
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Value& top = stack_.back();
    if (top.IsList()) {
      top.AsList().push_back(std::move(v));
    } else {
      top.AsMap()[keys_.back()] = std::move(v);
    }
    return true;
  }

  // Refusing here bounds the nesting: with kMaxDepth containers open, the next one stops the
  // parse.
  bool open(Value container) {
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
      error_ = "json: exceeded max depth of " + std::to_string(kMaxDepth);
      return false;
    }
    stack_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }

  bool close() {
    Value done = std::move(stack_.back());
    // The container leaves the stack before put runs, so that put sees its parent on top, or an
    // empty stack for the root.
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(done));
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value root_;
  bool done_ = false;
  std::string error_;
};

}  // namespace

Result<Value> ParseJSON(std::string_view text) {
  TreeBuilder builder;
  try {
    // The returned flag is not needed: Finish learns of failure from error_ and done_.
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("json: ") + e.what()));
  }
  return builder.Finish();
}

}  // namespace parcelry::config
