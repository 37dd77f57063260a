// Errors as values. An Error is a message with an optional cause; copies share one
// immutable node, so a sentinel keeps its identity through copies and any number of
// wraps, and `Is` recognises it without looking at the text. An error made from an
// errno value remembers the number (`ErrnoOf`). Safe to share across threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace parcelry {

class [[nodiscard]] Error {
 public:
  // A fresh error with its own identity.
  static Error New(std::string message);
  // The operating system's error `errnum` with the lower-case text of strerror
  // ("no such file or directory"); ErrnoOf gives the number back.
  static Error FromErrno(int errnum);

  // "context: cause", with `cause` reachable for Is and ErrnoOf.
  friend Error Wrap(std::string context, const Error& cause);
  // `message` as the whole text (no ": cause" appended), with `cause` still reachable.
  friend Error WrapWithText(std::string message, const Error& cause);
  // True when `target` is `err` or any error in its cause chain (identity, never text).
  friend bool Is(const Error& err, const Error& target);
  // The errno of the first errno-made error in the chain, or 0.
  friend int ErrnoOf(const Error& err);

  // The full text: this error's message and, for a wrap, ": " and the cause's text.
  const std::string& Message() const { return node_->text; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    int errnum = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for `return std::unexpected(err)`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// "op path: <strerror text>", the usual form of a failed file-system call
// ("open ./config.yaml: no such file or directory"); the errno stays reachable.
Error PathError(std::string_view op, std::string_view path, int errnum);

// Go-style "%q": the text in double quotes; `"` and `\` escaped with a backslash,
// \a \b \f \n \r \t \v as such, other control and non-printable runes as \xNN (bytes
// below 0x80 and invalid UTF-8), \uNNNN or \UNNNNNNNN; printable UTF-8 kept.
std::string Quote(std::string_view text);

}  // namespace parcelry
