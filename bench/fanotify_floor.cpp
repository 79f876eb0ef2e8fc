// The least a whole-file-system fanotify watcher can do, as a yardstick for the
// daemon: events reported with directory handles and names, one mark on the file
// system, each directory handle opened again (open_by_handle_at) and turned into a
// path, the name joined to it, one line out per event ("CREATE|/path", in the
// format bench/end_to_end.py reads from inotifywait). With --cache, the paths of
// directories are kept by handle (unbounded, never corrected: a yardstick, not a
// watcher that stays right under renames).
//
//     fanotify_floor [--cache] FOLDER     (as root; prints the changes under FOLDER)
#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

int usage(FILE* to, int status) {
  std::fprintf(to,
               "usage: fanotify_floor [--cache] FOLDER\n"
               "Watches the whole file system holding FOLDER with fanotify and prints one line\n"
               "per change under FOLDER: KIND|PATH, KIND one of CREATE, MODIFY, MOVED_FROM,\n"
               "MOVED_TO, DELETE. --cache keeps directory paths by handle. Needs root.\n");
  return status;
}

const char* kindOf(uint64_t mask) {
  if (mask & FAN_CREATE) return "CREATE";
  if (mask & FAN_MODIFY) return "MODIFY";
  if (mask & FAN_MOVED_FROM) return "MOVED_FROM";
  if (mask & FAN_MOVED_TO) return "MOVED_TO";
  if (mask & FAN_DELETE) return "DELETE";
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  bool cache = false;
  const char* folder = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage(stdout, 0);
    if (arg == "--cache")
      cache = true;
    else if (folder == nullptr && !arg.starts_with("-"))
      folder = argv[i];
    else
      return usage(stderr, 2);
  }
  if (folder == nullptr) return usage(stderr, 2);
  char real[PATH_MAX];
  if (realpath(folder, real) == nullptr) {
    std::fprintf(stderr, "fanotify_floor: %s: %s\n", folder, std::strerror(errno));
    return 1;
  }
  const std::string prefix = std::string(real) + "/";
  int mountFd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int group = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_UNLIMITED_QUEUE | FAN_REPORT_DFID_NAME, O_RDONLY);
  if (mountFd < 0 || group < 0 ||
      fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                    FAN_CREATE | FAN_MODIFY | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_DELETE | FAN_ONDIR, AT_FDCWD,
                    real) != 0) {
    std::fprintf(stderr, "fanotify_floor: %s\n", std::strerror(errno));
    return 1;
  }
  std::unordered_map<std::string, std::string> paths;
  alignas(fanotify_event_metadata) static char buffer[256 * 1024];
  std::string out;
  char link[PATH_MAX];
  while (true) {
    ssize_t got = read(group, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.clear();
    for (auto* meta = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(meta, got);
         meta = FAN_EVENT_NEXT(meta, got)) {
      auto* info = reinterpret_cast<fanotify_event_info_fid*>(meta + 1);
      const char* kind = kindOf(meta->mask);
      if (kind == nullptr || info->hdr.info_type != FAN_EVENT_INFO_TYPE_DFID_NAME) continue;
      auto* handle = reinterpret_cast<file_handle*>(info->handle);
      const char* name = reinterpret_cast<const char*>(handle->f_handle + handle->handle_bytes);
      std::string key;
      const std::string* dir = nullptr;
      std::string resolved;
      if (cache) {
        key.assign(reinterpret_cast<const char*>(handle), sizeof(file_handle) + handle->handle_bytes);
        if (auto found = paths.find(key); found != paths.end()) dir = &found->second;
      }
      if (dir == nullptr) {
        int fd = open_by_handle_at(mountFd, handle, O_PATH | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
        close(fd);
        if (length <= 0) continue;
        resolved.assign(link, static_cast<std::size_t>(length));
        dir = cache ? &paths.insert_or_assign(key, resolved).first->second : &resolved;
      }
      if (!(dir->size() + 1 == prefix.size() ? prefix.starts_with(*dir) : (*dir + '/').starts_with(prefix))) continue;
      out += kind;
      out += '|';
      out += *dir;
      out += '/';
      out += name;
      out += '\n';
    }
    if (!out.empty() && write(STDOUT_FILENO, out.data(), out.size()) < 0) break;
  }
  return 0;
}
