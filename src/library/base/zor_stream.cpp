/*
 * Gives one buffered byte-stream interface over memory, file descriptors and stdio files. A stream
 * record holds a table of four back-end calls and the object they work on, so the buffering code
 * is the same for each kind. The buffer serves either reading or writing: cnt_ counts unread bytes
 * in the first state and free slots in the second, and zor_stream_seek returns the stream to
 * neutral between the two. Openers set the table and the object, then attach the buffer;
 * zor_stream_close drains output, closes the back end and frees the record.
 */
#include "zorvik/zor_stream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/zor_checked.h"
#include "base/zor_tmpdir.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"

namespace {

// Held as 64 bits so that sums are compared with it before they are narrowed to int32_t.
constexpr int64_t kMaxPos = std::numeric_limits<int32_t>::max();

// Broken buffer invariants mean a caller mixed reading and writing without a
// seek, or memory was trampled: stop rather than corrupt data. Kept in release
// builds; they sit on the slow paths only.
#define ZOR_STREAM_CHECK(cond)                                                             \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      zor_eprintf("zor_stream: %s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                             \
    }                                                                                      \
  } while (0)

// ---- memory back end ----

int32_t mem_read(void *obj, char *buf, int32_t cnt) {
  auto *m = static_cast<zor_stream_memobj_t *>(obj);
  // A seek may leave pos_ beyond len_; without this test the count below would go negative and
  // turn into a huge memcpy size. 0 means end of data.
  if (cnt <= 0 || m->pos_ >= m->len_) {
    return 0;
  }
  int32_t n = std::min(cnt, m->len_ - m->pos_);
  memcpy(buf, m->buf_ + m->pos_, static_cast<size_t>(n));
  m->pos_ += n;
  return n;
}

// On failure the old buffer and size stay in place, so the stream keeps its contents.
int mem_resize(zor_stream_memobj_t *m, int32_t bufsize) {
  auto *buf = static_cast<unsigned char *>(zor_realloc(m->buf_, static_cast<size_t>(bufsize)));
  if (!buf) {
    return -1;
  }
  m->buf_ = buf;
  m->bufsize_ = bufsize;
  return 0;
}

// Returns the bytes stored. A fixed buffer takes what fits and reports a short count, which
// zor_stream_flushbuf turns into the error flag.
int32_t mem_write(void *obj, const char *buf, int32_t cnt) {
  auto *m = static_cast<zor_stream_memobj_t *>(obj);
  if (cnt < 0) {
    return -1;
  }
  // The stream's length is a 32-bit quantity: refuse to pass INT32_MAX.
  int64_t need = static_cast<int64_t>(m->pos_) + cnt;
  if (need > kMaxPos) {
    return -1;
  }
  if (need > m->bufsize_ && m->growable_) {
    // Doubling keeps repeated appends cheap: from 1024 with need 5000 the size goes 2048, 4096,
    // 8192. The sum is 64-bit because the last doubling can reach 2^31, which the cap then cuts to
    // INT32_MAX, still enough for need.
    int64_t newsize = std::max<int64_t>(m->bufsize_, 1);
    while (newsize < need) {
      newsize *= 2;
    }
    if (mem_resize(m, static_cast<int32_t>(std::min(newsize, kMaxPos)))) {
      return -1;
    }
  }
  if (m->pos_ > m->len_) {
    // A seek left a gap: it reads back as zeros.
    int32_t end = std::min(m->pos_, m->bufsize_);
    if (end > m->len_) {
      memset(m->buf_ + m->len_, 0, static_cast<size_t>(end - m->len_));
      m->len_ = end;
    }
    // Still true only when the position lies past the end of a fixed buffer: the gap was zeroed up
    // to the end and no byte can be stored.
    if (m->pos_ > m->len_) {
      return 0;
    }
  }
  int32_t n = std::min(cnt, m->bufsize_ - m->pos_);
  memcpy(m->buf_ + m->pos_, buf, static_cast<size_t>(n));
  m->pos_ += n;
  m->len_ = std::max(m->len_, m->pos_);
  return n;
}

// Moving past the end is allowed and touches no memory; mem_write fills the gap if something is
// written there. A position below 0 or above INT32_MAX is refused and pos_ stays as it was.
int64_t mem_seek(void *obj, int64_t offset, int origin) {
  auto *m = static_cast<zor_stream_memobj_t *>(obj);
  int64_t base;
  switch (origin) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = m->pos_;
      break;
    case SEEK_END:
      base = m->len_;
      break;
    default:
      return -1;
  }
  int64_t newpos;
  if (!zor::checked_add(base, offset, &newpos) || newpos < 0 || newpos > kMaxPos) {
    return -1;
  }
  m->pos_ = static_cast<int32_t>(newpos);
  return newpos;
}

