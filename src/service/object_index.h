// ObjectIndex: the stored objects of the upload directory (key, size, upload and last
// use) as this process knows them, with their totals, for capacity limits and the
// console's archives view.
//
// It is built by a scan of the directory (Reconcile) and kept current by what this
// process does: uploads (Put), completed downloads (Touch) and removals (Remove).
// Other processes and hand edits show up at the next scan. A scan lists the directory
// without the index's lock; whatever this process changed while it listed wins over
// the listing, so a scan never undoes an upload or a removal that raced with it.
//
// Until the first scan begins the index is inactive: it records nothing and answers
// empty, so a process that never asks for it holds no entry.
//
// Memory: one hash node per object (the key's string, its ObjectVersion and the hash
// links; under 100 bytes plus the key's characters beyond 15).
//
// Thread-safety: every operation may run on any thread; one mutex guards the entries,
// and no operation holds it while it sorts or copies more than one page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/backend.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace parcelry::service {

// The column an archives listing is ordered by.
enum class ObjectSort { kCacheKey, kSizeBytes, kUpdatedAt, kLastAccess };

// One page of the archives listing.
struct ObjectQuery {
  int64_t offset = 0;
  int64_t limit = 100;
  std::string filter;  // a part of the key, compared without regard to ASCII case; "" for all
  ObjectSort sort = ObjectSort::kCacheKey;
  bool descending = false;
};

// Parses a sort parameter: a column name ("cache_key", "size_bytes", "updated_at",
// "last_access"), optionally preceded by "-" for descending; "" is the default order.
// False for anything else.
bool ParseObjectSort(std::string_view text, ObjectQuery& query);

struct ObjectPage {
  int64_t matched = 0;     // objects that match the filter
  int64_t totalBytes = 0;  // of every object, filter or not
  std::vector<storage::ListedObject> objects;
};

class ObjectIndex {
 public:
  struct Totals {
    int64_t objects = 0;
    int64_t bytes = 0;
  };

  // An upload put `version` in place under `key`.
  void Put(const storage::CacheKey& key, const storage::ObjectVersion& version);
  // A download of `version` completed: its last use moves on, if the index still holds
  // that version (a download of a replaced object marks nothing).
  void Touch(const storage::CacheKey& key, const storage::ObjectVersion& version);
  // The object is gone.
  void Remove(const storage::CacheKey& key);
  // The object is gone if the index still holds `version` of it.
  void RemoveVersion(const storage::CacheKey& key, const storage::ObjectVersion& version);

  // Starts a scan: activates the index and notes every key changed from here on.
  void BeginScan();
  // Ends the scan begun last: the entries become `listed`, except the keys changed
  // since BeginScan, which keep what this process did to them.
  void FinishScan(std::vector<storage::ListedObject> listed);
  // Ends the scan begun last without a listing (it failed): the entries stay as this
  // process knows them, and the scan counts as done.
  void AbandonScan();
  // Whether a scan has completed.
  bool ready() const;

  Totals totals() const;
  // Every entry, in no particular order.
  std::vector<storage::ListedObject> Snapshot() const;
  // One page of the entries that match the query's filter, in its order (ties by key).
  ObjectPage Query(const ObjectQuery& query) const;

 private:
  using Map = std::unordered_map<storage::CacheKey, storage::ObjectVersion>;
  void changed(const storage::CacheKey& key) REQUIRES(mu_);

  mutable Mutex mu_;
  Map entries_ GUARDED_BY(mu_);
  int64_t bytes_ GUARDED_BY(mu_) = 0;
  bool active_ GUARDED_BY(mu_) = false;
  bool ready_ GUARDED_BY(mu_) = false;
  bool scanning_ GUARDED_BY(mu_) = false;
  std::unordered_set<storage::CacheKey> changedDuringScan_ GUARDED_BY(mu_);
};

}  // namespace parcelry::service
