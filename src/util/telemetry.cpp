#include "util/telemetry.h"

#include <atomic>

namespace parcelry::telemetry {
namespace {

std::atomic<Sink*> installed{nullptr};

}  // namespace

Sink* Current() { return installed.load(std::memory_order_acquire); }

void Install(Sink* sink) { installed.store(sink, std::memory_order_release); }

}  // namespace parcelry::telemetry