int mem_close(void *obj) {
  auto *m = static_cast<zor_stream_memobj_t *>(obj);
  int ret = 0;
  // myalloc_ says who owns the bytes: a mapping goes back through munmap, an allocated buffer
  // through zor_free, and 0 marks a caller's buffer, which is left alone. bufsize_ still equals
  // the mapped length, since a mapped buffer is opened with growable_ at 0.
  if (m->myalloc_ == ZOR_STREAM_MAPPEDBUF) {
    ret = ::munmap(m->buf_, static_cast<size_t>(m->bufsize_));
  } else if (m->myalloc_) {
    zor_free(m->buf_);
  }
  zor_free(m);
  return ret;
}

// ---- file-descriptor back end ----

int32_t file_read(void *obj, char *buf, int32_t cnt) {
  auto *f = static_cast<zor_stream_fileobj_t *>(obj);
  ssize_t r;
  // A signal that arrives before any data is not an error, so the read is tried again. 0 is end of
  // file and -1 a real failure, as zor_stream_fillbuf expects.
  do {
    r = ::read(f->fd, buf, static_cast<size_t>(cnt));
  } while (r < 0 && errno == EINTR);
  return static_cast<int32_t>(r);
}

// Pipes may take a large write in pieces; only a real failure is short.
int32_t file_write(void *obj, const char *buf, int32_t cnt) {
  auto *f = static_cast<zor_stream_fileobj_t *>(obj);
  int32_t done = 0;
  while (done < cnt) {
    ssize_t r = ::write(f->fd, buf + done, static_cast<size_t>(cnt - done));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      // Reports what went out before the failure; with nothing written it is -1. Either value
      // differs from the requested count, which is how the caller notices.
      return done > 0 ? done : -1;
    }
    done += static_cast<int32_t>(r);
  }
  return done;
}

int64_t file_seek(void *obj, int64_t offset, int origin) {
  auto *f = static_cast<zor_stream_fileobj_t *>(obj);
  return static_cast<int64_t>(::lseek(f->fd, static_cast<off_t>(offset), origin));
}

int file_close(void *obj) {
  auto *f = static_cast<zor_stream_fileobj_t *>(obj);
  int ret = ::close(f->fd);
  // Set only by zor_stream_tmpfile, when the name could not be removed right after creation; this
  // is the second try.
  if (f->flags & ZOR_STREAM_DELONCLOSE) {
    ::unlink(f->pathname);
  }
  zor_free(f);
  return ret;
}

// ---- stdio back end ----

int32_t sfile_read(void *obj, char *buf, int32_t cnt) {
  auto *fp = static_cast<FILE *>(obj);
  size_t n = fread(buf, 1, static_cast<size_t>(cnt), fp);
  // Bytes that arrived before an error are delivered first; the error is reported by a call that
  // gets nothing.
  if (n == 0 && ferror(fp)) {
    return -1;
  }
  return static_cast<int32_t>(n);
}

int32_t sfile_write(void *obj, const char *buf, int32_t cnt) {
  auto *fp = static_cast<FILE *>(obj);
  return static_cast<int32_t>(fwrite(buf, 1, static_cast<size_t>(cnt), fp));
}

int64_t sfile_seek(void *obj, int64_t offset, int origin) {
  auto *fp = static_cast<FILE *>(obj);
  if (fseeko(fp, static_cast<off_t>(offset), origin) != 0) {
    return -1;
  }
  // fseeko only tells success or failure, so the new position has to be asked for separately.
  return static_cast<int64_t>(ftello(fp));
}

int sfile_close(void *obj) {
  return fclose(static_cast<FILE *>(obj));
}

// ---- record and buffer ----

zor_stream_t *zor_stream_create() {
  auto *s = static_cast<zor_stream_t *>(zor_calloc(1, sizeof(zor_stream_t)));
  if (s) {
    // The zeroed record would otherwise mean a limit of 0 bytes; a negative value means no limit.
    s->rwlimit_ = -1;
  }
  return s;
}

void zor_stream_destroy(zor_stream_t *s) {
  // The buffer may also be tinybuf_ inside the record or memory passed in by a caller, and neither
  // may be freed here.
  if (s->bufmode_ & ZOR_STREAM_FREEBUF) {
    zor_free(s->bufbase_);
  }
  zor_free(s);
}

