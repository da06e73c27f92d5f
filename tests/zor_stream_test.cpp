/*
 * Drives the zor_stream library through its memory, file, pipe, stdio and temporary streams,
 * comparing what comes back with a known byte pattern. Data usually goes in through the write
 * calls, sits in the stream's buffer until a flush, seek, full buffer or close pushes it out, and
 * is then read back or inspected in the memory object behind the stream. The allocator functions
 * defined here share one counter and one failure index, which the opener and performance tests
 * use. Temporary streams depend on TMPDIR, so tests that make them first create a scope object
 * that redirects it.
 */
#include "zorvik/zor_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zortest.h"
#include "zorvik/zor_malloc.h"

// Counting stand-ins for the library's allocator: defining all four here keeps
// the library's own versions out of this program, so tests can see every
// allocation the streams make.
namespace {
// Attempts by malloc, realloc and calloc, failed ones included; frees are not counted. It runs on
// across tests, so take a difference rather than an absolute value.
long g_allocs = 0;
long g_failat = -1;  // the allocation (by g_allocs count) that fails, or -1

// Compares the count from before the increment, so setting g_failat to g_allocs + k lets k
// attempts pass and fails the next one. The count then moves past the index, so later attempts
// succeed again.
bool fail_now() {
  return g_allocs++ == g_failat;
}
}  // namespace

extern "C" {
void *zor_malloc(size_t size) {
  if (fail_now()) return nullptr;
  // malloc(0) may return null, which a caller would take for a failed allocation, so a zero size
  // asks for one byte.
  return malloc(size ? size : 1);
}
void zor_free(void *ptr) {
  free(ptr);
}
void *zor_realloc(void *ptr, size_t size) {
  if (fail_now()) return nullptr;
  // A zero size could make realloc free the block, so it is raised to one byte. A forced failure
  // above leaves the old block untouched and still owned by the caller.
  return realloc(ptr, size ? size : 1);
}
void *zor_calloc(size_t count, size_t size) {
  if (fail_now()) return nullptr;
  // Each zero factor is raised on its own: count 0 with size 8 yields 8 zeroed bytes.
  return calloc(count ? count : 1, size ? size : 1);
}
}

namespace {

// Pattern byte i of the test files: not periodic within a buffer.
unsigned char pat(int64_t i) {
  // The product alone repeats every 256 bytes; the i / 251 term breaks that. pat(0) is 0 but
  // pat(256) is (1792 + 1) & 0xff = 1, so a block that lands 256 bytes off shows up as a mismatch.
  return static_cast<unsigned char>((i * 7 + i / 251) & 0xff);
}

// Indexing starts at 0, so a byte read at offset i of a file filled from here can be compared
// directly with pat(i).
std::string pattern(int n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>(pat(i));
  return s;
}

// The cast is unchecked: s must be a memory stream, since obj_ of a file stream points at a
// zor_stream_fileobj_t instead.
zor_stream_memobj_t *memobj(zor_stream_t *s) {
  return static_cast<zor_stream_memobj_t *>(s->obj_);
}

// Contents of a memory stream once pending output is flushed.
std::string mem_contents(zor_stream_t *s) {
  EXPECT_EQ(zor_stream_flush(s), 0);
  // buf_ and len_ are read after the flush because writing out pending bytes can extend the data
  // and grow the buffer. Using len_ keeps zero bytes in the result.
  zor_stream_memobj_t *m = memobj(s);
  return std::string(reinterpret_cast<char *>(m->buf_), static_cast<size_t>(m->len_));
}

// Keeps c as an int so that a 0xff byte is not mistaken for EOF. EOF also ends the loop on an
// error or a reached limit, so a caller that cares must check the flags afterwards.
std::string read_all(zor_stream_t *s) {
  std::string out;
  for (int c; (c = zor_stream_getc(s)) != EOF;) out.push_back(static_cast<char>(c));
  return out;
}

std::string display_text(zor_stream_t *s, int32_t n, int *ret) {
  char *buf = nullptr;
  size_t size = 0;
  // open_memstream sets buf and size when the file is flushed or closed, so the text is copied
  // after fclose. The buffer then belongs to this function and is released with free.
  FILE *f = open_memstream(&buf, &size);
  *ret = zor_stream_display(s, f, n);
  fclose(f);
  std::string text(buf, size);
  free(buf);
  return text;
}

// A scratch folder that temporary streams are created in.
class TmpdirScope {
 public:
  // An unset TMPDIR and an empty one are both stored as an empty string, and the destructor unsets
  // the variable for either.
  TmpdirScope() : old_(getenv("TMPDIR") ? getenv("TMPDIR") : "") {
    setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // The body runs before the members are destroyed, so TMPDIR no longer names the scratch folder
  // by the time dir_ goes away.
  ~TmpdirScope() {
    if (old_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_.c_str(), 1);
    }
  }
  int entries() const {
    int n = 0;
    DIR *d = opendir(dir_.path().c_str());
    while (dirent *e = readdir(d)) {
      // Skipping the two standard entries makes an empty folder count as 0.
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) ++n;
    }
    closedir(d);
    return n;
  }

