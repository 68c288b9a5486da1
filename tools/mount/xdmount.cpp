// xdmount: mounts an image's tree read-only through FUSE (Linux). The
// command line, the session, and the kernel's requests handed to the tree
// (mount_tree.h). Requests are served one at a time by one thread: the
// image and its source are not shared between threads.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/cli.h"
#include "common/console.h"
#include "host/host.h"
#include "mount/mount_tree.h"
#include "open.h"
#include "reader.h"

#ifndef XD_VERSION
#define XD_VERSION "0"
#endif

namespace xd {

namespace {

// The image never changes under the mount: the kernel may keep what it was
// told for as long as it likes.
constexpr double kTimeout = 86400;

struct Mount {
  MountTree tree;
  std::string records;  // a listing's records made for one reply
  uid_t uid = 0;
  gid_t gid = 0;
  timespec time{};  // every time stamp: the image's creation time
  bool noOpenDir = false;  // the kernel opens directories without asking
};

Mount& MountOf(fuse_req_t req) { return *static_cast<Mount*>(fuse_req_userdata(req)); }

// 100-ns intervals since 1601 as a Unix time.
timespec UnixTime(uint64_t fileTime) {
  constexpr int64_t kTicks = 10000000, kUnixEpoch = 116444736000000000;
  const int64_t ticks = fileTime > INT64_MAX ? INT64_MAX : static_cast<int64_t>(fileTime);
  const int64_t rel = ticks - kUnixEpoch;
  int64_t sec = rel / kTicks, rest = rel % kTicks;
  if (rest < 0) {
    rest += kTicks;
    --sec;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rest * 100);
  return ts;
}

struct stat StatOf(const Mount& m, const NodeAttr& a) {
  struct stat st {};
  st.st_ino = a.ino;
  st.st_mode = a.directory ? S_IFDIR | 0555 : S_IFREG | 0444;
  // Directories do not count their subdirectories: 1, as filesystems that
  // do not know say, so that no walker takes 2 for "no subdirectories".
  st.st_nlink = 1;
  st.st_uid = m.uid;
  st.st_gid = m.gid;
  st.st_size = static_cast<off_t>(a.size);
  st.st_blksize = 128 << 10;
  st.st_blocks = static_cast<blkcnt_t>((a.size + 511) / 512);
  st.st_atim = st.st_mtim = st.st_ctim = m.time;
  return st;
}

void OpLookUp(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Mount& m = MountOf(req);
  NodeAttr a;
  const int err = LookUp(m.tree, parent, name, a);
  fuse_entry_param e{};
  e.entry_timeout = kTimeout;
  if (err == ENOENT) {
    fuse_reply_entry(req, &e);  // ino 0: the kernel keeps the miss too
    return;
  }
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  e.ino = a.ino;
  e.attr = StatOf(m, a);
  e.attr_timeout = kTimeout;
  fuse_reply_entry(req, &e);
}

void OpForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  Forget(MountOf(req).tree, ino, nlookup);
  fuse_reply_none(req);
}

void OpForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) Forget(MountOf(req).tree, forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void OpGetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Mount& m = MountOf(req);
  NodeAttr a;
  if (int err = GetAttr(m.tree, ino, a); err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  const struct stat st = StatOf(m, a);
  fuse_reply_attr(req, &st, kTimeout);
}

void OpOpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  // A kernel that can do without opening directories is told so on the
  // first: it then keeps their listings and sends neither opens nor
  // releases for them.
  if (MountOf(req).noOpenDir) {
    fuse_reply_err(req, ENOSYS);
    return;
  }
  NodeAttr a;
  if (int err = GetAttr(MountOf(req).tree, ino, a); err != 0 || !a.directory) {
    fuse_reply_err(req, err != 0 ? err : ENOTDIR);
    return;
  }
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

// A listing's record as the kernel takes it (struct fuse_dirent): the
// inode number, the offset to go on from, the name's length, the type,
// the name, zeros up to a multiple of 8 bytes.
bool PackEntry(std::string& out, size_t room, std::string_view name, const NodeAttr& a, uint64_t next) {
  constexpr size_t kHead = 24;
  const size_t length = (kHead + name.size() + 7) & ~size_t{7};
  if (out.size() > room || room - out.size() < length) return false;
  const size_t at = out.size();
  out.resize(at + length);
  char* p = &out[at];
  const uint64_t ino = a.ino;
  const uint32_t nameLength = static_cast<uint32_t>(name.size()), type = a.directory ? DT_DIR : DT_REG;
  std::memcpy(p, &ino, 8);
  std::memcpy(p + 8, &next, 8);
  std::memcpy(p + 16, &nameLength, 4);
  std::memcpy(p + 20, &type, 4);
  std::memcpy(p + kHead, name.data(), name.size());
  return true;
}

void OpReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  Mount& m = MountOf(req);
  m.records.clear();
  const int err = ReadDir(m.tree, ino, static_cast<uint64_t>(off), size, m.records);
  // Entries read before a damaged part go out first; the next call, with
  // nothing left before the damage, gets the error.
  if (err != 0 && m.records.empty()) {
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_buf(req, m.records.data(), m.records.size());
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
    return;
  }
  uint64_t handle = 0;
  if (int err = OpenFile(MountOf(req).tree, ino, handle); err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  fi->fh = handle;
  // Data wholly in the image goes through the kernel's cache, read a page
  // or more at a time; data that runs past the image's end is read as asked,
  // so that what lies before the end reads as it is.
  if (RunsPastEnd(MountOf(req).tree, handle))
    fi->direct_io = 1;
  else
    fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

void OpRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  MountTree& t = MountOf(req).tree;
  HostHandle h = kNoHandle;
  uint64_t at = 0;
  size_t n = size;
  if (DirectSpan(t, fi->fh, static_cast<uint64_t>(off), n, h, at)) {
    // Bytes stored as they are: the kernel moves them from the image's file.
    fuse_bufvec bv = FUSE_BUFVEC_INIT(n);
    bv.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    bv.buf[0].fd = static_cast<int>(h);
    bv.buf[0].pos = static_cast<off_t>(at);
    fuse_reply_data(req, &bv, FUSE_BUF_SPLICE_MOVE);
    return;
  }
  const uint8_t* data = nullptr;
  size_t got = 0;
  if (int err = ReadFile(t, fi->fh, static_cast<uint64_t>(off), size, data, got); err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_buf(req, reinterpret_cast<const char*>(data), got);
}

void OpStatFs(fuse_req_t req, fuse_ino_t) {
  const Image& image = MountOf(req).tree.image;
  struct statvfs s {};
  s.f_bsize = s.f_frsize = kSectorSize;
  s.f_blocks = (image.size + kSectorSize - 1) / kSectorSize;
  s.f_namemax = kMaxNameLength;
  fuse_reply_statfs(req, &s);
}

void OpInit(void* data, fuse_conn_info* conn) {
  Mount& m = *static_cast<Mount*>(data);
  if ((conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) != 0) {
    conn->want |= FUSE_CAP_NO_OPENDIR_SUPPORT;
    m.noOpenDir = true;
  }
  // Data stored as it is goes from the image's file to the kernel by splice.
  conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  // Reads of up to 1 MiB a request, and read-ahead as far: a file is read
  // in few large pieces rather than many of 128 KiB.
  conn->max_readahead = 1 << 20;
  conn->max_write = 1 << 20;  // the kernel sizes its requests, reads too, by this
}

fuse_lowlevel_ops Operations() {
  fuse_lowlevel_ops ops{};
  ops.init = OpInit;
  ops.lookup = OpLookUp;
  ops.forget = OpForget;
  ops.forget_multi = OpForgetMulti;
  ops.getattr = OpGetAttr;
  ops.opendir = OpOpenDir;
  ops.readdir = OpReadDir;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.statfs = OpStatFs;
  return ops;
}

// ---- the command line ----------------------------------------------------------

enum OptionId { kHelp, kVersion, kForeground, kMountOptions };

const std::vector<OptionSpec> kOptions = {
    {"help", 'h', false, kHelp},
    {"version", 'V', false, kVersion},
    {"foreground", 'f', false, kForeground},
    {"options", 'o', true, kMountOptions},
};

void PrintHelp() {
  HostPrint(
      "Usage: xdmount [OPTION]... IMAGE MOUNTPOINT\n"
      "Mounts the Xbox DVD filesystem (XDVDFS) of IMAGE read-only on the directory\n"
      "MOUNTPOINT and returns once it is mounted; 'fusermount3 -u MOUNTPOINT'\n"
      "unmounts it. IMAGE is anything xdunpack reads: a bare image, a full-disc\n"
      "dump, a split set (NAME.1.EXT, NAME.2.EXT, ...), a CCI or a CSO.\n"
      "\n"
      "  -f, --foreground    stay in the foreground until unmounted or interrupted\n"
      "                      (Ctrl-C unmounts); problems found in the image are\n"
      "                      told on standard error (else to the system log)\n"
      "  -o OPTS             mount options for FUSE, separated by commas (e.g.\n"
      "                      allow_other); may be given more than once; ro is\n"
      "                      always added\n"
      "  -h, --help          this text\n"
      "  -V, --version       the version\n"
      "\n"
      "Files show mode 0444, directories 0555, owned by the user who mounts;\n"
      "every time is the image's creation time.\n"
      "\n"
      "Exit status: 0 once mounted (with -f: once unmounted again), 1 when the\n"
      "image cannot be opened, holds no filesystem or cannot be mounted, 2 for a\n"
      "usage error.\n");
}

int UsageError(const std::string& what) { return xd::UsageError("xdmount", what); }

struct Options {
  bool foreground = false;
  std::vector<std::string> mountOptions;
};

// Opens the image and judges it as every read-only command does; prints
// why it cannot be mounted (on standard error) and returns false.
bool OpenTree(MountTree& t, const std::string& path) {
  const Verdict v = OpenAndJudge(path, Acceptance::Readable, t.image, t.vd);
  // A split set with a gap is mounted as far as it is read.
  if (!v.missingPart.empty()) HostPrintError("%s\n", v.missingPart.c_str());
  if (!v.taken) {
    HostPrintError("%s\n", v.failure.c_str());
    return false;
  }
  StartTree(t);
  return true;
}

// The arguments for the session: the mount options, ro last so that
// nothing undoes it.
void SessionArgs(fuse_args& args, const std::string& source, const Options& o) {
  char* own = nullptr;
  fuse_opt_add_opt_escaped(&own, ("fsname=" + source).c_str());
  fuse_opt_add_opt(&own, "subtype=xdmount");
  fuse_opt_add_opt(&own, "default_permissions");
  fuse_opt_add_arg(&args, "xdmount");
  fuse_opt_add_arg(&args, "-o");
  fuse_opt_add_arg(&args, own);
  std::free(own);
  for (const std::string& value : o.mountOptions) {
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, value.c_str());
  }
  fuse_opt_add_arg(&args, "-o");
  fuse_opt_add_arg(&args, "ro");
}

void LogToStderr(const std::string& line) { std::fprintf(stderr, "xdmount: %s\n", line.c_str()); }
void LogToSyslog(const std::string& line) { syslog(LOG_WARNING, "%s", line.c_str()); }

// Mounts and serves until unmounted; returns the exit status.
int Serve(Mount& m, const Options& o, const std::string& source, const std::string& mountpoint) {
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  SessionArgs(args, source, o);
  const fuse_lowlevel_ops ops = Operations();
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, &m);
  fuse_opt_free_args(&args);
  if (se == nullptr) {
    // libfuse has said what it did not take.
    HostPrintError("Try 'xdmount --help' for more information.\n");
    return 2;
  }
  int status = 1;
  if (fuse_set_signal_handlers(se) == 0) {
    if (fuse_session_mount(se, mountpoint.c_str()) == 0) {
      if (fuse_daemonize(o.foreground ? 1 : 0) == 0) {
        if (o.foreground) {
          m.tree.log = LogToStderr;
        } else {
          openlog("xdmount", LOG_PID, LOG_USER);
          m.tree.log = LogToSyslog;
        }
        status = fuse_session_loop(se) < 0 ? 1 : 0;
      }
      fuse_session_unmount(se);
    }
    fuse_remove_signal_handlers(se);
  }
  fuse_session_destroy(se);
  return status;
}

}  // namespace