// Attaches the buffer, once per record. The first ZOR_STREAM_MAXPUTBACK bytes are kept free before
// bufstart_ so that zor_stream_ungetc can step back even right after a refill; bufsize_ counts
// only the bytes after them. A caller's buffer must therefore be larger than that reserve.
void zor_stream_initbuf(zor_stream_t *s, int bufmode, unsigned char *buf, int32_t bufsize) {
  ZOR_STREAM_CHECK(!s->bufbase_);
  if ((bufmode & ZOR_STREAM_BUFMODEMASK) == ZOR_STREAM_UNBUF) {
    ZOR_STREAM_CHECK(!buf);
    s->bufbase_ = s->tinybuf_;
    s->bufsize_ = 1;
  } else if (buf) {
    ZOR_STREAM_CHECK(bufsize > ZOR_STREAM_MAXPUTBACK);
    s->bufbase_ = buf;
    s->bufsize_ = bufsize - ZOR_STREAM_MAXPUTBACK;
  } else {
    s->bufbase_ =
        static_cast<unsigned char *>(zor_malloc(ZOR_STREAM_BUFSIZE + ZOR_STREAM_MAXPUTBACK));
    if (s->bufbase_) {
      s->bufmode_ |= ZOR_STREAM_FREEBUF;
      s->bufsize_ = ZOR_STREAM_BUFSIZE;
    } else {
      // Still usable, one byte at a time.
      s->bufbase_ = s->tinybuf_;
      s->bufsize_ = 1;
    }
  }
  s->bufstart_ = s->bufbase_ + ZOR_STREAM_MAXPUTBACK;
  s->ptr_ = s->bufstart_;
  // Neither unread bytes nor free slots yet: the first transfer decides whether the buffer is for
  // reading or writing.
  s->cnt_ = 0;
  s->bufmode_ |= bufmode & ZOR_STREAM_BUFMODEMASK;
}

// Maps the mode bits to open(2) flags. With zor_strtoopenmode, "r+" gives O_RDWR and needs an
// existing file, "w" gives O_WRONLY | O_CREAT | O_TRUNC, and "a+" gives O_RDWR | O_APPEND |
// O_CREAT, which keeps the old contents.
int open_flags(int openmode) {
  int flags;
  bool rd = openmode & ZOR_STREAM_READ;
  // Appending implies writing, and creates the file as fopen(3) does.
  bool wr = openmode & (ZOR_STREAM_WRITE | ZOR_STREAM_APPEND);
  if (rd && wr) {
    flags = O_RDWR;
  } else if (wr) {
    flags = O_WRONLY;
  } else {
    flags = O_RDONLY;
  }
  if (openmode & ZOR_STREAM_APPEND) {
    flags |= O_APPEND | O_CREAT;
  }
  if (openmode & ZOR_STREAM_CREATE) {
    flags |= O_CREAT | O_TRUNC;
  }
  return flags;
}

// Starts with no flags and an empty name, so file_close has nothing to remove unless an opener
// asks for it. The descriptor is not closed when the allocation fails.
zor_stream_fileobj_t *new_fileobj(int fd) {
  auto *f = static_cast<zor_stream_fileobj_t *>(zor_malloc(sizeof(zor_stream_fileobj_t)));
  if (f) {
    f->fd = fd;
    f->flags = 0;
    f->pathname[0] = '\0';
  }
  return f;
}

}  // namespace

