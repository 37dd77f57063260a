/*
 * Holds a hash map of the stored objects beside a running sum of their sizes, both guarded by one
 * mutex. BeginScan opens a scan, the caller lists the directory, and FinishScan merges that
 * listing or AbandonScan drops it. While a scan is open, the methods that edit single entries also
 * note the key, which tells FinishScan where the map is newer than the listing. Query filters,
 * orders and copies one page out of the map.
 */
#include "service/object_index.h"

#include <algorithm>
#include <utility>

namespace parcelry::service {
namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool containsFolded(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  auto it = std::search(text.begin(), text.end(), part.begin(), part.end(),
                        [](char a, char b) { return asciiLower(a) == asciiLower(b); });
  return it != text.end();
}

using Entry = std::pair<const storage::CacheKey, storage::ObjectVersion>;

// Orders two entries by the query's column, ties by key, so every page is stable.
bool before(const ObjectQuery& query, const Entry& a, const Entry& b) {
  auto column = [&](const Entry& e) -> int64_t {
    switch (query.sort) {
      case ObjectSort::kSizeBytes: return e.second.sizeBytes;
      case ObjectSort::kUpdatedAt: return e.second.modifiedNs;
      case ObjectSort::kLastAccess: return storage::LastUseNs(e.second);
      case ObjectSort::kCacheKey: return 0;
    }
    return 0;
  };
  // Sorting by key gives 0 on both sides, so the keys decide. They are unique in the map and are
  // reversed for a descending order too, which makes it the exact mirror of the ascending one.
  const int64_t ca = column(a), cb = column(b);
  if (ca != cb) return query.descending ? ca > cb : ca < cb;
  return query.descending ? a.first > b.first : a.first < b.first;
}

}  // namespace

bool ParseObjectSort(std::string_view text, ObjectQuery& query) {
  static constexpr std::pair<std::string_view, ObjectSort> kColumns[] = {
      {"cache_key", ObjectSort::kCacheKey},
      {"size_bytes", ObjectSort::kSizeBytes},
      {"updated_at", ObjectSort::kUpdatedAt},
      {"last_access", ObjectSort::kLastAccess},
  };
  // Written before the name is checked, so a refused text can still change `descending`, while
  // `sort` changes only on success. A lone "-" matches no column and is refused.
  query.descending = text.starts_with('-');
  if (query.descending) text.remove_prefix(1);
  if (text.empty() && !query.descending) {
    query.sort = ObjectSort::kCacheKey;
    return true;
  }
  for (const auto& [name, column] : kColumns) {
    if (text == name) {
      query.sort = column;
      return true;
    }
  }
  return false;
}

void ObjectIndex::changed(const storage::CacheKey& key) {
  if (scanning_) changedDuringScan_.insert(key);
}

void ObjectIndex::Put(const storage::CacheKey& key, const storage::ObjectVersion& version) {
  MutexLock lock(mu_);
  if (!active_) return;
  changed(key);
  auto [it, inserted] = entries_.try_emplace(key, version);
  // A replaced version's size leaves the sum first: when 250 bytes replace 100, the sum goes down
  // 100, then up 250.
  if (!inserted) {
    bytes_ -= it->second.sizeBytes;
    it->second = version;
  }
  bytes_ += version.sizeBytes;
}

void ObjectIndex::Touch(const storage::CacheKey& key, const storage::ObjectVersion& version) {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  // accessedNs stays out of the comparison because it is the field that moves here.
  if (it == entries_.end() || it->second.modifiedNs != version.modifiedNs ||
      it->second.sizeBytes != version.sizeBytes) {
    return;
  }
  changed(key);
  it->second.accessedNs = version.accessedNs;
}

void ObjectIndex::Remove(const storage::CacheKey& key) {
  MutexLock lock(mu_);
  if (!active_) return;
  // Noted even if the map has no such key, since the listing may have caught the object before it
  // went; FinishScan then erases it.
  changed(key);
  if (auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= it->second.sizeBytes;
    entries_.erase(it);
  }
}