 private:
  // Initialized before old_, and already usable when the constructor body puts its path in TMPDIR.
  zortest::TempDir dir_;
  std::string old_;
};

TEST(StreamMode, OpenModeBits) {
  struct Case {
    const char *mode;
    int bits;
  };
  // Unknown letters add no bits, so "xqz" gives 0. "r+" adds writing without the create bit that
  // "w" brings, and "a" sets the append bit without the write bit.
  const Case kCases[] = {
      {"", 0},
      {"r", ZOR_STREAM_READ},
      {"rb", ZOR_STREAM_READ | ZOR_STREAM_BINARY},
      {"wb", ZOR_STREAM_WRITE | ZOR_STREAM_CREATE | ZOR_STREAM_BINARY},
      {"w+b", ZOR_STREAM_READ | ZOR_STREAM_WRITE | ZOR_STREAM_CREATE | ZOR_STREAM_BINARY},
      {"r+", ZOR_STREAM_READ | ZOR_STREAM_WRITE},
      {"a", ZOR_STREAM_APPEND},
      {"xqz", 0},
  };
  for (const Case &c : kCases) EXPECT_EQ(zor_strtoopenmode(c.mode), c.bits) << c.mode;
}

TEST(MemStream, GrowsByDoubling) {
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(memobj(s)->bufsize_, 1024);
  std::string data = pattern(5000);
  ASSERT_EQ(zor_stream_write(s, data.data(), 1025), 1025);
  ASSERT_EQ(zor_stream_flush(s), 0);
  // One byte more than 1024 forces a single doubling. The flush comes first because the written
  // bytes may still wait in the stream's own buffer, where they do not affect the memory object.
  EXPECT_EQ(memobj(s)->bufsize_, 2048);
  ASSERT_EQ(zor_stream_write(s, data.data() + 1025, 5000 - 1025), 5000 - 1025);
  EXPECT_EQ(mem_contents(s), data);
  // 5000 bytes do not fit in 2048 or 4096, so doubling stops at 8192, while the length stays at
  // the 5000 bytes really written.
  EXPECT_EQ(memobj(s)->bufsize_, 8192);
  EXPECT_EQ(zor_stream_length(s), 5000);
  ASSERT_EQ(zor_stream_rewind(s), 0);
  EXPECT_EQ(read_all(s), data);
  EXPECT_EQ(zor_stream_close(s), 0);
}

TEST(MemStream, CallerBufferReadsThenStickyEof) {
  char buf[10];
  memcpy(buf, "0123456789", 10);
  zor_stream_t *s = zor_stream_memopen(buf, 10);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zor_stream_flush(s), 0);  // nothing pending: still readable
  EXPECT_EQ(zor_stream_peekc(s), '0');
  // All ten digits arrive although '0' was just peeked, since a peek does not consume.
  EXPECT_EQ(read_all(s), "0123456789");
  EXPECT_TRUE(zor_stream_eof(s));
  EXPECT_FALSE(zor_stream_error(s));
  EXPECT_EQ(zor_stream_getc(s), EOF);
  EXPECT_EQ(zor_stream_peekc(s), EOF);
  // The failed reads at the end and the peeks add nothing to the count.
  EXPECT_EQ(zor_stream_getrwcount(s), 10);
  // A seek clears end of data.
  EXPECT_EQ(zor_stream_seek(s, 8, SEEK_SET), 8);
  EXPECT_FALSE(zor_stream_eof(s));
  EXPECT_EQ(zor_stream_getc(s), '8');
  EXPECT_EQ(zor_stream_close(s), 0);
}

TEST(MemStream, FixedBufferOverflowIsStickyError) {
  char buf[10] = {};
  zor_stream_t *s = zor_stream_memopen(buf, 10);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zor_stream_write(s, "abcdefghijkl", 12), 12);  // still buffered
  // The twelve bytes meet the ten-byte limit here. The first ten are stored and the flush fails
  // for the other two, so a successful write alone does not prove that the data arrived.
  EXPECT_EQ(zor_stream_flush(s), EOF);
  EXPECT_TRUE(zor_stream_error(s));
  EXPECT_EQ(zor_stream_putc(s, 'x'), EOF);
  EXPECT_EQ(memcmp(buf, "abcdefghij", 10), 0);
  // Nothing clears an error, not even a seek.
  zor_stream_seek(s, 0, SEEK_SET);
  EXPECT_TRUE(zor_stream_error(s));
  EXPECT_EQ(zor_stream_getc(s), EOF);
  // The caller learns of the lost bytes from close as well, even with nothing new written since
  // the failure.
  EXPECT_NE(zor_stream_close(s), 0);
}

