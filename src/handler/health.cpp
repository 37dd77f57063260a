#include "handler/disk.h"
#include "handler/handler.h"
#include "handler/response.h"

namespace parcelry::handler {

void Handler::HandleHealth(http::ResponseWriter& w, http::Request&) {
  const std::string& dir = service_.LocalUploadDir();
  const int64_t uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime).count();
  const DiskInfo disk = getDiskInfo(dir);
  const UploadDirInfo totals = uploadDirWalk_.Get(dir);
  WriteJSON(w, 200, [&](json::Writer& out) {
    out.BeginObject()
        .Key("status").String("ok")
        .Key("uptime_sec").Int(uptime)
        .Key("os").String("linux")
        .Key("disk").BeginObject()
        .Key("mount_path").String(disk.MountPath)
        .Key("total_bytes").Uint(disk.TotalBytes)
        .Key("used_bytes").Uint(disk.UsedBytes)
        .Key("free_bytes").Uint(disk.FreeBytes)
        .Key("used_pct").String(disk.UsedPct)
        .EndObject()
        .Key("upload_dir").BeginObject()
        .Key("path").String(totals.Path)
        .Key("size_bytes").Int(totals.SizeBytes)
        .Key("file_count").Int(totals.FileCount)
        .EndObject()
        .EndObject();
  });
}

}  // namespace parcelry::handler
