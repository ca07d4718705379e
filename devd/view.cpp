// SPDX-License-Identifier: MIT
// The view through FUSE (see view.h).
#include "view.h"

#include <errno.h>
#include <libtorm/util.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace devd {

std::vector<std::string> View::options_of(int fuse_argc, char* const* fuse_argv) {
  std::vector<std::string> options;
  for (int i = 1; i + 1 < fuse_argc; i++) options.emplace_back(fuse_argv[i]);
  return options;
}

// Daemons that died one after the other, each mounting over what the one
// before left, leave dead mounts stacked: each goes in turn.
int View::clear_dead_mount(const std::string& mountpoint) {
  constexpr int kMaxStacked = 64;
  for (int i = 0; i < kMaxStacked; i++) {
    struct stat st;
    if (stat(mountpoint.c_str(), &st) == 0 || errno != ENOTCONN) return 0;
    if (umount2(mountpoint.c_str(), MNT_DETACH) != 0) {
      int rc = -errno;
      torm_log_error("umount2('%s', MNT_DETACH) rc = %d\n", mountpoint.c_str(), rc);
      return rc;
    }
  }
  torm_log_error("'%s': more than %d dead mounts\n", mountpoint.c_str(), kMaxStacked);
  return -ENOTCONN;
}

}  // namespace devd

#ifndef TORM_HAVE_FUSE

namespace devd {

struct View::Served {};

View::View() = default;
View::~View() = default;

int View::mount(const ViewSetup& setup) {
  torm_log_error("cannot serve the view at '%s': built without FUSE (libfuse 3)\n", setup.mountpoint.c_str());
  return -ENOTSUP;
}

void View::unmount() {}

bool View::mounted() const { return false; }

}  // namespace devd

#else

#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <libtorm/fd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "process_facts.h"
#include "visibility.h"

namespace devd {

namespace {

// What a device tree needs, after the daemon's own options so that none of
// them can undo it.
constexpr char kRequired[] = "ro,dev,nosuid,allow_other,default_permissions";
constexpr char kNames[] = "fsname=torm-devd,subtype=torm-devd";
constexpr int kThreads = 4;

}  // namespace

struct View::Served {
  Served(int tree, const ViewSetup& setup)
      : tree_dir(tree), records(setup.utmp_path), visibility(tree, setup.sysfs_root, setup.acls) {}

  torm::Fd tree_dir;
  LoginRecords records;
  TreeVisibility visibility;
  std::string mountpoint;
  // The mount point's own owner and mode, which the view's root shows: the
  // tree's directory may be one that only its owner enters.
  struct stat mount_dir {};
  struct fuse* fuse = nullptr;
  torm::Fd stop;  // an eventfd: readable once the threads are to end
  std::vector<std::thread> threads;