TEST(MemStream, SeekPastEndLeavesZeroGap) {
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(zor_stream_write(s, "abcdefghij", 10), 10);
  ASSERT_EQ(zor_stream_seek(s, 100, SEEK_SET), 100);
  ASSERT_EQ(zor_stream_putc(s, 'Z'), 'Z');
  std::string got = mem_contents(s);
  // 10 letters, 90 zero bytes for positions 10 to 99, and 'Z' at 100 make the length 101.
  EXPECT_EQ(got, "abcdefghij" + std::string(90, '\0') + "Z");
  EXPECT_EQ(zor_stream_length(s), 101);
  // A negative position is refused and the position stays.
  EXPECT_EQ(zor_stream_seek(s, 7, SEEK_SET), 7);
  EXPECT_EQ(zor_stream_seek(s, -8, SEEK_CUR), -1);
  EXPECT_EQ(zor_stream_seek(s, -200, SEEK_END), -1);
  EXPECT_EQ(zor_stream_tell(s), 7);
  EXPECT_EQ(zor_stream_getc(s), 'h');
  EXPECT_EQ(zor_stream_close(s), 0);
}

// Stream sizes are 32-bit: nothing may wrap past INT32_MAX.
TEST(MemStream, RefusesPositionsBeyond32Bits) {
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zor_stream_seek(s, int64_t{INT32_MAX} + 1, SEEK_SET), -1);
  EXPECT_EQ(zor_stream_seek(s, INT64_MAX, SEEK_SET), -1);
  ASSERT_EQ(zor_stream_seek(s, INT32_MAX - 5, SEEK_SET), INT32_MAX - 5);
  // Adding INT64_MAX to the current position would overflow even 64 bits, so this must be refused
  // before the sum is formed. The next seek has a valid 64-bit sum, INT32_MAX + 5, that is too
  // large for a stream.
  EXPECT_EQ(zor_stream_seek(s, INT64_MAX, SEEK_CUR), -1);
  EXPECT_EQ(zor_stream_seek(s, 10, SEEK_CUR), -1);
  EXPECT_EQ(zor_stream_tell(s), INT32_MAX - 5);
  // Ten pending bytes would end past INT32_MAX: tell refuses, the write fails
  // without growing the buffer.
  ASSERT_EQ(zor_stream_write(s, "0123456789", 10), 10);
  EXPECT_EQ(zor_stream_tell(s), -1);
  EXPECT_EQ(zor_stream_flush(s), EOF);
  EXPECT_TRUE(zor_stream_error(s));
  // The size is still the initial one and the length is 0: seeking far out by itself reserved
  // nothing and stored nothing.
  EXPECT_EQ(memobj(s)->bufsize_, 1024);
  EXPECT_EQ(memobj(s)->len_, 0);
  EXPECT_NE(zor_stream_close(s), 0);
}

TEST(FileStream, TellAndSeekWithReadAhead) {
  zortest::TempDir dir;
  std::string path = dir.file("in.bin");
  zortest::write_file(path, pattern(20000));
  zor_stream_t *s = zor_stream_fopen(path.c_str(), "rb");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zor_stream_isseekable(s), 1);
  EXPECT_EQ(zor_stream_getc(s), pat(0));
  // The stream may have loaded far more than one byte, so tell has to give the position of the
  // reader, not that of the descriptor.
  EXPECT_EQ(zor_stream_tell(s), 1);
  EXPECT_EQ(zor_stream_seek(s, 5, SEEK_CUR), 6);
  EXPECT_EQ(zor_stream_getc(s), pat(6));
  EXPECT_EQ(zor_stream_gobble(s, 9000), 9000);
  // Asking for the length midway must not move the reader. The position is 7 after reading byte 6,
  // so skipping 9000 gives the 9007 checked next.
  EXPECT_EQ(zor_stream_length(s), 20000);
  EXPECT_EQ(zor_stream_tell(s), 9007);
  EXPECT_EQ(zor_stream_getc(s), pat(9007));
  // Byte 9007 has been read, so 20000 - 9008 = 10992 bytes remain; gobble returns that number and
  // sets end of data.
  EXPECT_EQ(zor_stream_gobble(s, 20000), 20000 - 9008);
  EXPECT_TRUE(zor_stream_eof(s));
  // Read-only: writing and flushing fail without wedging the stream.
  EXPECT_EQ(zor_stream_rewind(s), 0);
  EXPECT_EQ(zor_stream_putc(s, 'x'), EOF);
  EXPECT_EQ(zor_stream_flush(s), EOF);
  EXPECT_FALSE(zor_stream_error(s));
  EXPECT_EQ(zor_stream_getc(s), pat(0));
  EXPECT_EQ(zor_stream_close(s), 0);
}

