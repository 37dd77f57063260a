// A storage::Backend that hands every call to another one, for tests that change one
// trait of a store (no directory tree, a failing operation) and keep the rest real.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/backend.h"

namespace parcelry::testing {

// Passes each call with its arguments unchanged to the store it owns and returns that store's
// result as is, errors included. A test derives from it and overrides just the operations it wants
// to alter. Calls the target makes on itself don't come back through this object, so an override
// affects only callers that hold the wrapper.
class ForwardingBackend : public storage::Backend {
 public:
  // Takes ownership of `target`, which must not be null: the methods below dereference it
  // unchecked.
  explicit ForwardingBackend(std::unique_ptr<storage::Backend> target) : target_(std::move(target)) {}

  Result<> Ready() override { return target_->Ready(); }
  Result<storage::ObjectVersion> Upload(const Context& ctx, const storage::CacheKey& key, Reader& reader,
                                        const storage::DigestSource& digest) override {
    return target_->Upload(ctx, key, reader, digest);
  }
  Result<std::unique_ptr<storage::Object>> Open(const Context& ctx, const storage::CacheKey& key) override {
    return target_->Open(ctx, key);
  }
  Result<storage::ObjectStat> Stat(const Context& ctx, const storage::CacheKey& key) override {
    return target_->Stat(ctx, key);
  }
  Result<> Delete(const Context& ctx, const storage::CacheKey& key) override { return target_->Delete(ctx, key); }
  Result<std::vector<storage::ListedObject>> ListObjects() const override { return target_->ListObjects(); }
  Result<storage::EvictResult> Evict(const storage::CacheKey& key, const storage::ObjectVersion& expected) override {
    return target_->Evict(key, expected);
  }
  storage::ObjectCheck Verify(const storage::ListedObject& listed) override { return target_->Verify(listed); }
  size_t RemoveStaleTemporaries() override { return target_->RemoveStaleTemporaries(); }
  size_t RemoveInFlightTemporaries() override { return target_->RemoveInFlightTemporaries(); }
  size_t MaxKeyBytes(const storage::Namespace& ns) const override { return target_->MaxKeyBytes(ns); }
  std::string Location() const override { return target_->Location(); }
  // Hands out the target's own pointer, so work done through the tree bypasses a derived class's
  // overrides.
  storage::FileTree* Tree() override { return target_->Tree(); }

 private:
  // Private, so a derived class reaches the real store by calling the ForwardingBackend version of
  // a method.
  std::unique_ptr<storage::Backend> target_;
};

}  // namespace parcelry::testing
