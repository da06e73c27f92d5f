#include "zorvik/zor_debug.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "zorvik/zor_malloc.h"

namespace {

// The message sink of the calling thread; none means standard error. It is
// per thread so that handles used at once on several threads each keep their
// messages to themselves.
thread_local zor_logfn_t t_logfn = nullptr;
thread_local void *t_loguser = nullptr;

void deliver(const char *text) {
  if (t_logfn) {
    t_logfn(t_loguser, text);
  } else {
    fputs(text, stderr);
  }
}

// The stream that zor_errfile hands out while a sink is set. Dumps write
// through fprintf in pieces; the pieces are gathered here and each finished
// line reaches the sink as one message.
struct ErrFile {
  FILE *fp = nullptr;
  std::string pending;

  ErrFile() = default;
  ErrFile(const ErrFile &) = delete;
  ErrFile &operator=(const ErrFile &) = delete;
  ~ErrFile() {
    if (fp) {
      fclose(fp);
    }
  }

  void flush_lines() {
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      deliver(pending.substr(start, nl + 1 - start).c_str());
    }
    pending.erase(0, start);
  }

  // Text left without its newline goes out as it is when the sink changes.
  void flush_all() {
    flush_lines();
    if (!pending.empty()) {
      deliver(pending.c_str());
      pending.clear();
    }
  }
};

thread_local ErrFile t_errfile;

#ifdef __GLIBC__
ssize_t errfile_write(void *cookie, const char *buf, size_t size) {
  auto *ef = static_cast<ErrFile *>(cookie);
  ef->pending.append(buf, size);
  ef->flush_lines();
  return static_cast<ssize_t>(size);
}
#endif

}  // namespace

extern "C" {

int32_t zor_dbglevel = 0;

int32_t zor_setdbglevel(int32_t level) {
  int32_t old = zor_dbglevel;
  zor_dbglevel = level;
  return old;
}

int32_t zor_getdbglevel(void) {
  return zor_dbglevel;
}

int zor_eprintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (!t_logfn) {
    int n = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
  }
  // A dump's unfinished line (the unknown segment's ends without a newline)
  // goes out before the message that follows it.
  t_errfile.flush_all();
  va_list again;
  va_copy(again, ap);
  char local[1024];
  int n = vsnprintf(local, sizeof local, fmt, ap);
  if (n >= 0 && static_cast<size_t>(n) >= sizeof local) {
    // A long message (a dump of a whole segment) is formatted again in a
    // block of its own; without memory the sink gets the first part.
    char *big = static_cast<char *>(zor_malloc(static_cast<size_t>(n) + 1));
    if (big) {
      vsnprintf(big, static_cast<size_t>(n) + 1, fmt, again);
      t_logfn(t_loguser, big);
      zor_free(big);
    } else {
      t_logfn(t_loguser, local);
    }
  } else if (n > 0) {
    t_logfn(t_loguser, local);
  }
  va_end(again);
  va_end(ap);
  return n;
}

void zor_setlogfn(zor_logfn_t fn, void *user, zor_logfn_t *oldfn, void **olduser) {
  // Whatever a dump left unfinished belongs to the sink that was set.
  t_errfile.flush_all();
  if (oldfn) {
    *oldfn = t_logfn;
  }
  if (olduser) {
    *olduser = t_loguser;
  }
  t_logfn = fn;
  t_loguser = fn ? user : nullptr;
}

FILE *zor_errfile(void) {
  if (!t_logfn) {
    return stderr;
  }
#ifdef __GLIBC__
  if (!t_errfile.fp) {
    cookie_io_functions_t io;
    std::memset(&io, 0, sizeof io);
    io.write = errfile_write;
    t_errfile.fp = fopencookie(&t_errfile, "w", io);
    if (!t_errfile.fp) {
      return stderr;
    }
    // Unbuffered: every piece reaches the line gatherer at once, so nothing
    // waits in the stdio buffer when the sink changes.
    setvbuf(t_errfile.fp, nullptr, _IONBF, 0);
  }
  return t_errfile.fp;
#else
  return stderr;
#endif
}

int zor_memdump(FILE *out, const void *data, size_t len) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < len; i += 16) {
    fprintf(out, "%04zx:", i);
    for (size_t j = i; j < i + 16 && j < len; ++j) {
      fprintf(out, " %02x", bytes[j]);
    }
    fprintf(out, "\n");
  }
  return 0;
}

}  // extern "C"