void ObjectIndex::RemoveVersion(const storage::CacheKey& key, const storage::ObjectVersion& version) {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second != version) return;
  changed(key);
  bytes_ -= it->second.sizeBytes;
  entries_.erase(it);
}

void ObjectIndex::BeginScan() {
  MutexLock lock(mu_);
  active_ = true;
  scanning_ = true;
  changedDuringScan_.clear();
}

// Example: the listing has a and b, and during the scan a was removed and c uploaded. The noted
// keys are a and c, so a is erased, c is copied from the current map, and the result is b and c.
void ObjectIndex::FinishScan(std::vector<storage::ListedObject> listed) {
  // Built without the lock; only the keys changed meanwhile are patched under it.
  Map fresh;
  fresh.reserve(listed.size());
  for (auto& object : listed) fresh.insert_or_assign(std::move(object.key), object.version);
  listed.clear();
  {
    MutexLock lock(mu_);
    for (const auto& key : changedDuringScan_) {
      if (auto mine = entries_.find(key); mine != entries_.end()) {
        fresh.insert_or_assign(key, mine->second);
      } else {
        fresh.erase(key);
      }
    }
    changedDuringScan_.clear();
    scanning_ = false;
    ready_ = true;
    entries_.swap(fresh);
    bytes_ = 0;
    // The running sum belonged to the replaced map, so it is counted anew from the merged one.
    for (const auto& [key, version] : entries_) bytes_ += version.sizeBytes;
  }
  // `fresh` now holds the old entries, freed here without the lock.
}

void ObjectIndex::AbandonScan() {
  MutexLock lock(mu_);
  changedDuringScan_.clear();
  scanning_ = false;
  ready_ = true;
}

bool ObjectIndex::ready() const {
  MutexLock lock(mu_);
  return ready_;
}

ObjectIndex::Totals ObjectIndex::totals() const {
  MutexLock lock(mu_);
  return Totals{static_cast<int64_t>(entries_.size()), bytes_};
}

std::vector<storage::ListedObject> ObjectIndex::Snapshot() const {
  MutexLock lock(mu_);
  std::vector<storage::ListedObject> all;
  all.reserve(entries_.size());
  for (const auto& [key, version] : entries_) all.push_back(storage::ListedObject{key, version});
  return all;
}

ObjectPage ObjectIndex::Query(const ObjectQuery& query) const {
  ObjectPage page;
  std::vector<const Entry*> matched;
  // Held until the page is copied, because `matched` points at entries inside the map.
  MutexLock lock(mu_);
  page.totalBytes = bytes_;
  matched.reserve(query.filter.empty() ? entries_.size() : 0);
  for (const auto& entry : entries_) {
    if (containsFolded(entry.first.str(), query.filter)) matched.push_back(&entry);
  }
  page.matched = static_cast<int64_t>(matched.size());
  // With 250 matches, offset 200 and limit 100, the page runs from 200 to min(250, 300) = 250 and
  // has 50 objects. An offset past the matches yields an empty page that still carries the counts.
  const int64_t first = std::clamp<int64_t>(query.offset, 0, page.matched);
  const auto offset = static_cast<size_t>(first);
  const auto end = static_cast<size_t>(std::min<int64_t>(page.matched, first + std::max<int64_t>(query.limit, 0)));
  if (offset >= end) return page;
  // Only the entries up to the page's end are put in order.
  std::partial_sort(matched.begin(), matched.begin() + static_cast<std::ptrdiff_t>(end), matched.end(),
                    [&](const Entry* a, const Entry* b) { return before(query, *a, *b); });
  page.objects.reserve(end - offset);
  for (size_t i = offset; i < end; ++i)
    page.objects.push_back(storage::ListedObject{matched[i]->first, matched[i]->second});
  return page;
}

}  // namespace parcelry::service