TEST(FileStream, WriteOnlyRefusesReadsAndAppendWrites) {
  zortest::TempDir dir;
  std::string path = dir.file("out.bin");
  zor_stream_t *s = zor_stream_fopen(path.c_str(), "wb");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zor_stream_getc(s), EOF);
  // A refused read sets neither flag, so the stream can still be written to afterwards.
  EXPECT_FALSE(zor_stream_eof(s));
  EXPECT_FALSE(zor_stream_error(s));
  EXPECT_EQ(zor_stream_puts(s, "hello "), 0);
  EXPECT_EQ(zor_stream_close(s), 0);
  s = zor_stream_fopen(path.c_str(), "ab");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zor_stream_puts(s, "world"), 0);
  EXPECT_EQ(zor_stream_close(s), 0);
  EXPECT_EQ(zortest::read_file(path), "hello world");
  // Append mode also creates a file that does not exist, unlike the "rb" open of a missing path
  // below, which returns null.
  s = zor_stream_fopen(dir.file("new.txt").c_str(), "a");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zor_stream_putc(s, '!'), '!');
  EXPECT_EQ(zor_stream_close(s), 0);
  EXPECT_EQ(zortest::read_file(dir.file("new.txt")), "!");
  EXPECT_EQ(zor_stream_fopen(dir.file("missing").c_str(), "rb"), nullptr);
}

// Output reaches the system in whole buffers: nothing is written before the
// 8193rd byte, which drains exactly 8192.
TEST(FileStream, BufferBoundaryOnPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  zor_stream_t *s = zor_stream_fdopen(fds[1], "wb");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zor_stream_isseekable(s), 0);
  EXPECT_EQ(zor_stream_tell(s), -1);
  // FIONREAD tells how many bytes wait in the pipe without consuming them. n starts at -1 so that
  // a failed ioctl cannot pass for an empty pipe.
  auto pending = [&] {
    int n = -1;
    ioctl(fds[0], FIONREAD, &n);
    return n;
  };
  std::string data = pattern(8193);
  for (int i = 0; i < 8192; ++i) ASSERT_EQ(zor_stream_putc(s, pat(i)), pat(i));
  EXPECT_EQ(pending(), 0);
  ASSERT_EQ(zor_stream_putc(s, pat(8192)), pat(8192));
  EXPECT_EQ(pending(), 8192);
  // Closing sends the one byte still held back. The test closes just the read end itself, as
  // fds[1] was handed to the stream.
  EXPECT_EQ(zor_stream_close(s), 0);
  std::string got(9000, '\0');
  // Asking for 9000 bytes, more than were sent, would also reveal surplus output.
  EXPECT_EQ(read(fds[0], got.data(), got.size()), 8193);
  got.resize(8193);
  EXPECT_EQ(got, data);
  close(fds[0]);
}

TEST(FileStream, ReadErrorIsSticky) {
  zortest::TempDir dir;
  // A directory can be opened read-only, but read on it fails, which gives a dependable read
  // error.
  int fd = open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  zor_stream_t *s = zor_stream_fdopen(fd, "rb");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zor_stream_getc(s), EOF);
  EXPECT_TRUE(zor_stream_error(s));
  EXPECT_FALSE(zor_stream_eof(s));
  EXPECT_EQ(zor_stream_peekc(s), EOF);
  // Close succeeds here: a failed read leaves no output to lose, unlike the failed writes in the
  // tests around it.
  EXPECT_EQ(zor_stream_close(s), 0);
}

// A full device must never look like success, however small the output.
TEST(FileStream, CloseReportsFailedFlush) {
  // 1 and 100 bytes fit in the buffer, so the failure first shows at close. With 9000 the buffer
  // drains at byte 8193, so pad stops after 8192 and the error flag is already set.
  for (int n : {1, 100, 9000}) {
    zor_stream_t *s = zor_stream_fopen("/dev/full", "wb");
    ASSERT_NE(s, nullptr);
    int32_t put = zor_stream_pad(s, n, 'x');
    EXPECT_EQ(put, n > 8192 ? 8192 : n) << n;
    EXPECT_EQ(zor_stream_error(s), n > 8192 ? 1 : 0) << n;
    EXPECT_NE(zor_stream_close(s), 0) << n;
  }
}

