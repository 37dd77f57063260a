// The file service over a local upload directory, as the entry builds it, for tests.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "log/logger.h"
#include "service/parcelry.h"
#include "storage/local.h"

namespace parcelry::testing {

inline std::unique_ptr<service::ParcelryService> NewLocalService(std::string uploadDir, log::Logger& logger,
                                                                 service::CapacityLimits limits = {},
                                                                 bool storeDigests = false) {
  auto store = storage::NewLocalStore(uploadDir);
  return service::NewParcelryService(std::move(uploadDir), logger, std::move(store), limits, storeDigests);
}

}  // namespace parcelry::testing