extern "C" {

// The addresses of these tables also identify the kind of stream: zor_stream_isseekable compares
// against them.
const zor_stream_ops_t zor_stream_memops = {mem_read, mem_write, mem_seek, mem_close};
const zor_stream_ops_t zor_stream_fileops = {file_read, file_write, file_seek, file_close};
const zor_stream_ops_t zor_stream_sfileops = {sfile_read, sfile_write, sfile_seek, sfile_close};

// Letters add up in any order and unknown ones are ignored. "rb+" becomes READ | BINARY | WRITE,
// while an empty string gives 0, a stream that can neither read nor write.
int zor_strtoopenmode(const char *mode) {
  int openmode = 0;
  for (; *mode; ++mode) {
    switch (*mode) {
      case 'r':
        openmode |= ZOR_STREAM_READ;
        break;
      case 'w':
        openmode |= ZOR_STREAM_WRITE | ZOR_STREAM_CREATE;
        break;
      case 'a':
        openmode |= ZOR_STREAM_APPEND;
        break;
      case 'b':
        openmode |= ZOR_STREAM_BINARY;
        break;
      case '+':
        openmode |= ZOR_STREAM_READ | ZOR_STREAM_WRITE;
        break;
      default:
        break;
    }
  }
  return openmode;
}

// ---- openers ----

zor_stream_t *zor_stream_memopen(char *buf, int32_t size) {
  zor_stream_t *s = zor_stream_create();
  if (!s) {
    return nullptr;
  }
  s->openmode_ = ZOR_STREAM_READ | ZOR_STREAM_WRITE | ZOR_STREAM_BINARY;
  s->ops_ = &zor_stream_memops;
  auto *m = static_cast<zor_stream_memobj_t *>(zor_calloc(1, sizeof(zor_stream_memobj_t)));
  if (!m) {
    zor_stream_destroy(s);
    return nullptr;
  }
  s->obj_ = m;
  // A positive size fixes the capacity; zero or less asks for a buffer that starts at 1024 bytes
  // and grows.
  if (size > 0) {
    m->bufsize_ = size;
    m->growable_ = 0;
  } else {
    m->bufsize_ = 1024;
    m->growable_ = 1;
  }
  // A caller's buffer counts as already full of data, so it can be read at once, and it must
  // outlive the stream. In the other cases the stream allocates its own memory and starts empty.
  if (buf && size > 0) {
    m->buf_ = reinterpret_cast<unsigned char *>(buf);
    m->myalloc_ = 0;
    m->len_ = size;
  } else {
    m->buf_ = static_cast<unsigned char *>(zor_malloc(static_cast<size_t>(m->bufsize_)));
    if (!m->buf_) {
      zor_free(m);
      zor_stream_destroy(s);
      return nullptr;
    }
    m->myalloc_ = 1;
    m->len_ = 0;
  }
  m->pos_ = 0;
  zor_stream_initbuf(s, ZOR_STREAM_FULLBUF, nullptr, 0);
  return s;
}

zor_stream_t *zor_stream_fopen(const char *path, const char *mode) {
  zor_stream_t *s = zor_stream_create();
  if (!s) {
    return nullptr;
  }
  s->openmode_ = zor_strtoopenmode(mode);
  // Allocated before the file is opened, so running out of memory can neither leave a descriptor
  // open nor create or truncate the file.
  zor_stream_fileobj_t *f = new_fileobj(-1);
  if (!f) {
    zor_stream_destroy(s);
    return nullptr;
  }
  s->ops_ = &zor_stream_fileops;
  s->obj_ = f;
  f->fd = ::open(path, open_flags(s->openmode_), ZOR_STREAM_PERMS);
  if (f->fd < 0) {
    zor_free(f);
    zor_stream_destroy(s);
    return nullptr;
  }
  zor_stream_initbuf(s, ZOR_STREAM_FULLBUF, nullptr, 0);
  return s;
}

// On success the stream owns fd and closes it with itself; when nullptr is returned, fd is still
// open and belongs to the caller.
zor_stream_t *zor_stream_fdopen(int fd, const char *mode) {
  zor_stream_t *s = zor_stream_create();
  if (!s) {
    return nullptr;
  }
  s->openmode_ = zor_strtoopenmode(mode);
  zor_stream_fileobj_t *f = new_fileobj(fd);
  if (!f) {
    zor_stream_destroy(s);
    return nullptr;
  }
  s->ops_ = &zor_stream_fileops;
  s->obj_ = f;
  zor_stream_initbuf(s, ZOR_STREAM_FULLBUF, nullptr, 0);
  return s;
}

zor_stream_t *zor_stream_freopen(const char *path, const char *mode, FILE *fp) {
  (void)path;
  zor_stream_t *s = zor_stream_create();
  if (!s) {
    return nullptr;
  }
  s->openmode_ = zor_strtoopenmode(mode);
  s->ops_ = &zor_stream_sfileops;
  // The FILE itself is the back-end object, so there is no file record to allocate, and closing
  // the stream passes it to fclose.
  s->obj_ = fp;
  zor_stream_initbuf(s, ZOR_STREAM_FULLBUF, nullptr, 0);
  return s;
}

}  // extern "C"

namespace {

// mkstemp creates the file exclusively with mode 0600, so no other process
// can open or replace it between naming and opening; the name is removed at
// once and the file lives as long as the descriptor. Returns the descriptor
// (with *named set when the name could not be removed), or -1 with errno
// saying why.
int make_tmpfile(char (&pathname)[ZOR_STREAM_MAXPATH + 1], bool *named) {
  int len = snprintf(pathname, sizeof pathname, "%s/zorvik.XXXXXX", zor::tmpdir());
  // snprintf returns the length it needed, so a value at or above the array size means the path
  // was cut, and a cut path would lack the XXXXXX that mkstemp requires at the end.
  if (len < 0 || static_cast<size_t>(len) >= sizeof pathname) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = mkstemp(pathname);
  if (fd >= 0) {
    *named = ::unlink(pathname) != 0;
  }
  return fd;
}

}  // namespace