// Whichever allocation of an opener fails, it returns null and releases the
// rest; only a missing data buffer is survived, the stream then running on its
// one-byte reserve.
TEST(Openers, EachFailedAllocation) {
  TmpdirScope scope;
  zortest::TempDir dir;
  const std::string path = dir.file("in.bin");
  zortest::write_file(path, "hello");
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Opener {
    const char *what;
    zor_stream_t *(*open)(const std::string &path, int fd);
    bool hasfile;  // reads back "hello"
  };
  const Opener kOpeners[] = {
      {"memopen", [](const std::string &, int) { return zor_stream_memopen(nullptr, 0); }, false},
      {"fopen", [](const std::string &p, int) { return zor_stream_fopen(p.c_str(), "rb"); }, true},
      {"fdopen", [](const std::string &, int d) { return zor_stream_fdopen(dup(d), "rb"); }, true},
      {"tmpfile", [](const std::string &, int) { return zor_stream_tmpfile(); }, false},
  };
  for (const Opener &o : kOpeners) {
    SCOPED_TRACE(o.what);
    long before = g_allocs;
    zor_stream_t *s = o.open(path, fd);
    ASSERT_NE(s, nullptr);
    // A clean open is measured first. Its allocation count n, taken before close, bounds the loop
    // that fails each of them in turn.
    const long n = g_allocs - before;
    EXPECT_EQ(zor_stream_close(s), 0);
    int tiny = 0;
    for (long k = 0; k < n; ++k) {
      SCOPED_TRACE(k);
      // With g_allocs at 40 and k at 1, attempt 41 fails, the second one made by the opener. The
      // index is reset straight after the open so that the reads and writes below run undisturbed.
      g_failat = g_allocs + k;
      s = o.open(path, fd);
      g_failat = -1;
      if (!s) continue;
      ++tiny;
      // A one-byte buffer marks the survivor: the opener went on without its data buffer, and the
      // round trip below must still give the whole text.
      EXPECT_EQ(s->bufsize_, 1);
      if (o.hasfile) {
        EXPECT_EQ(read_all(s), "hello");
      } else {
        EXPECT_EQ(zor_stream_puts(s, "hello"), 0);
        EXPECT_EQ(zor_stream_rewind(s), 0);
        EXPECT_EQ(read_all(s), "hello");
      }
      EXPECT_EQ(zor_stream_close(s), 0);
    }
    // Exactly one allocation per opener may be survivable; all other failures must have returned
    // null.
    EXPECT_EQ(tiny, 1);
  }
  close(fd);
}

// Positioning fails when pending output cannot be written or the descriptor
// has no positions.
TEST(FileStream, PositioningFailures) {
  zor_stream_t *s = zor_stream_fopen("/dev/full", "wb");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(zor_stream_pad(s, 100, 'x'), 100);
  // The 100 bytes are still pending, so the seek has to write them first, and the device refuses
  // them.
  EXPECT_EQ(zor_stream_seek(s, 0, SEEK_SET), -1);
  EXPECT_TRUE(zor_stream_error(s));
  EXPECT_NE(zor_stream_close(s), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  // With the write end closed, a read past "abc" would meet end of data instead of blocking the
  // test.
  close(fds[1]);
  s = zor_stream_fdopen(fds[0], "rb");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zor_stream_getc(s), 'a');
  EXPECT_EQ(zor_stream_tell(s), -1);
  EXPECT_EQ(zor_stream_length(s), -1);
  EXPECT_EQ(zor_stream_seek(s, 0, SEEK_SET), -1);
  EXPECT_EQ(zor_stream_close(s), 0);
}

// Positions of large (sparse) files: seek is 64-bit, tell and length refuse
// what does not fit 32 bits instead of truncating.
TEST(FileStream, PositionsBeyond32Bits) {
  TmpdirScope scope;
  zor_stream_t *s = zor_stream_tmpfile();
  ASSERT_NE(s, nullptr);
  // 3221225472, above the INT32_MAX of 2147483647 but well inside 64 bits.
  const int64_t far = int64_t{3} << 30;
  ASSERT_EQ(zor_stream_seek(s, far, SEEK_SET), far);
  EXPECT_EQ(zor_stream_tell(s), -1);
  ASSERT_EQ(zor_stream_putc(s, 'q'), 'q');
  ASSERT_EQ(zor_stream_rewind(s), 0);
  EXPECT_EQ(zor_stream_length(s), -1);
  // The single byte at far makes the file far + 1 bytes long, so one back from the end is far
  // again, although length cannot report that size.
  EXPECT_EQ(zor_stream_seek(s, -1, SEEK_END), far);
  EXPECT_EQ(zor_stream_getc(s), 'q');
  EXPECT_EQ(zor_stream_close(s), 0);
}

