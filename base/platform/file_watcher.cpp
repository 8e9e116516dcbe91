/*
 * Debounced inotify notification. A background thread polls the inotify descriptor and an eventfd,
 * turns each raw event into a FileEvent, and merges it into a pending list. An event sharing a
 * path with a pending one restarts that one's timer. Events reach the sink once their timer runs
 * out. A move-from waits in moved_from for its move-to with the same cookie, and becomes a Remove
 * if none arrives within the delay. The mutex guards only watches and wanted_files, which watch()
 * touches from other threads. The pending list and moved_from belong to the thread alone.
 */
#include "base/platform/file_watcher.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace platform {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The folder mask includes the move and create events that name entries. The file mask has only
// events about the file itself, so a file watch's events carry no name.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                      IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF;
constexpr std::uint32_t kFileMask =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::error_code last_error() {
  return {errno, std::system_category()};
}

const char* kind_name(FileEvent::Kind kind) {
  switch (kind) {
    case FileEvent::Kind::Create: return "Create";
    case FileEvent::Kind::Write: return "Write";
    case FileEvent::Kind::Attributes: return "Attributes";
    case FileEvent::Kind::Remove: return "Remove";
    case FileEvent::Kind::Rename: return "Rename";
    case FileEvent::Kind::Rescan: return "Rescan";
    case FileEvent::Kind::Error: return "Error";
  }
  return "?";
}

// What a watch descriptor stands for: the path given when it was added, and whether its events
// name entries inside it.
struct Watch {
  fs::path path;
  bool folder = false;
};

// A merged event and the time it may be delivered. due moves later with each event merged into it.
struct Pending {
  FileEvent event;
  Clock::time_point due;
};

// The source half of a move, kept until its move-to arrives or due passes.
struct MovedFrom {
  fs::path path;
  Clock::time_point due;
};

// The check is true when any path of a appears in b, whatever the order or count.
bool shares_path(const FileEvent& a, const FileEvent& b) {
  return std::ranges::any_of(
      a.paths, [&](const fs::path& p) { return std::ranges::find(b.paths, p) != b.paths.end(); });
}

}  // namespace

// Each path is quoted with fmt. Paths are separated by ", " and the kind name comes first.
std::string debug_text(const FileEvent& event) {
  std::string out = kind_name(event.kind);
  out += " [";
  for (std::size_t i = 0; i < event.paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", event.paths[i].string());
  }
  out += "]";
  return out;
}

struct FileWatcher::State {
  Sink sink;
  Clock::duration debounce;
  int inotify = -1;
  int wake = -1;
  std::mutex mutex;
  // inotify watch descriptor to its path. An entry is overwritten when the kernel hands back the
  // same descriptor for a second add.
  std::map<int, Watch> watches;
  // Files passed to watch(), kept even while missing, so that a later create or move-to under the
  // same name adds a file watch again.
  std::set<fs::path> wanted_files;
  std::vector<Pending> pending;
  std::map<std::uint32_t, MovedFrom> moved_from;
  std::thread thread;

  ~State() {
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
  }

  // IN_ONLYDIR makes a folder watch fail if the path is no longer a folder. The map is written
  // under the mutex because watch() calls this from the caller's thread.
  std::expected<int, std::error_code> add(const fs::path& path, bool folder) {
    const int wd =
        inotify_add_watch(inotify, path.c_str(), folder ? kFolderMask | IN_ONLYDIR : kFileMask);
    if (wd < 0) return std::unexpected(last_error());
    std::lock_guard lock(mutex);
    watches[wd] = Watch{path, folder};
    return wd;
  }

  // Only the first pending event that shares a path takes the new one. Its paths become the union
  // of both, and its timer restarts from now. An event that shares no path is appended.
  void queue(FileEvent event) {
    const auto due = Clock::now() + debounce;
    for (Pending& p : pending) {
      if (!shares_path(p.event, event)) continue;
      // A rename arriving on top of another kind replaces it but keeps its extra paths. For
      // example, a pending Create [n.tmp] followed by Rename [n.tmp, c.json] becomes Rename
      // [n.tmp, c.json].
      if (event.kind == FileEvent::Kind::Rename && p.event.kind != FileEvent::Kind::Rename) {
        for (const fs::path& path : p.event.paths) {
          if (std::ranges::find(event.paths, path) == event.paths.end())
            event.paths.push_back(path);
        }
        p.event = std::move(event);
      } else {
        for (const fs::path& path : event.paths) {
          if (std::ranges::find(p.event.paths, path) == p.event.paths.end()) {
            p.event.paths.push_back(path);
          }
        }
        // A rename stays one; a creation followed by its writes is a creation.
        const bool keep =
            p.event.kind == FileEvent::Kind::Rename ||
            (p.event.kind == FileEvent::Kind::Create &&
             (event.kind == FileEvent::Kind::Write || event.kind == FileEvent::Kind::Attributes));
        if (!keep) p.event.kind = event.kind;
      }
      p.due = due;
      return;
    }
    pending.push_back({std::move(event), due});
  }

  // A watched file that appears again under its name gets a fresh watch.
  void rewatch_if_wanted(const fs::path& path) {
    bool wanted = false;
    {
      // The lock is released before add, which takes the same non-recursive mutex and would
      // otherwise deadlock.
      std::lock_guard lock(mutex);
      wanted = wanted_files.contains(path);
    }
    if (wanted) (void)add(path, false);
  }