int RunMount(const std::vector<std::string>& argv) {
  const ParsedArgs args = ParseArgs(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()), kOptions);
  if (!args.error.empty()) return UsageError(args.error);
  Options o;
  for (const ParsedOption& p : args.options) {
    switch (p.id) {
      case kHelp: PrintHelp(); return 0;
      case kVersion: HostPrint("xdmount %s\n", XD_VERSION); return 0;
      case kForeground: o.foreground = true; break;
      case kMountOptions: o.mountOptions.push_back(p.value); break;
    }
  }
  if (args.operands.empty()) return UsageError("no IMAGE given");
  if (args.operands.size() < 2) return UsageError("no MOUNTPOINT given");
  if (args.operands.size() > 2) return UsageError("unexpected argument '" + args.operands[2] + "'");
  const std::string& imagePath = args.operands[0];

  // The mount point as an absolute path: the session unmounts by it after
  // the daemon has left the current directory.
  char resolved[PATH_MAX];
  struct stat st {};
  int err = 0;
  if (::realpath(args.operands[1].c_str(), resolved) == nullptr || ::stat(resolved, &st) != 0)
    err = errno;
  else if (!S_ISDIR(st.st_mode))
    err = ENOTDIR;
  if (err != 0) {
    HostPrintError("xdmount: cannot mount on %s: %s\n", args.operands[1].c_str(), HostErrorText(err).c_str());
    return 1;
  }
  const std::string mountpoint = resolved;

  Mount m;
  if (!OpenTree(m.tree, imagePath)) return 1;
  m.tree.pack = PackEntry;
  m.uid = ::getuid();
  m.gid = ::getgid();
  m.time = UnixTime(m.tree.vd.fileTime);
  char source[PATH_MAX];
  const std::string fsname = ::realpath(imagePath.c_str(), source) != nullptr ? source : imagePath;
  const int status = Serve(m, o, fsname, mountpoint);
  CloseImage(m.tree.image);
  return status;
}

}  // namespace xd

int main(int argc, char** argv) { xd::HostMain(argc, argv, xd::RunMount); }