  void serve();
};

namespace {

View::Served* served() { return static_cast<View::Served*>(fuse_get_context()->private_data); }

// The caller of the request at hand, as the kernel names it.
ProcessFacts caller(View::Served* s) {
  const struct fuse_context* c = fuse_get_context();
  return ProcessFacts(c->pid, c->uid, c->gid, &s->records);
}

// FUSE's paths begin with '/'; the tree's are relative to its root.
const char* relative(const char* path) {
  while (*path == '/') path++;
  return *path ? path : ".";
}

std::string judged(const char* path) {
  const char* rel = relative(path);
  return strcmp(rel, ".") == 0 ? "" : rel;
}

// The entry's attributes, when the caller may see it. The root is shown
// to every process, as the mount point was, and needs no judgement.
int look(View::Served* s, const char* path, struct stat* st) {
  if (fstatat(s->tree_dir.get(), relative(path), st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  std::string entry = judged(path);
  if (entry.empty()) {
    st->st_uid = s->mount_dir.st_uid;
    st->st_gid = s->mount_dir.st_gid;
    st->st_mode = (st->st_mode & S_IFMT) | (s->mount_dir.st_mode & 07777);
    return 0;
  }
  s->visibility.refresh();
  ProcessFacts who = caller(s);
  if (!s->visibility.shown(entry, st->st_mode & S_IFMT, who)) return -ENOENT;
  return 0;
}

void* op_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // Whatever the options said: a cached entry or attribute would be one
  // process's judgement shown to another.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->ac_attr_timeout_set = 0;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  // Listings are judged entry by entry as they are read; the splice paths
  // would not go with the non-blocking device descriptor the threads share.
  conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE |
                  FUSE_CAP_SPLICE_MOVE);
  return fuse_get_context()->private_data;
}

int op_getattr(const char* path, struct stat* st, struct fuse_file_info*) { return look(served(), path, st); }

int op_readlink(const char* path, char* buf, size_t size) {
  View::Served* s = served();
  struct stat st;
  if (int rc = look(s, path, &st)) return rc;
  if (size == 0) return -EINVAL;
  ssize_t n = readlinkat(s->tree_dir.get(), relative(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int op_opendir(const char* path, struct fuse_file_info* fi) {
  View::Served* s = served();
  struct stat st;
  if (int rc = look(s, path, &st)) return rc;
  int fd = openat(s->tree_dir.get(), relative(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

// The whole listing at once, judged for the process that reads it; a
// rewind lists anew.
int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info* fi,
               enum fuse_readdir_flags) {
  View::Served* s = served();
  int fd = openat(static_cast<int>(fi->fh), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* listing = fdopendir(fd);
  if (!listing) {
    int rc = -errno;
    close(fd);
    return rc;
  }
  s->visibility.refresh();
  ProcessFacts who = caller(s);
  std::string base = judged(path);
  if (!base.empty()) base.push_back('/');
  int rc = 0;
  errno = 0;
  while (struct dirent* e = readdir(listing)) {
    bool dots = strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0;
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (!dots && !s->visibility.shown(base.empty() ? std::string_view(e->d_name) : std::string_view(base + e->d_name),
                                      st.st_mode & S_IFMT, who))
      continue;
    if (fill(buf, e->d_name, &st, 0, static_cast<enum fuse_fill_dir_flags>(0))) break;
    errno = 0;
  }
  if (errno) rc = -errno;
  closedir(listing);
  return rc;
}

int op_releasedir(const char*, struct fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  return 0;
}

// Only regular files reach here: the kernel opens device files itself.
int op_open(const char* path, struct fuse_file_info* fi) {
  View::Served* s = served();
  if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) return -EROFS;
  struct stat st;
  if (int rc = look(s, path, &st)) return rc;
  int fd = openat(s->tree_dir.get(), relative(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int op_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  ssize_t n;
  do n = pread(static_cast<int>(fi->fh), buf, size, offset);
  while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : static_cast<int>(n);
}

int op_release(const char*, struct fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  return 0;
}

int op_statfs(const char*, struct statvfs* st) {
  return fstatvfs(served()->tree_dir.get(), st) == 0 ? 0 : -errno;
}

// The mount is read only, so the kernel refuses changes before they come
// here; these say so again should one come all the same.
int refuse_path(const char*) { return -EROFS; }
int refuse_mode(const char*, mode_t) { return -EROFS; }
int refuse_two(const char*, const char*) { return -EROFS; }

void fill_operations(struct fuse_operations* ops) {
  memset(ops, 0, sizeof *ops);
  ops->init = op_init;
  ops->getattr = op_getattr;
  ops->readlink = op_readlink;
  ops->opendir = op_opendir;
  ops->readdir = op_readdir;
  ops->releasedir = op_releasedir;
  ops->open = op_open;
  ops->read = op_read;
  ops->release = op_release;
  ops->statfs = op_statfs;
  ops->mknod = [](const char*, mode_t, dev_t) { return -EROFS; };
  ops->mkdir = refuse_mode;
  ops->unlink = refuse_path;
  ops->rmdir = refuse_path;
  ops->symlink = refuse_two;
  ops->rename = [](const char*, const char*, unsigned) { return -EROFS; };
  ops->link = refuse_two;
  ops->chmod = [](const char*, mode_t, struct fuse_file_info*) { return -EROFS; };
  ops->chown = [](const char*, uid_t, gid_t, struct fuse_file_info*) { return -EROFS; };
  ops->truncate = [](const char*, off_t, struct fuse_file_info*) { return -EROFS; };
  ops->write = [](const char*, const char*, size_t, off_t, struct fuse_file_info*) { return -EROFS; };
  ops->create = [](const char*, mode_t, struct fuse_file_info*) { return -EROFS; };
  ops->utimens = [](const char*, const struct timespec*, struct fuse_file_info*) { return -EROFS; };
  ops->setxattr = [](const char*, const char*, const char*, size_t, int) { return -EROFS; };
  ops->removexattr = [](const char*, const char*) { return -EROFS; };
}

// libfuse's warnings and errors go to the daemon's log, a line at a time
// (it writes some lines in pieces); its debugging lines (-d) to standard
// error, as FUSE programs print them.
void log_from_fuse(enum fuse_log_level level, const char* fmt, va_list ap) {
  if (level > FUSE_LOG_WARNING) {
    vfprintf(stderr, fmt, ap);
    return;
  }
  thread_local std::string line;
  char text[1024];
  vsnprintf(text, sizeof text, fmt, ap);
  line += text;
  if (line.empty() || line.back() != '\n') return;
  std::string_view said(line);
  if (said.starts_with("fuse: ")) said.remove_prefix(6);
  torm_log_error("fuse: %.*s", static_cast<int>(said.size()), said.data());
  line.clear();
}

// The arguments for fuse_new: the program name, the daemon's options but
// -f and -s, then the mount's own.
std::vector<std::string> mount_arguments(const std::vector<std::string>& options, bool* single) {
  std::vector<std::string> args = {"torm-devd", "-o", kNames};
  *single = false;
  for (const std::string& o : options) {
    if (o == "-f") continue;
    if (o == "-s") {
      *single = true;
      continue;
    }
    args.push_back(o);
  }
  args.insert(args.end(), {"-o", kRequired});
  return args;
}

}  // namespace

// One of the serving threads. Each waits in an epoll set of its own, in
// which the device descriptor wakes one waiting thread per request
// (EPOLLEXCLUSIVE: no herd of threads for every request) and the stop wakes
// them all. The device descriptor is non-blocking, so a request that
// another thread took first leaves this one waiting again, where the stop
// reaches it.
void View::Served::serve() {
  struct fuse_session* se = fuse_get_session(fuse);
  torm::Fd waits(epoll_create1(EPOLL_CLOEXEC));
  struct epoll_event request = {EPOLLIN | EPOLLEXCLUSIVE, {.u32 = 0}}, stopped = {EPOLLIN, {.u32 = 1}};
  if (!waits || epoll_ctl(waits.get(), EPOLL_CTL_ADD, fuse_session_fd(se), &request) != 0 ||
      epoll_ctl(waits.get(), EPOLL_CTL_ADD, stop.get(), &stopped) != 0) {
    torm_log_error("view of '%s': epoll rc = %d\n", mountpoint.c_str(), -errno);
    return;
  }
  struct fuse_buf buf {};
  for (;;) {
    struct epoll_event ready;
    int n = epoll_wait(waits.get(), &ready, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || ready.data.u32 == 1 || (ready.events & (EPOLLERR | EPOLLHUP))) break;
    int size = fuse_session_receive_buf(se, &buf);
    if (size == -EINTR || size == -EAGAIN || size == -ENOENT) continue;
    if (size <= 0 || fuse_session_exited(se)) break;
    fuse_session_process_buf(se, &buf);
  }
  free(buf.mem);
}

View::View() = default;
View::~View() { unmount(); }

bool View::mounted() const { return served_ != nullptr; }

int View::mount(const ViewSetup& setup) {
  if (served_) return -EBUSY;
  if (setup.mountpoint.empty() || !setup.acls) return -EINVAL;
  static std::once_flag log_set;
  std::call_once(log_set, [] { fuse_set_log_func(log_from_fuse); });
  if (int rc = clear_dead_mount(setup.mountpoint)) return rc;
  int tree = setup.tree_dir >= 0 ? fcntl(setup.tree_dir, F_DUPFD_CLOEXEC, 3)
                                 : open(setup.mountpoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (tree < 0) {
    int rc = -errno;
    torm_log_error("view of '%s': cannot take the tree's directory rc = %d\n", setup.mountpoint.c_str(), rc);
    return rc;
  }
  auto s = std::make_unique<Served>(tree, setup);
  s->mountpoint = setup.mountpoint;
  if (stat(setup.mountpoint.c_str(), &s->mount_dir) != 0) {
    int rc = -errno;
    torm_log_error("view of '%s': stat rc = %d\n", setup.mountpoint.c_str(), rc);
    return rc;
  }
  s->stop.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->stop) {
    int rc = -errno;
    torm_log_error("view of '%s': eventfd rc = %d\n", setup.mountpoint.c_str(), rc);
    return rc;
  }

  bool single = false;
  std::vector<std::string> words = mount_arguments(setup.fuse_options, &single);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  struct fuse_operations ops;
  fill_operations(&ops);
  s->fuse = fuse_new(&args, &ops, sizeof ops, s.get());
  fuse_opt_free_args(&args);
  if (!s->fuse) {
    torm_log_error("view of '%s': FUSE does not take the options given\n", setup.mountpoint.c_str());
    return -EINVAL;
  }
  errno = 0;
  if (fuse_mount(s->fuse, setup.mountpoint.c_str()) != 0) {
    int rc = errno ? -errno : -EIO;
    torm_log_error("view of '%s': cannot mount rc = %d\n", setup.mountpoint.c_str(), rc);
    fuse_destroy(s->fuse);
    return rc;
  }
  int fd = fuse_session_fd(fuse_get_session(s->fuse));
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  // The threads start with every signal blocked: the daemon's loop takes
  // them, and a signal must not end a request half answered.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  int rc = 0;
  try {
    for (int i = 0; i < (single ? 1 : kThreads); i++) s->threads.emplace_back(&Served::serve, s.get());
  } catch (const std::system_error& e) {
    rc = -e.code().value();
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  served_ = std::move(s);
  if (rc == 0 && !served_->threads.empty()) return 0;
  torm_log_error("view of '%s': cannot start its threads rc = %d\n", setup.mountpoint.c_str(), rc);
  unmount();
  return rc ? rc : -EAGAIN;
}

void View::unmount() {
  if (!served_) return;
  uint64_t one = 1;
  if (write(served_->stop.get(), &one, sizeof one) < 0) {
    // An eventfd counter cannot overflow from one write: nothing to do.
  }
  for (std::thread& t : served_->threads) t.join();
  // After the threads: unmounting closes the device descriptor they read.
  fuse_unmount(served_->fuse);
  fuse_destroy(served_->fuse);
  served_.reset();
}

}  // namespace devd

#endif
