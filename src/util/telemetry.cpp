#include "util/telemetry.h"

#include <atomic>

namespace parcelry::telemetry {
namespace {

std::atomic<Sink*> installed{nullptr};

// The context value's key: its address, owned here.
constexpr char kClientAbortedKey = 0;

}  // namespace

Sink* Current() { return installed.load(std::memory_order_acquire); }

void Install(Sink* sink) { installed.store(sink, std::memory_order_release); }

void MarkClientAborted(Context& ctx) { ctx.SetValue(&kClientAbortedKey, "1"); }

bool ClientAborted(const Context& ctx) { return ctx.Value(&kClientAbortedKey).has_value(); }

}  // namespace parcelry::telemetry