extern "C" {

zor_stream_t *zor_stream_tmpfile(void) {
  zor_stream_t *s = zor_stream_create();
  if (!s) {
    return nullptr;
  }
  s->openmode_ = ZOR_STREAM_READ | ZOR_STREAM_WRITE | ZOR_STREAM_BINARY;
  zor_stream_fileobj_t *f = new_fileobj(-1);
  if (!f) {
    zor_stream_destroy(s);
    return nullptr;
  }
  s->ops_ = &zor_stream_fileops;
  s->obj_ = f;
  bool named = false;
  // The name is written into the file record itself, where file_close finds it should the removal
  // have to be repeated.
  if ((f->fd = make_tmpfile(f->pathname, &named)) < 0) {
    // The reason outlives the clean-up, for the caller to report.
    const int err = errno;
    zor_free(f);
    zor_stream_destroy(s);
    errno = err;
    return nullptr;
  }
  if (named) {
    f->flags |= ZOR_STREAM_DELONCLOSE;
  }
  zor_stream_initbuf(s, ZOR_STREAM_FULLBUF, nullptr, 0);
  return s;
}

// The disk space is reserved before mapping: a store into a mapped page that
// the file system cannot back would kill the process instead of failing.
zor_stream_t *zor_stream_tmpmap(int32_t size) {
  if (size <= 0) {
    return nullptr;
  }
  char pathname[ZOR_STREAM_MAXPATH + 1];
  bool named = false;
  int fd = make_tmpfile(pathname, &named);
  if (fd < 0) {
    return nullptr;
  }
  void *map = MAP_FAILED;
  // A file whose name remains is not mapped, because a memory stream has no place to keep the name
  // for later removal. posix_fallocate returns an error number rather than -1, hence the
  // comparison with 0.
  if (!named && posix_fallocate(fd, 0, size) == 0) {
    map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (named) {
    ::unlink(pathname);
  }
  if (map == MAP_FAILED) {
    return nullptr;
  }
  // The mapping outlives the closed descriptor. Passing a buffer and a positive size gives a
  // stream of fixed capacity whose length is already size, not one that starts empty.
  zor_stream_t *s = zor_stream_memopen(static_cast<char *>(map), size);
  if (!s) {
    ::munmap(map, static_cast<size_t>(size));
    return nullptr;
  }
  // zor_stream_memopen marked the buffer as the caller's; this hands the mapping to the stream, so
  // that mem_close unmaps it.
  static_cast<zor_stream_memobj_t *>(s->obj_)->myalloc_ = ZOR_STREAM_MAPPEDBUF;
  return s;
}

// A failed flush does not stop the clean-up: the back end is closed and the record freed in either
// case, so the stream must not be used again even after -1.
int zor_stream_close(zor_stream_t *stream) {
  if (!stream) {
    return -1;
  }
  int ret = 0;
  // Only pending output needs a flush; a stream that never wrote has none.
  if ((stream->bufmode_ & ZOR_STREAM_WRBUF) && zor_stream_flush(stream) != 0) {
    ret = -1;
  }
  if (stream->ops_->close_(stream->obj_) != 0) {
    ret = -1;
  }
  zor_stream_destroy(stream);
  return ret;
}

// ---- byte access slow paths ----

int zor_stream_fillbuf(zor_stream_t *stream, int getflag) {
  // A flag already raised keeps answering EOF without another read from the back end; the clamp
  // keeps a negative cnt_ from reaching later arithmetic.
  if ((stream->flags_ & ZOR_STREAM_ERRMASK) || !(stream->openmode_ & ZOR_STREAM_READ)) {
    stream->cnt_ = std::max(stream->cnt_, 0);
    return EOF;
  }
  ZOR_STREAM_CHECK(stream->bufbase_ &&
                   stream->bufstart_ == stream->bufbase_ + ZOR_STREAM_MAXPUTBACK);
  ZOR_STREAM_CHECK(!(stream->bufmode_ & ZOR_STREAM_WRBUF));
  ZOR_STREAM_CHECK(stream->ptr_ - stream->bufbase_ <= stream->bufsize_ + ZOR_STREAM_MAXPUTBACK);
  stream->bufmode_ |= ZOR_STREAM_RDBUF;
  // Starting again at bufstart_ also restores the full putback reserve in front of the data.
  stream->ptr_ = stream->bufstart_;
  int32_t n = stream->ops_->read_(stream->obj_, reinterpret_cast<char *>(stream->bufstart_),
                                  stream->bufsize_);
  if (n <= 0) {
    stream->flags_ |= n < 0 ? ZOR_STREAM_ERR : ZOR_STREAM_EOF;
    stream->cnt_ = 0;
    return EOF;
  }
  ZOR_STREAM_CHECK(n <= stream->bufsize_);
  stream->cnt_ = n;
  // With getflag the first byte is consumed and counted; without it the byte is only peeked at.
  // After a read of 5 bytes, cnt_ is 4 in the first case and 5 in the second.
  if (getflag) {
    --stream->cnt_;
    ++stream->rwcnt_;
    return *stream->ptr_++;
  }
  return *stream->ptr_;
}

// Writes out the pending bytes, then stores c in the emptied buffer. With c equal to EOF it only
// drains and returns 0.
int zor_stream_flushbuf(zor_stream_t *stream, int c) {
  // Bytes already in the buffer were accepted and counted, so a limit or end
  // flag must not lose them; only an error stops the drain.
  if ((stream->flags_ & ZOR_STREAM_ERR) ||
      !(stream->openmode_ & (ZOR_STREAM_WRITE | ZOR_STREAM_APPEND))) {
    stream->cnt_ = std::max(stream->cnt_, 0);
    return EOF;
  }
  ZOR_STREAM_CHECK(stream->bufbase_ &&
                   stream->bufstart_ == stream->bufbase_ + ZOR_STREAM_MAXPUTBACK);
  ZOR_STREAM_CHECK(!(stream->bufmode_ & ZOR_STREAM_RDBUF));
  ZOR_STREAM_CHECK(stream->ptr_ - stream->bufstart_ <= stream->bufsize_);
  int64_t n = stream->ptr_ - stream->bufstart_;
  if (n > 0) {
    int32_t w = stream->ops_->write_(stream->obj_, reinterpret_cast<char *>(stream->bufstart_),
                                     static_cast<int32_t>(n));
    // A short write counts as failure, and the error flag then blocks further output.
    if (w != n) {
      stream->flags_ |= ZOR_STREAM_ERR;
      stream->cnt_ = std::max(stream->cnt_, 0);
      return EOF;
    }
  }
  // The buffer is empty again, so every slot is free. Setting ZOR_STREAM_WRBUF also makes a refill
  // without a seek in between fail its check.
  stream->cnt_ = stream->bufsize_;
  stream->ptr_ = stream->bufstart_;
  stream->bufmode_ |= ZOR_STREAM_WRBUF;
  if (c == EOF) {
    return 0;
  }
  if (stream->flags_ & ZOR_STREAM_ERRMASK) {
    return EOF;
  }
  --stream->cnt_;
  ZOR_STREAM_CHECK(stream->cnt_ >= 0);
  ++stream->rwcnt_;
  // The cast makes byte 0xFF come back as 255, which cannot be confused with EOF.
  return *stream->ptr_++ = static_cast<unsigned char>(c);
}

int zor_stream_getc_func(zor_stream_t *stream) {
  return zor_stream_getc(stream);
}

int zor_stream_putc_func(zor_stream_t *stream, int c) {
  return zor_stream_putc(stream, c);
}

int zor_stream_ungetc(zor_stream_t *stream, int c) {
  // Pending output cannot be un-read.
  if (!stream->ptr_ || stream->ptr_ == stream->bufbase_ || (stream->bufmode_ & ZOR_STREAM_WRBUF)) {
    return -1;
  }
  // There is a byte to read again, so the end no longer holds. The count goes down because reading
  // the byte again will count it a second time.
  stream->flags_ &= ~ZOR_STREAM_EOF;
  --stream->rwcnt_;
  --stream->ptr_;
  ++stream->cnt_;
  *stream->ptr_ = static_cast<unsigned char>(c);
  return 0;
}

// ---- bulk and text operations ----

// Bulk transfers copy whole buffer spans where the byte loop would, with the
// same counting and limit, and fall back to getc/putc at buffer boundaries.
int32_t zor_stream_read(zor_stream_t *stream, void *buf, int32_t cnt) {
  auto *dst = static_cast<unsigned char *>(buf);
  int32_t done = 0;
  while (done < cnt) {
    // Bytes still wanted, cut to what the limit allows. With 100 wanted, a limit of 50, a count of
    // 30 and 30 bytes buffered, room is 20 and 20 bytes are copied; the next round has room 0 and
    // leaves the limit to zor_stream_getc.
    int64_t room = cnt - done;
    if (stream->rwlimit_ >= 0) {
      room = std::min(room, stream->rwlimit_ - stream->rwcnt_);
    }
    if (stream->cnt_ > 1 && room > 1 && !(stream->flags_ & ZOR_STREAM_ERRMASK)) {
      int32_t k = static_cast<int32_t>(std::min<int64_t>(stream->cnt_, room));
      memcpy(dst + done, stream->ptr_, static_cast<size_t>(k));
      stream->ptr_ += k;
      stream->cnt_ -= k;
      stream->rwcnt_ += k;
      done += k;
      continue;
    }
    int c = zor_stream_getc(stream);
    if (c == EOF) {
      break;
    }
    dst[done++] = static_cast<unsigned char>(c);
  }
  return done;
}

// Mirrors zor_stream_read with cnt_ as free slots. The block copy does not check the buffer's
// state, so a seek must come between reading and writing, or unread bytes would be taken for free
// slots. A result below cnt means the output stopped early.
int32_t zor_stream_write(zor_stream_t *stream, const void *buf, int32_t cnt) {
  const auto *src = static_cast<const unsigned char *>(buf);
  int32_t done = 0;
  while (done < cnt) {
    int64_t room = cnt - done;
    if (stream->rwlimit_ >= 0) {
      room = std::min(room, stream->rwlimit_ - stream->rwcnt_);
    }
    if (stream->cnt_ > 1 && room > 1 && !(stream->flags_ & ZOR_STREAM_ERRMASK)) {
      int32_t k = static_cast<int32_t>(std::min<int64_t>(stream->cnt_, room));
      memcpy(stream->ptr_, src + done, static_cast<size_t>(k));
      stream->ptr_ += k;
      stream->cnt_ -= k;
      stream->rwcnt_ += k;
      done += k;
      continue;
    }
    if (zor_stream_putc(stream, src[done]) == EOF) {
      break;
    }
    ++done;
  }
  return done;
}

// Keeps the newline and always terminates the text. With bufsize 4, the line "hello\n" arrives as
// "hel" and then "lo\n". buf is returned at the end of input too, where an empty string is the
// sign that nothing was read.
char *zor_stream_gets(zor_stream_t *stream, char *buf, int32_t bufsize) {
  ZOR_STREAM_CHECK(bufsize > 0);
  int32_t n = 0;
  while (n < bufsize - 1) {
    int c = zor_stream_getc(stream);
    if (c == EOF) {
      break;
    }
    buf[n++] = static_cast<char>(c);
    if (c == '\n') {
      break;
    }
  }
  buf[n] = '\0';
  return buf;
}

int zor_stream_puts(zor_stream_t *stream, const char *s) {
  for (; *s; ++s) {
    // Without the cast a char of value 0xFF could be negative and equal EOF.
    if (zor_stream_putc(stream, static_cast<unsigned char>(*s)) == EOF) {
      return EOF;
    }
  }
  return 0;
}

// Formats without a length limit: a local buffer for the usual short texts, a
// heap one sized by a first pass otherwise.
int zor_stream_printf(zor_stream_t *stream, const char *fmt, ...) {
  char local[4096];
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf uses up ap, so the second pass needs a copy of its own, which each way out
  // has to end.
  va_copy(ap2, ap);
  int n = vsnprintf(local, sizeof local, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return -1;
  }
  // n leaves out the terminating zero: 4095 characters still fit in the local buffer, 4096 go to
  // the heap.
  if (static_cast<size_t>(n) < sizeof local) {
    va_end(ap2);
    zor_stream_write(stream, local, n);
    return n;
  }
  auto *big = static_cast<char *>(zor_malloc(static_cast<size_t>(n) + 1));
  if (!big) {
    va_end(ap2);
    return -1;
  }
  vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap2);
  va_end(ap2);
  zor_stream_write(stream, big, n);
  zor_free(big);
  return n;
}

// Skips bytes by reading them, so it works on streams that cannot seek and the skipped bytes count
// towards rwcnt_.
int32_t zor_stream_gobble(zor_stream_t *stream, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (zor_stream_getc(stream) == EOF) {
      return i;
    }
  }
  return n;
}

