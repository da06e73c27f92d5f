// The programs' own input and output: named files or, for "-", the standard
// streams; the system's reason for every transfer that fails; and output
// files that appear whole or not at all.
//
// A named output that is a regular file, or a new name, is written to a
// temporary file beside it (mode 0600 while incomplete) that replaces it only
// once the encoder, the final flush and the close have succeeded. Until then
// an exit or a SIGINT, SIGTERM or SIGHUP removes the temporary, and an output
// file that already existed keeps its bytes. Standard output, pipes and
// devices cannot be replaced and are written directly.
#ifndef ZORVIK_APPL_CMDIO_H
#define ZORVIK_APPL_CMDIO_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zorvik/zor_debug.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_stream.h"

namespace cmdio {

// True for the names that stand for standard input or output.
inline bool isstd(const char *name) {
  return !name || std::strcmp(name, "-") == 0;
}

// ---- the reason for a failed transfer ----

// A stream keeps only a flag when a transfer fails. This back end sits in
// front of the descriptor back end and also keeps the system's reason, taken
// at the moment of the failure, before anything else can change errno.
struct watch_t {
  void *inner;  // the descriptor back end's object
  int err;      // errno of the first failure; 0 while none
};

inline void watch_note(watch_t *w) {
  if (!w->err) {
    w->err = errno ? errno : EIO;
  }
}

inline int32_t watch_read(void *obj, char *buf, int32_t cnt) {
  auto *w = static_cast<watch_t *>(obj);
  errno = 0;
  const int32_t r = zor_stream_fileops.read_(w->inner, buf, cnt);
  if (r < 0) {
    watch_note(w);
  }
  return r;
}

inline int32_t watch_write(void *obj, const char *buf, int32_t cnt) {
  auto *w = static_cast<watch_t *>(obj);
  errno = 0;
  const int32_t r = zor_stream_fileops.write_(w->inner, buf, cnt);
  if (r < cnt) {
    watch_note(w);
  }
  return r;
}

// Failed seeks are not noted: codecs probe pipes with them.
inline int64_t watch_seek(void *obj, int64_t offset, int origin) {
  return zor_stream_fileops.seek_(static_cast<watch_t *>(obj)->inner, offset, origin);
}

// Closing releases the descriptor back end; the watch itself belongs to the
// program and outlives the stream, so its reason can still be read.
inline int watch_close(void *obj) {
  auto *w = static_cast<watch_t *>(obj);
  errno = 0;
  const int r = zor_stream_fileops.close_(w->inner);
  w->inner = nullptr;
  if (r != 0) {
    watch_note(w);
  }
  return r;
}

inline const zor_stream_ops_t watch_ops = {watch_read, watch_write, watch_seek, watch_close};

// A stream on the descriptor fd whose failures w explains; null (fd closed)
// when the stream cannot be made.
inline zor_stream_t *watch_fdopen(int fd, const char *mode, watch_t *w) {
  zor_stream_t *s = zor_stream_fdopen(fd, mode);
  if (!s) {
    ::close(fd);
    return nullptr;
  }
  w->inner = s->obj_;
  w->err = 0;
  s->obj_ = w;
  s->ops_ = &watch_ops;
  return s;
}

inline const char *reason(int err) {
  return std::strerror(err ? err : EIO);
}

// ---- input ----

struct input_t {
  zor_stream_t *stream = nullptr;
  watch_t watch = {nullptr, 0};
  std::string label;  // the name as given, or "standard input"
};

// The decoder option that lets the data names of a MIF file resolve beside
// it: an open descriptor of the directory of a named input ("\n_dirfd=N").
// Empty for other formats, for standard input and for a bare name, whose
// names resolve against the current directory. Exits when the directory
// cannot be opened.
inline std::string mifdiropt(int fmtid, const char *infile) {
  const zor_image_fmtinfo_t *mif = zor_image_lookupfmtbyname("mif");
  const char *slash = infile && !isstd(infile) ? std::strrchr(infile, '/') : nullptr;
  if (!mif || fmtid != mif->id || !slash) {
    return "";
  }
  const std::string dir(infile, slash == infile ? slash + 1 : slash);
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    zor_eprintf("error: cannot open the directory of %s: %s\n", infile, std::strerror(errno));
    std::exit(1);
  }
  return "\n_dirfd=" + std::to_string(fd);
}