TEST(FileStream, PutBackAcrossRefill) {
  zortest::TempDir dir;
  std::string path = dir.file("in.bin");
  zortest::write_file(path, pattern(20000));
  zor_stream_t *s = zor_stream_fopen(path.c_str(), "rb");
  ASSERT_NE(s, nullptr);
  // Fresh stream: the reserve alone takes 16 bytes.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(zor_stream_ungetc(s, 'a' + i), 0);
  EXPECT_EQ(zor_stream_ungetc(s, 'z'), -1);
  // Bytes come back in the reverse of the order they were pushed, hence the downward count from
  // 'p' to 'a'.
  for (int i = 15; i >= 0; --i) ASSERT_EQ(zor_stream_getc(s), 'a' + i);
  // Byte 8193 comes from a refill; the 16 bytes before it span both loads.
  ASSERT_EQ(zor_stream_gobble(s, 8193), 8193);
  // Pushes back bytes 8192 down to 8177, the most recently read first, so that they are read again
  // in file order.
  for (int i = 8192; i > 8192 - 16; --i) ASSERT_EQ(zor_stream_ungetc(s, pat(i)), 0) << i;
  EXPECT_EQ(zor_stream_tell(s), 8193 - 16);
  // The count of bytes moved goes back along with the position, by one for each byte put back.
  EXPECT_EQ(zor_stream_getrwcount(s), 8193 - 16);
  for (int i = 8192 - 15; i <= 8192; ++i) ASSERT_EQ(zor_stream_getc(s), pat(i)) << i;
  EXPECT_EQ(zor_stream_getc(s), pat(8193));
  EXPECT_EQ(zor_stream_close(s), 0);
}

TEST(TmpStream, LeavesNoNameAndKeepsData) {
  TmpdirScope scope;
  zor_stream_t *s = zor_stream_tmpfile();
  ASSERT_NE(s, nullptr);
  // The folder is already empty while the stream is open, so nothing remains to be removed if the
  // program dies.
  EXPECT_EQ(scope.entries(), 0);
  auto *f = static_cast<zor_stream_fileobj_t *>(s->obj_);
  struct stat st;
  ASSERT_EQ(fstat(f->fd, &st), 0);
  // Only the owner may read and write the file, as it can hold someone's image data.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string data = pattern(30000);
  ASSERT_EQ(zor_stream_write(s, data.data(), 30000), 30000);
  ASSERT_EQ(zor_stream_seek(s, 12345, SEEK_SET), 12345);
  // Overwrites bytes 12345 and 12346 in place. The expected string gets the same change, and the
  // length must remain 30000.
  ASSERT_EQ(zor_stream_write(s, "XY", 2), 2);
  data.replace(12345, 2, "XY");
  ASSERT_EQ(zor_stream_rewind(s), 0);
  std::string got(30000, '\0');
  EXPECT_EQ(zor_stream_read(s, got.data(), 30000), 30000);
  EXPECT_EQ(got, data);
  EXPECT_EQ(zor_stream_length(s), 30000);
  EXPECT_EQ(zor_stream_close(s), 0);
  EXPECT_EQ(scope.entries(), 0);
}

// A temporary file that cannot be made leaves the system's reason in errno,
// for the image that then holds its data in memory to report.
TEST(TmpStream, FailureLeavesTheReason) {
  TmpdirScope scope;
  zortest::TempDir dir;
  const std::string file = dir.file("plain");
  zortest::write_file(file, "x");
  struct Case {
    std::string tmpdir;
    int err;
  };
  const Case kCases[] = {
      {dir.file("missing"), ENOENT},
      {file, ENOTDIR},
      {"/" + std::string(ZOR_STREAM_MAXPATH, 'd'), ENAMETOOLONG},
  };
  for (const Case &k : kCases) {
    // The last path is longer than ZOR_STREAM_MAXPATH, so the trace shows just its beginning.
    SCOPED_TRACE(k.tmpdir.substr(0, 60));
    setenv("TMPDIR", k.tmpdir.c_str(), 1);
    // Cleared before each call, so that a value left by an earlier failure cannot satisfy the
    // check.
    errno = 0;
    EXPECT_EQ(zor_stream_tmpfile(), nullptr);
    EXPECT_EQ(errno, k.err);
    errno = 0;
    EXPECT_EQ(zor_stream_tmpmap(100), nullptr);
    EXPECT_EQ(errno, k.err);
  }
}

// A mapped temporary file behaves as a fixed-size memory stream: zeros at
// first, data kept across seeks, nothing beyond its size, no name left.
TEST(TmpStream, MappedFileIsAFixedSizeStream) {
  TmpdirScope scope;
  zor_stream_t *s = zor_stream_tmpmap(40000);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(scope.entries(), 0);
  EXPECT_EQ(zor_stream_length(s), 40000);
  // The last valid position of 40000 bytes; it reads as zero because nothing has been written
  // there.
  ASSERT_EQ(zor_stream_seek(s, 39999, SEEK_SET), 39999);
  EXPECT_EQ(zor_stream_getc(s), 0);
  std::string data = pattern(30000);
  ASSERT_EQ(zor_stream_seek(s, 5000, SEEK_SET), 5000);
  ASSERT_EQ(zor_stream_write(s, data.data(), 30000), 30000);
  ASSERT_EQ(zor_stream_seek(s, 5000, SEEK_SET), 5000);
  std::string got(30000, '\0');
  EXPECT_EQ(zor_stream_read(s, got.data(), 30000), 30000);
  EXPECT_EQ(got, data);
  // Bytes past the end are refused when the buffer drains.
  ASSERT_EQ(zor_stream_seek(s, 39998, SEEK_SET), 39998);
  // Positions 39998 to 40000 are one byte too many. The result is not checked, because the bytes
  // may merely have been buffered; the close has to report the failure.
  zor_stream_write(s, "XYZ", 3);
  EXPECT_NE(zor_stream_close(s), 0);
  EXPECT_EQ(scope.entries(), 0);
  // A size of zero or less cannot be mapped and gives null.
  EXPECT_EQ(zor_stream_tmpmap(0), nullptr);
  EXPECT_EQ(zor_stream_tmpmap(-5), nullptr);
}