int32_t zor_stream_pad(zor_stream_t *stream, int32_t n, int c) {
  for (int32_t i = 0; i < n; ++i) {
    if (zor_stream_putc(stream, c) == EOF) {
      return i;
    }
  }
  return n;
}

int zor_stream_copy(zor_stream_t *dst, zor_stream_t *src, int32_t n) {
  // In chunks: the block reads and writes move whole buffers at a time.
  unsigned char chunk[4096];
  // A negative n copies until the source ends; otherwise exactly n bytes must arrive. For n = 5000
  // the rounds ask for 4096 and then 904.
  bool all = n < 0;
  while (all || n > 0) {
    const int32_t want = all || n > static_cast<int32_t>(sizeof(chunk))
                             ? static_cast<int32_t>(sizeof(chunk))
                             : n;
    const int32_t got = zor_stream_read(src, chunk, want);
    if (got > 0 && zor_stream_write(dst, chunk, got) != got) {
      return -1;
    }
    // A short read means the source stopped. That is success only when copying to the end and
    // without an error on the source.
    if (got < want) {
      return (!all || zor_stream_error(src)) ? -1 : 0;
    }
    if (!all) {
      n -= got;
    }
  }
  return 0;
}

// ---- positions ----

int64_t zor_stream_seek(zor_stream_t *stream, int64_t offset, int origin) {
  stream->flags_ &= ~ZOR_STREAM_EOF;
  if ((stream->bufmode_ & ZOR_STREAM_RDBUF) && origin == SEEK_CUR) {
    // The back end is ahead by the bytes read ahead and not yet consumed.
    if (!zor::checked_sub(offset, std::max(stream->cnt_, 0), &offset)) {
      return -1;
    }
  } else if ((stream->bufmode_ & ZOR_STREAM_WRBUF) && zor_stream_flush(stream) != 0) {
    return -1;
  }
  // Drops the read-ahead and leaves both states, so the next operation may read or write. This
  // happens after the flush, which still needs the pending bytes.
  stream->cnt_ = 0;
  stream->ptr_ = stream->bufstart_;
  stream->bufmode_ &= ~(ZOR_STREAM_RDBUF | ZOR_STREAM_WRBUF);
  int64_t pos = stream->ops_->seek_(stream->obj_, offset, origin);
  return pos < 0 ? -1 : pos;
}

