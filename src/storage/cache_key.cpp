#include "storage/cache_key.h"

#include <cstdlib>
#include <set>

#include "util/mutex.h"
#include "util/thread_annotations.h"
#include "util/utf8.h"

namespace parcelry::storage {
namespace {

// The suffix of the objects of the native namespace.
constexpr std::string_view kArchiveSuffix = ".zip";
// The suffix of a namespace's temporary files, which no key of one may end in.
constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kMaxNamespaceName = 32;

// The names of the namespaces, each kept once for the life of the process (never freed,
// so that a Namespace may point to its name from anywhere): the front ends' few, and
// whatever folders a listing found.
struct NameTable {
  Mutex mu;
  std::set<std::string, std::less<>> names GUARDED_BY(mu);
};

NameTable& nameTable() {
  static auto* table = new NameTable();
  return *table;
}

}  // namespace

bool isSafeCacheKey(std::string_view key) {
  if (key == "." || key == "..") return false;
  if (key.find_first_of("<>:\"/\\|?*") != std::string_view::npos) return false;
  for (size_t i = 0; i < key.size();) {
    // Invalid bytes decode as U+FFFD and pass; ASCII bytes always decode alone.
    auto [rune, width] = utf8::Decode(key.substr(i));
    if (rune < 0x20 || rune == 0x7F) return false;
    i += width;
  }
  return true;
}

const std::string& Namespace::name() const {
  static const std::string kNative;
  return name_ == nullptr ? kNative : *name_;
}

std::optional<Namespace> Namespace::FromFolder(std::string_view name) {
  bool valid = !name.empty() && name.size() <= kMaxNamespaceName;
  for (char c : name) valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!valid) return std::nullopt;
  NameTable& table = nameTable();
  MutexLock lock(table.mu);
  auto it = table.names.find(name);
  if (it == table.names.end()) it = table.names.emplace(name).first;
  return Namespace(&*it);
}

Namespace Namespace::Named(std::string_view name) {
  auto ns = FromFolder(name);
  if (!ns) std::abort();  // names are constants of the code
  return *ns;
}

Result<CacheKey> CacheKey::Parse(std::string_view sent) {
  std::string key(utf8::TrimSpace(sent));
  if (key.empty()) return Fail(ErrMissingCacheKey);
  if (!isSafeCacheKey(key)) return Fail(ErrInvalidCacheKey);
  return CacheKey(Namespace(), std::move(key));
}

Result<CacheKey> CacheKey::In(const Namespace& ns, std::string_view name) {
  if (name.empty()) return Fail(ErrMissingCacheKey);
  if (!isSafeCacheKey(name) || (!ns.native() && name.ends_with(kTempSuffix))) return Fail(ErrInvalidCacheKey);
  return CacheKey(ns, std::string(name));
}

std::optional<CacheKey> KeyOfObjectPath(std::string_view name) {
  if (!name.starts_with(kNamespacesDir) || name.size() == kNamespacesDir.size() || name[kNamespacesDir.size()] != '/') {
    if (name.size() <= kArchiveSuffix.size() || !name.ends_with(kArchiveSuffix) ||
        name.find('/') != std::string_view::npos) {
      return std::nullopt;
    }
    return CacheKey::Listed(Namespace(), std::string(name.substr(0, name.size() - kArchiveSuffix.size())));
  }
  std::string_view rest = name.substr(kNamespacesDir.size() + 1);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ns = Namespace::FromFolder(rest.substr(0, slash));
  std::string_view key = rest.substr(slash + 1);
  if (!ns || key.empty() || key.find('/') != std::string_view::npos || key.ends_with(kTempSuffix)) return std::nullopt;
  return CacheKey::Listed(*ns, std::string(key));
}

std::string NamespaceDir(const Namespace& ns) {
  if (ns.native()) return {};
  std::string dir(kNamespacesDir);
  dir += '/';
  dir += ns.name();
  return dir;
}

std::string ObjectPath(const CacheKey& key) {
  if (key.ns().native()) return key.str() + std::string(kArchiveSuffix);
  return NamespaceDir(key.ns()) + "/" + key.str();
}

size_t ObjectPathOverhead(const Namespace& ns) {
  return ns.native() ? kArchiveSuffix.size() : NamespaceDir(ns).size() + 1;
}

}  // namespace parcelry::storage