TEST(StdioStream, RoundTripNotSeekable) {
  FILE *fp = tmpfile();
  ASSERT_NE(fp, nullptr);
  zor_stream_t *s = zor_stream_freopen("ignored", "w+b", fp);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zor_stream_isseekable(s), 0);
  EXPECT_EQ(zor_stream_printf(s, "%s=%d\n", "rate", 42), 8);
  // "rate=42" and the newline are 8 bytes. tell and rewind work on this stream even though it
  // reports itself as not seekable.
  EXPECT_EQ(zor_stream_tell(s), 8);
  ASSERT_EQ(zor_stream_rewind(s), 0);
  char line[32];
  EXPECT_STREQ(zor_stream_gets(s, line, sizeof line), "rate=42\n");
  EXPECT_EQ(zor_stream_getc(s), EOF);
  EXPECT_TRUE(zor_stream_eof(s));
  EXPECT_EQ(zor_stream_close(s), 0);
}

TEST(TextOps, GetsBounds) {
  struct Case {
    int32_t size;
    const char *first;
  };
  // The size includes the terminating null: 4 leaves room for "abc" and the newline stays unread,
  // while 5 takes the newline too. Size 1 yields just the terminator.
  const Case kCases[] = {{1, ""}, {2, "a"}, {4, "abc"}, {5, "abc\n"}, {64, "abc\n"}};
  for (const Case &c : kCases) {
    char text[] = "abc\ndef";
    zor_stream_t *s = zor_stream_memopen(text, 7);
    ASSERT_NE(s, nullptr);
    char buf[64];
    // The filler makes a missing terminator visible, as the comparison would run on into '#'
    // characters.
    memset(buf, '#', sizeof buf);
    EXPECT_STREQ(zor_stream_gets(s, buf, c.size), c.first) << c.size;
    EXPECT_EQ(zor_stream_close(s), 0);
  }
  char text[] = "abc\ndef";
  zor_stream_t *s = zor_stream_memopen(text, 7);
  char buf[8];
  zor_stream_gets(s, buf, sizeof buf);
  // A last line without a newline is returned as it is; a further call at the end gives an empty
  // string rather than null.
  EXPECT_STREQ(zor_stream_gets(s, buf, sizeof buf), "def");
  EXPECT_STREQ(zor_stream_gets(s, buf, sizeof buf), "");
  zor_stream_close(s);
}

TEST(TextOps, PrintfDoesNotTruncate) {
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  ASSERT_NE(s, nullptr);
  std::string longtext(10000, 'k');
  // 1 + 10000 + 1 + 1 bytes: the zero character from %c is written and counted like the others.
  EXPECT_EQ(zor_stream_printf(s, "<%s>%c", longtext.c_str(), 0), 10003);
  EXPECT_EQ(mem_contents(s), "<" + longtext + ">" + std::string(1, '\0'));
  EXPECT_EQ(zor_stream_close(s), 0);
}

TEST(BulkOps, CopyGobblePad) {
  struct Case {
    const char *src;
    int32_t count;
    int result;
    const char *copied;
  };
  // A count of -1 copies up to the end of the source. Asking for 5 of 3 bytes returns -1, yet the
  // three that exist are still copied.
  const Case kCases[] = {
      {"", -1, 0, ""},          {"abc", -1, 0, "abc"}, {"abc", 5, -1, "abc"},
      {"abcdef", 4, 0, "abcd"}, {"abc", 0, 0, ""},
  };
  for (const Case &c : kCases) {
    std::string text = c.src;
    zor_stream_t *src = text.empty() ? zor_stream_memopen(nullptr, 0)
                                     : zor_stream_memopen(text.data(), int32_t(text.size()));
    zor_stream_t *dst = zor_stream_memopen(nullptr, 0);
    EXPECT_EQ(zor_stream_copy(dst, src, c.count), c.result) << c.src << " " << c.count;
    EXPECT_EQ(mem_contents(dst), c.copied);
    zor_stream_close(src);
    zor_stream_close(dst);
  }
  char four[] = "wxyz";
  zor_stream_t *s = zor_stream_memopen(four, 4);
  EXPECT_EQ(zor_stream_gobble(s, 10), 4);
  EXPECT_TRUE(zor_stream_eof(s));
  zor_stream_close(s);

  char small[5] = {'1', '2', '3', '4', '5'};
  s = zor_stream_memopen(small, 5);
  // The fill value is cut to its low byte, so 0x1ff writes 0xff. Three bytes are replaced and "45"
  // stays.
  EXPECT_EQ(zor_stream_pad(s, 3, 0x1ff), 3);
  // The literal is split because "\xff45" would be read as one long hex escape.
  EXPECT_EQ(mem_contents(s),
            "\xff\xff\xff"
            "45");
  zor_stream_close(s);
}