  void handle(const inotify_event& e) {
    // On overflow the kernel has dropped events, and this event has no watch descriptor, so only a
    // Rescan with no paths can be reported.
    if (e.mask & IN_Q_OVERFLOW) {
      queue({FileEvent::Kind::Rescan, {}});
      return;
    }
    std::optional<Watch> watch;
    {
      std::lock_guard lock(mutex);
      auto it = watches.find(e.wd);
      if (it == watches.end()) return;
      watch = it->second;
      // IN_IGNORED means the kernel has already removed the watch, so the entry goes and nothing
      // is reported.
      if (e.mask & IN_IGNORED) {
        watches.erase(it);
        return;
      }
    }
    // Only folder watches get names. For a file watch the event's path is the watched path itself.
    const bool named = watch->folder && e.len > 0 && e.name[0] != '\0';
    const fs::path path = named ? watch->path / e.name : watch->path;
    // A folder's own events other than delete-self and move-self are dropped. Changes to entries
    // arrive as named events.
    if (watch->folder && !named) {
      if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) queue({FileEvent::Kind::Remove, {path}});
      return;
    }
    // The branches are tried in order, so a mask with several bits is classed by the first that
    // matches. A move-from reports nothing until its pair arrives or its time runs out.
    if (e.mask & IN_MOVED_FROM) {
      moved_from[e.cookie] = {path, Clock::now() + debounce};
    } else if (e.mask & IN_MOVED_TO) {
      auto from = moved_from.find(e.cookie);
      if (from != moved_from.end()) {
        queue({FileEvent::Kind::Rename, {from->second.path, path}});
        moved_from.erase(from);
      } else {
        queue({FileEvent::Kind::Create, {path}});
      }
      // A file replaced by a rename gets its watch back, as does one created again.
      rewatch_if_wanted(path);
    } else if (e.mask & IN_CREATE) {
      queue({FileEvent::Kind::Create, {path}});
      rewatch_if_wanted(path);
    } else if (e.mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF)) {
      queue({FileEvent::Kind::Remove, {path}});
    } else if (e.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
      queue({FileEvent::Kind::Write, {path}});
    } else if (e.mask & IN_ATTRIB) {
      queue({FileEvent::Kind::Attributes, {path}});
    }
  }

  // An unpaired move-from whose time is up is queued as a Remove, with a fresh debounce, before
  // due events are taken out. The sink runs after the list has been split, with no lock held.
  void deliver_due() {
    const auto now = Clock::now();
    for (auto it = moved_from.begin(); it != moved_from.end();) {
      if (it->second.due <= now) {
        queue({FileEvent::Kind::Remove, {it->second.path}});
        it = moved_from.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<FileEvent> due;
    std::erase_if(pending, [&](Pending& p) {
      if (p.due > now) return false;
      due.push_back(std::move(p.event));
      return true;
    });
    for (FileEvent& event : due) sink(std::move(event));
  }

  // Gives the time until the earliest timer, or -1 when nothing waits, which makes poll block
  // until an event or the wake. Rounding up keeps poll from waking just before a deadline and
  // spinning. For example, 0.4ms left gives 1 rather than 0.
  int timeout_ms() const {
    std::optional<Clock::time_point> next;
    for (const Pending& p : pending) next = next ? std::min(*next, p.due) : p.due;
    for (const auto& [cookie, m] : moved_from) next = next ? std::min(*next, m.due) : m.due;
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  }

  // Each loop either ends, reads one batch of events, or times out, and it always delivers
  // whatever has come due before polling again.
  void run() {
    // The alignment lets event headers be read in place from the buffer.
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout_ms());
      // On EINTR the revents fields are still zero from their setup, so the loop only delivers due
      // events and polls again.
      if (ready < 0 && errno != EINTR) return;
      // Any activity on the eventfd, which only the destructor writes, ends the thread. Events
      // still pending are dropped.
      if (fds[1].revents != 0) return;
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        const ssize_t n = ::read(inotify, buffer, sizeof buffer);
        // Each record is a header plus len bytes of name, so the offset steps by both. A read of
        // zero or less (EAGAIN on the non-blocking descriptor) handles nothing.
        for (ssize_t at = 0; n > 0 && at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
          handle(*e);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      deliver_due();
    }
  }
};

// The thread starts only after both descriptors are open. An earlier failure destroys State, which
// closes whatever was opened, with no thread to stop.
std::expected<std::unique_ptr<FileWatcher>, std::error_code> FileWatcher::create(
    Sink sink, std::chrono::milliseconds debounce) {
  auto state = std::make_unique<State>();
  state->sink = std::move(sink);
  state->debounce = debounce;
  state->inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (state->inotify < 0) return std::unexpected(last_error());
  state->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) return std::unexpected(last_error());
  // The thread keeps a raw pointer. The destructor joins the thread before state_ is destroyed, so
  // the pointer stays valid for the thread's whole life.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(state)));
}

FileWatcher::FileWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Writing 1 to the eventfd makes it readable, which ends run. After the join, State closes both
// descriptors and the sink is destroyed with it.
FileWatcher::~FileWatcher() {
  const std::uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);
  state_->thread.join();
}

// A path whose type cannot be read is treated as a file.
std::expected<void, std::error_code> FileWatcher::watch(const fs::path& path) {
  std::error_code ec;
  const bool folder = fs::is_directory(path, ec);
  auto added = state_->add(path, folder);
  if (!folder) {
    std::lock_guard lock(state_->mutex);
    // A missing file is still remembered in wanted_files even though the error is returned, so its
    // creation in a watched folder starts watching it.
    if (added || added.error() == std::errc::no_such_file_or_directory) {
      state_->wanted_files.insert(path);
    }
  }
  if (!added) return std::unexpected(added.error());
  return {};
}

}  // namespace platform
