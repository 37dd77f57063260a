// The names of stored objects: the namespace an object lives in and its cache key.
//
// A CacheKey is parsed once, where a request brings it in, and is then the only form
// in which the file service and the storage layer take a key: checked, in canonical
// form, and tied to its namespace. Only the storage layer turns it into an object name
// (ObjectPath), so no other layer appends a suffix or builds a path from a key.
//
// Namespaces keep the entries of different front ends apart in one store. The native
// archives are the root namespace: object "<key>.zip" directly in the upload directory
// or under the bucket's prefix, as always. Every other namespace is a folder of its own,
// ".namespaces/<name>/<key>", whose name no native object can take (a native key never
// contains "/"), and which the admin file browser does not list (hidden).
//
// Thread-safety: values; immutable once made, safe to share and copy.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace parcelry::storage {

// The key is empty after trimming.
inline const Error ErrMissingCacheKey = Error::New("missing required parameter: cache_key");
// The key breaks a safety rule (see isSafeCacheKey), or is longer than the store can name.
inline const Error ErrInvalidCacheKey =
    Error::New("invalid cache_key: use a filename-safe key without path separators");

// False for "." and "..", for a key containing any of < > : " / \ | ? *, and for one
// containing (decoded as UTF-8) a character below U+0020 or U+007F. Invalid UTF-8 is
// accepted; there is no length limit here (the store's own is Backend::MaxKeyBytes).
bool isSafeCacheKey(std::string_view key);

// A namespace of the store. The default value is the native archives' namespace. A
// namespace is one pointer: its name is kept once per process (a handful of names), so
// that a key in an index of millions costs no more than its own characters.
class Namespace {
 public:
  // The native archives.
  Namespace() = default;
  // A front end's namespace: `name` is 1 to 32 of a-z, 0-9 and "-" (a fixed name chosen
  // by the code, never by a client; anything else is a programming error and aborts).
  static Namespace Named(std::string_view name);
  // The namespace of a folder name found in the store, or nullopt when `name` is none.
  static std::optional<Namespace> FromFolder(std::string_view name);

  bool native() const { return name_ == nullptr; }
  // "" for the native archives.
  const std::string& name() const;

  // Names are kept once, so one name is one pointer.
  friend bool operator==(const Namespace& a, const Namespace& b) { return a.name_ == b.name_; }
  // The native namespace first, the others by name.
  friend std::strong_ordering operator<=>(const Namespace& a, const Namespace& b) { return a.name() <=> b.name(); }

 private:
  explicit Namespace(const std::string* name) : name_(name) {}
  const std::string* name_ = nullptr;  // null: the native archives
};

// The folder, relative to the store's root, that holds the namespaces other than the
// native one: ".namespaces".
inline constexpr std::string_view kNamespacesDir = ".namespaces";

class CacheKey {
 public:
  // A native key as a client sent it: trims Unicode white space (U+0085 and U+00A0
  // included) from both ends and checks the rest. ErrMissingCacheKey when nothing is
  // left, ErrInvalidCacheKey when it is not isSafeCacheKey. What the client sent stays
  // the caller's, for the few places that echo it.
  [[nodiscard]] static Result<CacheKey> Parse(std::string_view sent);
  // A key of the store's own listing, named `name` in namespace `ns`: whatever the
  // backend found there, checked for nothing but being non-empty (the caller skips
  // empty names). For listings only; requests use Parse or In.
  static CacheKey Listed(const Namespace& ns, std::string name) { return CacheKey(ns, std::move(name)); }
  // A key of a front end's namespace, taken as it is (no trimming): ErrMissingCacheKey
  // when empty, ErrInvalidCacheKey when it is not isSafeCacheKey or ends in ".tmp" (the
  // suffix of a namespace's temporary files).
  [[nodiscard]] static Result<CacheKey> In(const Namespace& ns, std::string_view name);

  // The canonical key: what is stored, logged and answered.
  const std::string& str() const { return key_; }
  const Namespace& ns() const { return ns_; }
  // The key as records, the archives view and reports show it: the key itself for a
  // native one, "<namespace>/<key>" for any other (no native key contains "/").
  std::string shown() const { return ns_.native() ? key_ : ns_.name() + "/" + key_; }

  // Equal when namespace and canonical key are.
  friend bool operator==(const CacheKey& a, const CacheKey& b) { return a.ns_ == b.ns_ && a.key_ == b.key_; }
  friend std::strong_ordering operator<=>(const CacheKey& a, const CacheKey& b) {
    if (auto byNs = a.ns_ <=> b.ns_; std::is_neq(byNs)) return byNs;
    return a.key_ <=> b.key_;
  }

 private:
  CacheKey(Namespace ns, std::string key) : ns_(ns), key_(std::move(key)) {}

  Namespace ns_;
  std::string key_;
};

// The object name of a key, relative to the store's root (the upload directory, the
// bucket's prefix): "<key>.zip" for a native key ("abc" gives "abc.zip"),
// ".namespaces/<namespace>/<key>" for any other.
std::string ObjectPath(const CacheKey& key);

// The key of an object name of the store (relative to its root), the inverse of
// ObjectPath: "<key>.zip" without a further "/", or ".namespaces/<namespace>/<key>"
// with a namespace folder name and a key without "/" not ending in ".tmp". Nullopt
// for any other name (not an object of ours). Keys are checked for nothing more.
std::optional<CacheKey> KeyOfObjectPath(std::string_view name);

// The folder of a namespace relative to the store's root: "" for the native one,
// ".namespaces/<name>" for any other.
std::string NamespaceDir(const Namespace& ns);

// What a namespace adds to the length of a key in its object name ("<key>.zip": 4).
size_t ObjectPathOverhead(const Namespace& ns);

}  // namespace parcelry::storage

template <>
struct std::hash<parcelry::storage::CacheKey> {
  size_t operator()(const parcelry::storage::CacheKey& key) const noexcept {
    return std::hash<const void*>()(&key.ns().name()) * 31 + std::hash<std::string>()(key.str());
  }
};