// Opens a named file or, for "-" or null, standard input. A failure prints
// "error: cannot read NAME: REASON" and returns -1; the caller adds its own
// message. A directory is refused at once rather than failing as data.
inline int openin(const char *name, input_t *in) {
  in->label = isstd(name) ? "standard input" : name;
  int fd = isstd(name) ? 0 : ::open(name, O_RDONLY | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  struct stat st;
  if (!err && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    err = EISDIR;
    ::close(fd);
  }
  if (!err && !(in->stream = watch_fdopen(fd, "rb", &in->watch))) {
    err = ENOMEM;
  }
  if (err) {
    zor_eprintf("error: cannot read %s: %s\n", in->label.c_str(), reason(err));
    return -1;
  }
  return 0;
}

// After a failed recognition or decode: the system's reason, when reading
// failed rather than the data.
inline void readfailed(const input_t &in) {
  if (in.watch.err) {
    zor_eprintf("error: cannot read %s: %s\n", in.label.c_str(), reason(in.watch.err));
  }
}

// ---- output ----

// The temporary that an exit or a signal removes. The handler may only
// unlink a name computed beforehand, so it lives here, and signals are held
// back while it is created or renamed.
inline char g_tmppath[PATH_MAX + 1];
inline volatile sig_atomic_t g_armed = 0;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

inline void onsignal(int sig) {
  if (g_armed) {
    ::unlink(g_tmppath);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

inline void onexit() {
  if (g_armed) {
    g_armed = 0;
    ::unlink(g_tmppath);
  }
}

// Installs the handlers once; a signal ignored from the start (nohup) stays
// ignored.
inline void catchsignals() {
  static bool done = false;
  if (done) {
    return;
  }
  done = true;
  struct sigaction act;
  std::memset(&act, 0, sizeof act);
  act.sa_handler = onsignal;
  sigemptyset(&act.sa_mask);
  for (int sig : kSignals) {
    sigaddset(&act.sa_mask, sig);
  }
  for (int sig : kSignals) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
      ::sigaction(sig, &act, nullptr);
    }
  }
  std::atexit(onexit);
}

class SignalHold {
 public:
  SignalHold() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) {
      sigaddset(&set, sig);
    }
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalHold() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalHold(const SignalHold &) = delete;
  SignalHold &operator=(const SignalHold &) = delete;

 private:
  sigset_t old_;
};