// Corrects the back end's position without disturbing the buffer. Reading with the back end at 100
// and 70 bytes unread gives 30; writing with it at 200 and 15 bytes pending gives 215.
int64_t zor_stream_tell(zor_stream_t *stream) {
  int64_t adjust = 0;
  if (stream->bufmode_ & ZOR_STREAM_RDBUF) {
    adjust = -static_cast<int64_t>(std::max(stream->cnt_, 0));
  } else if (stream->bufmode_ & ZOR_STREAM_WRBUF) {
    adjust = stream->ptr_ - stream->bufstart_;
  }
  int64_t pos = stream->ops_->seek_(stream->obj_, 0, SEEK_CUR);
  if (pos < 0) {
    return -1;
  }
  // Bytes pushed back at the very start can make the sum negative, which is reported as a failure.
  pos += adjust;
  // Positions are 32-bit quantities to the rest of the library.
  return pos < 0 || pos > kMaxPos ? -1 : pos;
}

int64_t zor_stream_rewind(zor_stream_t *stream) {
  return zor_stream_seek(stream, 0, SEEK_SET);
}

// Seeking to the end first flushes pending output, so those bytes are included in the length. The
// seeks also discard read-ahead and clear the end flag.
int64_t zor_stream_length(zor_stream_t *stream) {
  int64_t oldpos = zor_stream_tell(stream);
  if (oldpos < 0 || zor_stream_seek(stream, 0, SEEK_END) < 0) {
    return -1;
  }
  int64_t len = zor_stream_tell(stream);
  // Go back even when the end cannot be told, so the caller's position holds.
  if (zor_stream_seek(stream, oldpos, SEEK_SET) < 0) {
    return -1;
  }
  return len;
}

