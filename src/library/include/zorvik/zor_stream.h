/* Buffered byte streams over memory, file descriptors, temporary files and
 * standard I/O handles: the library's only input/output channel. */
#ifndef ZORVIK_ZOR_STREAM_H
#define ZORVIK_ZOR_STREAM_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Open-mode bits, from the characters of a mode string. */
#define ZOR_STREAM_READ 0x01
#define ZOR_STREAM_WRITE 0x02
#define ZOR_STREAM_APPEND 0x04
#define ZOR_STREAM_BINARY 0x08
#define ZOR_STREAM_CREATE 0x10

/* Buffer mode (low nibble) and buffer-state bits. */
#define ZOR_STREAM_UNBUF 0x00
#define ZOR_STREAM_FULLBUF 0x02
#define ZOR_STREAM_BUFMODEMASK 0x0f
#define ZOR_STREAM_FREEBUF 0x08
#define ZOR_STREAM_RDBUF 0x10
#define ZOR_STREAM_WRBUF 0x20

/* Sticky state flags: any of them stops reading and writing. */
#define ZOR_STREAM_EOF 0x01
#define ZOR_STREAM_ERR 0x02
#define ZOR_STREAM_RWLIMIT 0x04
#define ZOR_STREAM_ERRMASK (ZOR_STREAM_EOF | ZOR_STREAM_ERR | ZOR_STREAM_RWLIMIT)

#define ZOR_STREAM_MAXPUTBACK 16
#define ZOR_STREAM_BUFSIZE 8192
#define ZOR_STREAM_PERMS 0666

/* File-descriptor object flag: remove the file when the stream is closed. */
#define ZOR_STREAM_DELONCLOSE 0x01

/* Room for a temporary file's name: a TMPDIR path plus the generated file name. */
#define ZOR_STREAM_MAXPATH 4096

/* Back-end operations. read_ returns the bytes delivered (0 at end of data,
 * negative on error); write_ the bytes accepted; seek_ the resulting position
 * (origin 0 start, 1 current, 2 end), negative on failure; close_ 0 or
 * negative, and it frees the back-end object. */
typedef struct {
  int32_t (*read_)(void *obj, char *buf, int32_t cnt);
  int32_t (*write_)(void *obj, const char *buf, int32_t cnt);
  int64_t (*seek_)(void *obj, int64_t offset, int origin);
  int (*close_)(void *obj);
} zor_stream_ops_t;

typedef struct {
  int32_t openmode_;
  int32_t bufmode_;
  int32_t flags_;
  unsigned char *bufbase_;  /* whole buffer, put-back reserve included */
  unsigned char *bufstart_; /* data area: bufbase_ + ZOR_STREAM_MAXPUTBACK */
  int32_t bufsize_;
  unsigned char *ptr_; /* next byte to read, or next free slot to write */
  int32_t cnt_;        /* bytes left to read, or free slots left to write */
  unsigned char tinybuf_[ZOR_STREAM_MAXPUTBACK + 1];
  const zor_stream_ops_t *ops_;
  void *obj_;
  int64_t rwcnt_;
  int64_t rwlimit_; /* negative: no limit */
} zor_stream_t;

/* Memory back end. Sizes and positions stay within INT32_MAX. */
typedef struct {
  unsigned char *buf_;
  int32_t bufsize_;  /* capacity of buf_ */
  int32_t len_;      /* valid bytes: the stream's length */
  int32_t pos_;      /* may lie beyond len_ after a seek */
  int32_t growable_; /* buf_ is enlarged on demand */
  int32_t myalloc_;  /* buf_ belongs to the stream: allocated, or ZOR_STREAM_MAPPEDBUF */
} zor_stream_memobj_t;

/* myalloc_ of a buffer that is a mapping of a temporary file. */
#define ZOR_STREAM_MAPPEDBUF 2

/* File-descriptor back end (also temporary files). */
typedef struct {
  int32_t fd;
  int32_t flags;
  char pathname[ZOR_STREAM_MAXPATH + 1];
} zor_stream_fileobj_t;

extern const zor_stream_ops_t zor_stream_memops;
extern const zor_stream_ops_t zor_stream_fileops;
extern const zor_stream_ops_t zor_stream_sfileops;

/* Openers: a new stream, or null. */

/* Read-write memory stream. With size > 0 the capacity is fixed at size; a
 * given buffer is then used in place and its size bytes are the initial
 * contents. With size <= 0 the stream owns a growable buffer (a caller buffer
 * is ignored: it has no usable bytes). */
zor_stream_t *zor_stream_memopen(char *buf, int32_t size);
zor_stream_t *zor_stream_fopen(const char *path, const char *mode);
/* Wraps a descriptor, which closing the stream closes. */
zor_stream_t *zor_stream_fdopen(int fd, const char *mode);
/* Wraps a FILE (the path is unused), which closing the stream closes. */
zor_stream_t *zor_stream_freopen(const char *path, const char *mode, FILE *fp);
/* Anonymous read-write file in TMPDIR (default /tmp), gone once closed. */
zor_stream_t *zor_stream_tmpfile(void);
/* Fixed-size read-write memory stream of size zero bytes whose storage is an
 * anonymous temporary file (as above) mapped into memory: the data live in
 * the file, and moving them costs no system call. Null when the file cannot
 * be made, reserved or mapped. */