struct output_t {
  zor_stream_t *stream = nullptr;
  watch_t watch = {nullptr, 0};
  std::string label;   // the name as given, or "standard output"
  std::string target;  // the file the temporary replaces; empty when written directly
  int fd = -1;         // the temporary's descriptor (the stream owns it)
  mode_t mode = 0;     // the finished file's permissions
  bool keepowner = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

inline void writefailed(const output_t &out, int err) {
  zor_eprintf("error: cannot write %s: %s\n", out.label.c_str(), reason(err));
}

// Creates the temporary beside out->target: ".NAME.XXXXXX", so that the
// rename stays within one file system. Returns its descriptor or -1.
inline int maketemp(output_t *out) {
  const std::string &target = out->target;
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  // A short enough stem keeps the name within NAME_MAX.
  const std::string base = target.substr(slash == std::string::npos ? 0 : slash + 1, 200);
  const std::string tmpl = dir + "." + base + ".XXXXXX";
  if (tmpl.size() > PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  catchsignals();
  SignalHold hold;
  std::memcpy(g_tmppath, tmpl.c_str(), tmpl.size() + 1);
  const int fd = ::mkostemp(g_tmppath, O_CLOEXEC);
  if (fd >= 0) {
    g_armed = 1;
  }
  return fd;
}

// Opens a named output or, for "-" or null, standard output. A failure
// prints "error: cannot write NAME: REASON" and returns -1; the caller adds
// its own message.
inline int openout(const char *name, output_t *out) {
  int fd = -1;
  if (isstd(name)) {
    out->label = "standard output";
    // Its own descriptor: the program still checks standard output itself
    // when it closes it.
    fd = ::dup(1);
  } else {
    out->label = name;
    struct stat st;
    struct stat lst;
    const bool exists = ::stat(name, &st) == 0;
    const int staterr = errno;
    const bool islink = ::lstat(name, &lst) == 0 && S_ISLNK(lst.st_mode);
    if (!exists && staterr != ENOENT) {
      writefailed(*out, staterr);
      return -1;
    }
    // Replacing is no way around a file that may not be written.
    if (exists && ::faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) {
      writefailed(*out, errno);
      return -1;
    }
    if ((exists && !S_ISREG(st.st_mode)) || (!exists && islink)) {
      // Devices, pipes and the like, and a link to nothing, are written in
      // place: there is no file to replace.
      fd = ::open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, ZOR_STREAM_PERMS);
      if (fd < 0 && errno == EACCES) {
        fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ZOR_STREAM_PERMS);
      }
    } else {
      out->target = name;
      if (islink) {
        // The link stays; the file it leads to is replaced.
        if (char *real = ::realpath(name, nullptr)) {
          out->target = real;
          std::free(real);
        }
      }
      if (exists) {
        out->mode = st.st_mode & 07777;
        out->keepowner = st.st_uid != ::geteuid() || st.st_gid != ::getegid();
        out->uid = st.st_uid;
        out->gid = st.st_gid;
      } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        out->mode = ZOR_STREAM_PERMS & ~mask;
      }
      fd = out->fd = maketemp(out);
    }
  }
  if (fd < 0) {
    writefailed(*out, errno);
    return -1;
  }
  if (!(out->stream = watch_fdopen(fd, "w+b", &out->watch))) {
    onexit();
    writefailed(*out, ENOMEM);
    return -1;
  }
  return 0;
}

// After a failed encode: the system's reason, when writing failed rather
// than the encoder.
inline void encodefailed(const output_t &out) {
  if (out.watch.err) {
    writefailed(out, out.watch.err);
  }
}

// Flushes and closes the output and puts a temporary in the target's place.
// A failure prints "error: cannot write NAME: REASON", removes the temporary
// and returns -1.
inline int commit(output_t *out) {
  zor_stream_t *s = out->stream;
  out->stream = nullptr;
  bool ok = zor_stream_flush(s) == 0 && !zor_stream_error(s);
  if (ok && !out->target.empty()) {
    // The owner first: changing it clears set-id bits that the mode restores.
    // Only a privileged process can give a file away; for any other the new
    // file is its own, as after any rewrite, so a refusal is no failure.
    if (out->keepowner) {
      const int r = ::fchown(out->fd, out->uid, out->gid);
      (void)r;
    }
    if (::fchmod(out->fd, out->mode) != 0) {
      watch_note(&out->watch);
      ok = false;
    }
  }
  if (zor_stream_close(s) != 0) {
    ok = false;
  }
  if (ok && !out->target.empty()) {
    SignalHold hold;
    if (::rename(g_tmppath, out->target.c_str()) == 0) {
      g_armed = 0;
    } else {
      watch_note(&out->watch);
      ok = false;
    }
  }
  if (!ok) {
    writefailed(*out, out->watch.err);
    onexit();
    return -1;
  }
  return 0;
}

// ---- standard output written through stdio ----

// Flushes and closes standard output; a failure prints
// "error: cannot write standard output: REASON" and returns -1.
inline int closestdout() {
  errno = 0;
  bool bad = std::ferror(stdout) != 0;
  int err = bad ? errno : 0;
  if (std::fflush(stdout) != 0) {
    bad = true;
    err = errno;
  }
  if (std::fclose(stdout) != 0 && !bad) {
    bad = true;
    err = errno;
  }
  if (bad) {
    zor_eprintf("error: cannot write standard output: %s\n", reason(err));
    return -1;
  }
  return 0;
}

}  // namespace cmdio

#endif
