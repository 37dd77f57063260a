#include "storage/backend.h"

namespace parcelry::storage {

std::string ObjectPath(std::string_view cacheKey) {
  std::string name(cacheKey);
  name += ".zip";
  return name;
}

}  // namespace parcelry::storage