// A stream with nothing buffered stays neutral: entering the writing state
// would leave free slots that a following read takes for data.
int zor_stream_flush(zor_stream_t *stream) {
  if (stream->bufmode_ & ZOR_STREAM_RDBUF) {
    return 0;
  }
  // Nothing is pending here, but a stream that has failed or cannot write still reports EOF.
  if (!(stream->bufmode_ & ZOR_STREAM_WRBUF)) {
    return (stream->flags_ & ZOR_STREAM_ERR) ||
                   !(stream->openmode_ & (ZOR_STREAM_WRITE | ZOR_STREAM_APPEND))
               ? EOF
               : 0;
  }
  return zor_stream_flushbuf(stream, EOF);
}

// The probe moves by 0 from the current position, so it leaves the position unchanged. Stdio
// streams are reported as not seekable without asking.
int zor_stream_isseekable(zor_stream_t *stream) {
  if (stream->ops_ == &zor_stream_memops) {
    return 1;
  }
  if (stream->ops_ == &zor_stream_sfileops) {
    return 0;
  }
  // Descriptor streams, and back ends of a caller's own that wrap one, can
  // be positioned when asking for the current position succeeds.
  return stream->ops_->seek_(stream->obj_, 0, SEEK_CUR) >= 0 ? 1 : 0;
}

int64_t zor_stream_setrwcount(zor_stream_t *stream, int64_t rwcnt) {
  int64_t old = stream->rwcnt_;
  stream->rwcnt_ = rwcnt;
  return old;
}

int64_t zor_stream_getrwcount(zor_stream_t *stream) {
  return stream->rwcnt_;
}

// The limit is compared with rwcnt_, so it is a total and not a remainder: to allow 10 more bytes,
// set it to the current count plus 10. A negative value removes it.
int64_t zor_stream_setrwlimit(zor_stream_t *stream, int64_t rwlimit) {
  int64_t old = stream->rwlimit_;
  stream->rwlimit_ = rwlimit;
  return old;
}

int64_t zor_stream_getrwlimit(zor_stream_t *stream) {
  return stream->rwlimit_;
}

// The flag is raised when a refill finds no data, not when the last byte is taken.
int zor_stream_eof(zor_stream_t *stream) {
  return (stream->flags_ & ZOR_STREAM_EOF) != 0;
}

int zor_stream_error(zor_stream_t *stream) {
  return (stream->flags_ & ZOR_STREAM_ERR) != 0;
}

// Consumes n bytes from the stream and returns -1 if they run out.
int zor_stream_display(zor_stream_t *stream, FILE *fp, int32_t n) {
  unsigned char line[16];
  for (int32_t i = 0; i < n; i += 16) {
    int32_t m = std::min(n - i, 16);
    for (int32_t j = 0; j < m; ++j) {
      int c = zor_stream_getc(stream);
      if (c == EOF) {
        return -1;
      }
      line[j] = static_cast<unsigned char>(c);
    }
    // Prints the first row and a shorter last one; full rows in between are read but not shown.
    // For n = 40 that gives the rows at 0 and 0x20, for n = 32 only the first.
    if (i == 0 || (n > 16 && m < 16)) {
      fprintf(fp, "%08x:", static_cast<unsigned>(i));
      for (int32_t j = 0; j < m; ++j) {
        fprintf(fp, " %02x", line[j]);
      }
      fputc(' ', fp);
      // Three blanks stand for each missing byte, the width of " %02x", so the text column lines
      // up.
      for (int32_t j = m; j < 16; ++j) {
        fputs("   ", fp);
      }
      for (int32_t j = 0; j < m; ++j) {
        fputc(isprint(line[j]) ? line[j] : ' ', fp);
      }
      fputc('\n', fp);
    }
  }
  return 0;
}

}  // extern "C"