zor_stream_t *zor_stream_tmpmap(int32_t size);

/* Flushes pending output and releases everything; non-zero when the flush or
 * the back end's close failed. */
int zor_stream_close(zor_stream_t *stream);

/* Slow paths of the inline byte operations. */
int zor_stream_fillbuf(zor_stream_t *stream, int getflag);
int zor_stream_flushbuf(zor_stream_t *stream, int c);

/* Inline byte access: a flag test, a limit test, a decrement and a step. */
static inline int zor_stream_getc(zor_stream_t *stream) {
  if (stream->flags_ & ZOR_STREAM_ERRMASK) {
    return EOF;
  }
  if (stream->rwlimit_ >= 0 && stream->rwcnt_ >= stream->rwlimit_) {
    stream->flags_ |= ZOR_STREAM_RWLIMIT;
    return EOF;
  }
  if (--stream->cnt_ < 0) {
    return zor_stream_fillbuf(stream, 1);
  }
  ++stream->rwcnt_;
  return *stream->ptr_++;
}

static inline int zor_stream_putc(zor_stream_t *stream, int c) {
  if (stream->flags_ & ZOR_STREAM_ERRMASK) {
    return EOF;
  }
  if (stream->rwlimit_ >= 0 && stream->rwcnt_ >= stream->rwlimit_) {
    stream->flags_ |= ZOR_STREAM_RWLIMIT;
    return EOF;
  }
  if (--stream->cnt_ < 0) {
    return zor_stream_flushbuf(stream, (unsigned char)c);
  }
  ++stream->rwcnt_;
  return *stream->ptr_++ = (unsigned char)c;
}

/* The next byte without consuming it, or EOF where getc would give EOF. */
static inline int zor_stream_peekc(zor_stream_t *stream) {
  if (stream->flags_ & ZOR_STREAM_ERRMASK) {
    return EOF;
  }
  if (stream->rwlimit_ >= 0 && stream->rwcnt_ >= stream->rwlimit_) {
    stream->flags_ |= ZOR_STREAM_RWLIMIT;
    return EOF;
  }
  return stream->cnt_ > 0 ? *stream->ptr_ : zor_stream_fillbuf(stream, 0);
}

/* The same operations out of line. */
int zor_stream_getc_func(zor_stream_t *stream);
int zor_stream_putc_func(zor_stream_t *stream, int c);

/* Puts a byte back in front of the next one to read: 0, or -1 if no room. */
int zor_stream_ungetc(zor_stream_t *stream, int c);

int32_t zor_stream_read(zor_stream_t *stream, void *buf, int32_t cnt);
int32_t zor_stream_write(zor_stream_t *stream, const void *buf, int32_t cnt);
/* At most bufsize - 1 bytes, up to and including a newline; always
 * NUL-terminated. */
char *zor_stream_gets(zor_stream_t *stream, char *buf, int32_t bufsize);
int zor_stream_puts(zor_stream_t *stream, const char *s);
/* Returns the number of characters formatted (any length), or -1. */
int zor_stream_printf(zor_stream_t *stream, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int32_t zor_stream_gobble(zor_stream_t *stream, int32_t n);
int32_t zor_stream_pad(zor_stream_t *stream, int32_t n, int c);
/* Copies n bytes (n < 0: until the source ends): 0 or -1. */
int zor_stream_copy(zor_stream_t *dst, zor_stream_t *src, int32_t n);

/* Positions. tell and length fail with -1 beyond INT32_MAX. */
int64_t zor_stream_seek(zor_stream_t *stream, int64_t offset, int origin);
int64_t zor_stream_tell(zor_stream_t *stream);
int64_t zor_stream_rewind(zor_stream_t *stream);
int64_t zor_stream_length(zor_stream_t *stream);
int zor_stream_flush(zor_stream_t *stream);
int zor_stream_isseekable(zor_stream_t *stream);

/* Byte counter and limit; each setter returns the previous value. */
int64_t zor_stream_setrwcount(zor_stream_t *stream, int64_t rwcnt);
int64_t zor_stream_getrwcount(zor_stream_t *stream);
int64_t zor_stream_setrwlimit(zor_stream_t *stream, int64_t rwlimit);
int64_t zor_stream_getrwlimit(zor_stream_t *stream);

int zor_stream_eof(zor_stream_t *stream);
int zor_stream_error(zor_stream_t *stream);

/* Consumes n bytes and shows them in hex, lines of 16: only the first line
 * and a final partial line are printed. -1 if the stream ends early. */
int zor_stream_display(zor_stream_t *stream, FILE *fp, int32_t n);

/* Open-mode bits of a mode string ("rb", "w+b", ...). */
int zor_strtoopenmode(const char *mode);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
