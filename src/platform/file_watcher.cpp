/*
 * Turns inotify events into FileChange values and passes them to one handler. create() starts a
 * thread that sleeps in poll() on two descriptors: the inotify queue and an eventfd that the
 * destructor writes to. add_recursive() walks a tree on the caller's thread and records which
 * folder and root each watch descriptor stands for; handle() looks events up there to rebuild full
 * paths, and walks newly appeared folders itself. Both threads use that map under the mutex, which
 * is released before the handler is called.
 */
#include "platform/file_watcher.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/files.hpp"

namespace vessa::platform {

namespace {
// IN_ONLYDIR makes the kernel refuse a path that is no longer a folder, so one replaced by a file
// between listing and watching gets no watch.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
}

struct FileWatcher::State {
  Handler handler;
  std::vector<std::string> skipped;
  core::files::UniqueFd inotify_fd;
  core::files::UniqueFd stop_fd;
  std::mutex mutex;  // guards the two maps
  struct Watch {
    std::filesystem::path folder;
    std::filesystem::path root;
  };
  std::unordered_map<int, Watch> watches;
  std::thread thread;

  // Compares the whole name, case included, at any depth. The root passed to add_recursive() is
  // not tested.
  bool skipped_name(const std::string& name) const {
    return std::find(skipped.begin(), skipped.end(), name) != skipped.end();
  }

  // Watches `folder` and every folder below it (links not followed). Only a failure on `folder`
  // itself is an error; folders below it that vanish are passed over, and running out of watches is
  // reported through the handler.
  core::Status add_tree(const std::filesystem::path& folder, const std::filesystem::path& root) {
    // An explicit stack instead of recursion, so the depth of the tree does not use up the
    // thread's call stack.
    std::vector<std::filesystem::path> stack{folder};
    while (!stack.empty()) {
      std::filesystem::path current = std::move(stack.back());
      stack.pop_back();
      int wd = ::inotify_add_watch(inotify_fd.get(), current.c_str(), kMask);
      if (wd < 0) {
        int error = errno;
        if (current == folder) return core::fail(core::files::os_error_text(error));
        // Out of watches: changes below this folder would go unseen, so say so.
        if (error == ENOSPC) handler(core::fail("cannot watch " + current.string() + ": " + core::files::os_error_text(error)));
        continue;
      }
      {
        // inotify returns the same descriptor for a folder that is already watched, so adding it
        // again overwrites the entry and later changes carry the newer root.
        std::lock_guard lock(mutex);
        watches[wd] = Watch{current, root};
      }
      // Listed after the watch is in the map: a subfolder created meanwhile is either found by
      // this listing or announced by an event.
      DIR* dir = ::opendir(current.c_str());
      if (dir == nullptr) continue;
      while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || skipped_name(name)) continue;
        std::filesystem::path child = current / name;
        bool is_dir = entry->d_type == DT_DIR;
        // Some file systems do not fill in d_type. lstat() rather than stat() keeps a link to a
        // folder from counting as a folder.
        if (entry->d_type == DT_UNKNOWN) {
          struct stat info {};
          is_dir = ::lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        if (is_dir) stack.push_back(std::move(child));
      }
      ::closedir(dir);
    }
    return {};
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_fd.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
    while (true) {
      // No timeout: the thread sleeps until a change arrives or the destructor writes to stop_fd.
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        handler(core::fail(core::files::os_error_text(errno)));
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      ssize_t length = ::read(inotify_fd.get(), buffer, sizeof buffer);
      if (length < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        handler(core::fail(core::files::os_error_text(errno)));
        return;
      }
      // One read can return several events of different lengths. Each is a 16-byte header plus len
      // bytes of padded name, so an event with len 16 moves p on by 32.
      for (char* p = buffer; p < buffer + length;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + event->len;
        handle(*event);
      }
    }
  }

  void handle(const inotify_event& event) {
    // Tested first because an overflow event belongs to no watch (its wd is -1) and the lookup
    // below would drop it.
    if (event.mask & IN_Q_OVERFLOW) {
      handler(FileChange{{}, {}, true});
      return;
    }
    Watch watch;
    {
      std::lock_guard lock(mutex);
      auto found = watches.find(event.wd);
      if (found == watches.end()) return;
      watch = found->second;
      // The kernel's last word on a descriptor, sent once the watch is gone, for instance after
      // the folder was deleted. The entry goes too, and no change is reported.
      if (event.mask & IN_IGNORED) {
        watches.erase(found);
        return;
      }
    }
    // An event about the watched folder itself has no name, so its path is the folder. A name is
    // padded with NULs up to len; building the string from the pointer stops at the first one.
    std::string name = event.len > 0 ? std::string(event.name) : std::string();
    std::filesystem::path path = name.empty() ? watch.folder : watch.folder / name;
    if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)) && !skipped_name(name)) {
      // A folder gone again before it is watched needs no watch; the change below still goes out.
      (void)add_tree(path, watch.root);
    }
    handler(FileChange{watch.root, path, false});
  }
};

FileWatcher::FileWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

core::Result<std::unique_ptr<FileWatcher>> FileWatcher::create(Handler handler,
                                                               std::vector<std::string> skipped_folder_names) {
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  state->skipped = std::move(skipped_folder_names);
  state->inotify_fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state->inotify_fd) return core::fail(core::files::os_error_text(errno));
  state->stop_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stop_fd) return core::fail(core::files::os_error_text(errno));
  // The thread keeps this plain pointer. It stays valid when the unique_ptr is moved, since the
  // State itself does not change its address.
  State* raw = state.get();
  try {
    state->thread = std::thread([raw] { raw->run(); });
  } catch (const std::exception& e) {
    return core::fail(std::string("failed to start the file watcher thread: ") + e.what());
  }
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(state)));
}

// Must not run on the watcher's own thread, that is, from within the handler: a thread cannot join
// itself.
FileWatcher::~FileWatcher() {
  if (!state_) return;
  std::uint64_t one = 1;
  // Wakes the thread; the eventfd's counter cannot overflow from one write, and a destructor has no
  // one to tell.
  (void)::write(state_->stop_fd.get(), &one, sizeof one);
  // The descriptors close with the state, after the thread that polls them has ended.
  if (state_->thread.joinable()) state_->thread.join();
}

core::Status FileWatcher::add_recursive(const std::filesystem::path& root) {
  // stat() follows links, so a root may itself be a link to a folder, unlike the folders below it.
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0) return core::fail(core::files::os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return core::fail(core::files::os_error_text(ENOTDIR));
  return state_->add_tree(root, root);
}

}  // namespace vessa::platform