TEST(Limits, RwLimitStopsBothWays) {
  char text[] = "0123456789";
  zor_stream_t *s = zor_stream_memopen(text, 10);
  zor_stream_setrwlimit(s, 4);
  char buf[10];
  EXPECT_EQ(zor_stream_read(s, buf, 10), 4);
  EXPECT_EQ(zor_stream_getc(s), EOF);
  EXPECT_EQ(s->flags_ & ZOR_STREAM_RWLIMIT, ZOR_STREAM_RWLIMIT);
  EXPECT_FALSE(zor_stream_eof(s));
  // Returns the previous count, the 4 bytes read. Setting it to 0 does not lift the stop that the
  // limit has already caused.
  EXPECT_EQ(zor_stream_setrwcount(s, 0), 4);
  EXPECT_EQ(zor_stream_getc(s), EOF);  // the limit flag is sticky
  zor_stream_close(s);

  // Bytes accepted below a write limit still reach the back end.
  s = zor_stream_memopen(nullptr, 0);
  // -1 is the previous limit and means that none was set.
  EXPECT_EQ(zor_stream_setrwlimit(s, 3), -1);
  EXPECT_EQ(zor_stream_write(s, "abcdef", 6), 3);
  EXPECT_EQ(zor_stream_putc(s, 'g'), EOF);
  EXPECT_EQ(mem_contents(s), "abc");
  EXPECT_EQ(zor_stream_close(s), 0);
}

TEST(Display, FirstAndFinalPartialLine) {
  // 14 bytes of text and 2 control bytes fill the first line; with 30 pattern bytes the stream
  // holds 46.
  std::string data = "Hello, world!\n\x01\x7f" + pattern(30);
  zor_stream_t *s = zor_stream_memopen(data.data(), int32_t(data.size()));
  int ret;
  std::string text = display_text(s, 40, &ret);
  EXPECT_EQ(ret, 0);
  std::string first =
      "00000000: 48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 0a 01 7f Hello, world!   \n";
  char last[128];
  int n = snprintf(last, sizeof last, "00000020:");
  for (int i = 16; i < 24; ++i) n += snprintf(last + n, sizeof last - n, " %02x", pat(i));
  // Eight missing bytes at three columns each make 24 spaces, plus the one that separates the
  // characters; this keeps the text column aligned.
  n += snprintf(last + n, sizeof last - n, " %24s", "");
  for (int i = 16; i < 24; ++i) last[n++] = isprint(pat(i)) ? char(pat(i)) : ' ';
  last[n++] = '\n';
  last[n] = '\0';
  EXPECT_EQ(text, first + last);
  EXPECT_EQ(zor_stream_tell(s), 40);
  // Just 6 of the 46 bytes remain, so asking for 20 reports failure.
  text = display_text(s, 20, &ret);
  EXPECT_EQ(ret, -1);
  zor_stream_close(s);
}

// The byte paths never allocate; growth of a memory stream is logarithmic.
TEST(Performance, NoAllocationPerByte) {
  TmpdirScope scope;
  zor_stream_t *f = zor_stream_tmpfile();
  zor_stream_t *m = zor_stream_memopen(nullptr, 0);
  ASSERT_NE(f, nullptr);
  ASSERT_NE(m, nullptr);
  // Taken after both streams are open, so the allocations of the openers do not count.
  long before = g_allocs;
  for (int i = 0; i < 1 << 20; ++i) {
    ASSERT_NE(zor_stream_putc(f, pat(i)), EOF);
    ASSERT_NE(zor_stream_putc(m, pat(i)), EOF);
  }
  ASSERT_EQ(zor_stream_rewind(f), 0);
  ASSERT_EQ(zor_stream_rewind(m), 0);
  for (int i = 0; i < 1 << 20; ++i) {
    ASSERT_EQ(zor_stream_getc(f), pat(i));
    ASSERT_EQ(zor_stream_peekc(m), pat(i));
    ASSERT_EQ(zor_stream_getc(m), pat(i));
  }
  // Going from 1024 to 1048576 takes 10 doublings, so the bound leaves room for one more
  // allocation across both streams.
  EXPECT_LE(g_allocs - before, 11);  // 1024 doubled up to 1 MiB
  EXPECT_EQ(memobj(m)->bufsize_, 1 << 20);
  EXPECT_EQ(zor_stream_close(f), 0);
  EXPECT_EQ(zor_stream_close(m), 0);
}

}  // namespace
