// MIF codec. The header is text read line by line through the tag=value
// parser; each component's samples come from component 0 of a data image in
// any registered format, and the encoder writes every component as a raw grey
// PNM image after the header.

#include "mif/mif_cod.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__linux__) && defined(SYS_openat2)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/zor_checked.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_string.h"
#include "zorvik/zor_tvp.h"

namespace {

constexpr int32_t kChunk = 4096;

const zor_taginfo_t mif_tags2[] = {
    {MIF_CMPT, "component"},
    {MIF_END, "end"},
    {-1, nullptr},
};

const zor_taginfo_t mif_tags[] = {
    {MIF_TLX, "tlx"},        {MIF_TLY, "tly"},        {MIF_WIDTH, "width"}, {MIF_HEIGHT, "height"},
    {MIF_HSAMP, "sampperx"}, {MIF_VSAMP, "samppery"}, {MIF_PREC, "prec"},   {MIF_SGND, "sgnd"},
    {MIF_DATA, "data"},      {-1, nullptr},
};

// Decoder options. "allowpaths" admits data names that are absolute or lead
// out of the MIF's directory. The two hidden ones come from the programs:
// "_dirfd", a descriptor of the directory holding the MIF file, which
// relative data names resolve against (the current directory without it,
// as for a MIF read from standard input); "_output", the device and inode
// ("DEV:INO") of the file that the conversion's output is to replace, which
// no data file may be.
enum { MIF_OPT_ALLOWPATHS = 0, MIF_OPT_DIRFD = 1, MIF_OPT_OUTPUT = 2 };

const zor_taginfo_t mif_decopts[] = {
    {MIF_OPT_ALLOWPATHS, "allowpaths"},
    {MIF_OPT_DIRFD, "_dirfd"},
    {MIF_OPT_OUTPUT, "_output"},
    {-1, nullptr},
};

// Where data files are looked for and which one is off limits; data images
// that are MIF images get the same, with their own directory.
struct mif_decctx_t {
  int dirfd = AT_FDCWD;
  bool allowpaths = false;
  bool hasoutput = false;
  dev_t outdev = 0;
  ino_t outino = 0;
};

// Nesting state of the MIF decodes under way: data images may be MIF images
// themselves.
thread_local int mif_depth = 0;
thread_local int mif_datafiles = 0;

struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};
using MatrixPtr = std::unique_ptr<zor_matrix_t, MatrixDeleter>;

struct ImageDeleter {
  void operator()(zor_image_t *image) const { zor_image_destroy(image); }
};
using ImagePtr = std::unique_ptr<zor_image_t, ImageDeleter>;

struct TvpDeleter {
  void operator()(zor_tvparser_t *tvp) const { zor_tvparser_destroy(tvp); }
};
using TvpPtr = std::unique_ptr<zor_tvparser_t, TvpDeleter>;

mif_cmpt_t *mif_cmpt_create() {
  auto *cmpt = static_cast<mif_cmpt_t *>(zor_malloc(sizeof(mif_cmpt_t)));
  if (!cmpt) {
    return nullptr;
  }
  cmpt->tlx = 0;
  cmpt->tly = 0;
  cmpt->width = 0;
  cmpt->height = 0;
  cmpt->sampperx = 0;
  cmpt->samppery = 0;
  cmpt->prec = 0;
  cmpt->sgnd = -1;
  cmpt->data = nullptr;
  return cmpt;
}

void mif_cmpt_destroy(mif_cmpt_t *cmpt) {
  zor_free(cmpt->data);
  zor_free(cmpt);
}

mif_hdr_t *mif_hdr_create(int maxcmpts) {
  auto *hdr = static_cast<mif_hdr_t *>(zor_malloc(sizeof(mif_hdr_t)));
  if (!hdr) {
    return nullptr;
  }
  hdr->magic = MIF_MAGIC;
  hdr->numcmpts = 0;
  hdr->maxcmpts = 0;
  hdr->cmpts = nullptr;
  if (maxcmpts > 0) {
    size_t bytes;
    if (!zor::checked_bytes(maxcmpts, sizeof(mif_cmpt_t *), &bytes) ||
        !(hdr->cmpts = static_cast<mif_cmpt_t **>(zor_malloc(bytes)))) {
      zor_free(hdr);
      return nullptr;
    }
    hdr->maxcmpts = maxcmpts;
  }
  return hdr;
}

void mif_hdr_destroy(mif_hdr_t *hdr) {
  for (int i = 0; i < hdr->numcmpts; ++i) {
    mif_cmpt_destroy(hdr->cmpts[i]);
  }
  zor_free(hdr->cmpts);
  zor_free(hdr);
}

struct HdrDeleter {
  void operator()(mif_hdr_t *hdr) const { mif_hdr_destroy(hdr); }
};
using HdrPtr = std::unique_ptr<mif_hdr_t, HdrDeleter>;

int mif_hdr_growcmpts(mif_hdr_t *hdr, int maxcmpts) {
  size_t bytes;
  if (maxcmpts < hdr->numcmpts || !zor::checked_bytes(maxcmpts, sizeof(mif_cmpt_t *), &bytes)) {
    return -1;
  }
  auto *cmpts =
      static_cast<mif_cmpt_t **>(hdr->cmpts ? zor_realloc(hdr->cmpts, bytes) : zor_malloc(bytes));
  if (!cmpts) {
    return -1;
  }
  hdr->cmpts = cmpts;
  hdr->maxcmpts = maxcmpts;
  return 0;
}

// The header owns cmpt once this succeeds.
int mif_hdr_addcmpt(mif_hdr_t *hdr, mif_cmpt_t *cmpt) {
  if (hdr->numcmpts >= hdr->maxcmpts) {
    if (hdr->maxcmpts > std::numeric_limits<int32_t>::max() - 128 ||
        mif_hdr_growcmpts(hdr, hdr->maxcmpts + 128)) {
      return -1;
    }
  }
  hdr->cmpts[hdr->numcmpts++] = cmpt;
  return 0;
}

// Next header character: a "#" comment with its line feed is dropped, and so
// is a backslash, together with a line feed right after it.
int mif_getc(zor_stream_t *in) {
  for (;;) {
    int c = zor_stream_getc(in);
    if (c == '#') {
      do {
        c = zor_stream_getc(in);
      } while (c != EOF && c != '\n');
      if (c == EOF) {
        return EOF;
      }
    } else if (c == '\\') {
      if (zor_stream_peekc(in) == '\n') {
        zor_stream_getc(in);
      }
    } else {
      return c;
    }
  }
}

// One header line into buf (MIF_MAXLINELEN + 1 bytes), line feed removed. A
// line that ends with the data or runs longer than the buffer fails.
int mif_getline(zor_stream_t *in, char *buf) {
  int n = 0;
  while (n < MIF_MAXLINELEN) {
    const int c = mif_getc(in);
    if (c == EOF) {
      return -1;
    }
    if (c == '\n') {
      buf[n] = '\0';
      return 0;
    }
    buf[n++] = static_cast<char>(c);
  }
  return -1;
}

// A numeric field: the whole value must be a decimal integer from lo to hi.
// Every field becomes a 32-bit quantity, so a value that would wrap must not
// become a different, valid one, and text that is no number must not become
// 0.
int mif_getnum(const char *tag, const char *text, int64_t lo, int64_t hi, int32_t *out) {
  int64_t v;
  if (zor_tvp_strtoint(text, &v) || v < lo || v > hi) {
    zor_eprintf("error: MIF component field %s=%s: expected an integer from %lld to %lld\n", tag,
                text, static_cast<long long>(lo), static_cast<long long>(hi));
    return -1;
  }
  *out = static_cast<int32_t>(v);
  return 0;
}

int mif_process_cmpt(mif_hdr_t *hdr, const char *line) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  mif_cmpt_t *cmpt = mif_cmpt_create();
  if (!cmpt) {
    return -1;
  }
  TvpPtr tvp(zor_tvparser_create(line));
  if (!tvp) {
    mif_cmpt_destroy(cmpt);
    return -1;
  }
  int r = 0;
  // A syntax error ends the line like its end does; what was read counts.
  while (r == 0 && zor_tvparser_next(tvp.get()) == 0) {
    const char *tag = zor_tvparser_gettag(tvp.get());
    const char *val = zor_tvparser_getval(tvp.get());
    switch (zor_taginfo_nonull(zor_taginfos_lookup(mif_tags, tag))->id) {
      case MIF_TLX:
        r = mif_getnum(tag, val, kMin, kMax, &cmpt->tlx);
        break;
      case MIF_TLY:
        r = mif_getnum(tag, val, kMin, kMax, &cmpt->tly);
        break;
      case MIF_WIDTH:
        r = mif_getnum(tag, val, 0, kMax, &cmpt->width);
        break;
      case MIF_HEIGHT:
        r = mif_getnum(tag, val, 0, kMax, &cmpt->height);
        break;
      // 0 leaves the step unset (the line is dropped below); a negative step
      // describes no grid.
      case MIF_HSAMP:
        r = mif_getnum(tag, val, 0, kMax, &cmpt->sampperx);
        break;
      case MIF_VSAMP:
        r = mif_getnum(tag, val, 0, kMax, &cmpt->samppery);
        break;
      case MIF_PREC:
        r = mif_getnum(tag, val, 0, 31, &cmpt->prec);
        break;
      case MIF_SGND:
        r = mif_getnum(tag, val, -1, 1, &cmpt->sgnd);
        break;
      case MIF_DATA:
        zor_free(cmpt->data);
        if (!(cmpt->data = zor_strdup(val))) {
          r = -1;
        }
        break;
      default:
        break;
    }
  }
  if (r || !cmpt->sampperx || !cmpt->samppery) {
    mif_cmpt_destroy(cmpt);
    return r;
  }
  if (mif_hdr_addcmpt(hdr, cmpt)) {
    mif_cmpt_destroy(cmpt);
    return -1;
  }
  return 0;
}

mif_hdr_t *mif_hdr_get(zor_stream_t *in) {
  unsigned char magicbuf[MIF_MAGICLEN];
  if (zor_stream_read(in, magicbuf, MIF_MAGICLEN) != MIF_MAGICLEN) {
    return nullptr;
  }
  const uint32_t magic = (uint32_t{magicbuf[0]} << 24) | (uint32_t{magicbuf[1]} << 16) |
                         (uint32_t{magicbuf[2]} << 8) | magicbuf[3];
  if (magic != MIF_MAGIC) {
    zor_eprintf("error: bad signature\n");
    return nullptr;
  }
  HdrPtr hdr(mif_hdr_create(0));
  if (!hdr) {
    return nullptr;
  }
  std::vector<char> line(MIF_MAXLINELEN + 1);
  for (;;) {
    if (mif_getline(in, line.data())) {
      return nullptr;
    }
    if (!line[0]) {
      continue;
    }
    TvpPtr tvp(zor_tvparser_create(line.data()));
    if (!tvp || zor_tvparser_next(tvp.get()) != 0) {
      return nullptr;
    }
    switch (
        zor_taginfo_nonull(zor_taginfos_lookup(mif_tags2, zor_tvparser_gettag(tvp.get())))->id) {
      case MIF_END:
        return hdr.release();
      case MIF_CMPT:
        if (mif_process_cmpt(hdr.get(), line.data())) {
          return nullptr;
        }
        break;
      default:
        break;
    }
  }
}

// A decimal number in [0, max] that fills the whole text.
bool mif_getunsigned(const char *text, unsigned long long max, unsigned long long *out) {
  if (*text < '0' || *text > '9') {
    return false;
  }
  errno = 0;
  char *end;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || *end || v > max) {
    return false;
  }
  *out = v;
  return true;
}

// Reads the option text into ctx; a later occurrence of a tag replaces an
// earlier one. A text that cannot be parsed fails: the hidden options at its
// end would otherwise go unread.
int mif_parseopts(const char *optstr, mif_decctx_t *ctx) {
  TvpPtr tvp(zor_tvparser_create(optstr));
  if (!tvp) {
    return -1;
  }
  int r;
  while ((r = zor_tvparser_next(tvp.get())) == 0) {
    const char *tag = zor_tvparser_gettag(tvp.get());
    const char *val = zor_tvparser_getval(tvp.get());
    unsigned long long dirfd;
    unsigned long long dev;
    unsigned long long ino;
    const char *colon;
    switch (zor_taginfo_nonull(zor_taginfos_lookup(mif_decopts, tag))->id) {
      case MIF_OPT_ALLOWPATHS:
        ctx->allowpaths = true;
        break;
      case MIF_OPT_DIRFD:
        if (!mif_getunsigned(val, std::numeric_limits<int>::max(), &dirfd)) {
          zor_eprintf("error: invalid MIF decoder option %s=%s\n", tag, val);
          return -1;
        }
        ctx->dirfd = static_cast<int>(dirfd);
        break;
      case MIF_OPT_OUTPUT:
        colon = std::strchr(val, ':');
        if (!colon ||
            !mif_getunsigned(std::string(val, colon).c_str(), std::numeric_limits<dev_t>::max(),
                             &dev) ||
            !mif_getunsigned(colon + 1, std::numeric_limits<ino_t>::max(), &ino)) {
          zor_eprintf("error: invalid MIF decoder option %s=%s\n", tag, val);
          return -1;
        }
        ctx->hasoutput = true;
        ctx->outdev = static_cast<dev_t>(dev);
        ctx->outino = static_cast<ino_t>(ino);
        break;
      default:
        zor_eprintf("warning: ignoring invalid option %s\n", tag);
        break;
    }
  }
  if (r < 0) {
    zor_eprintf("error: invalid MIF decoder option text\n");
    return -1;
  }
  return 0;
}

// The options that hand ctx, with dirfd as the directory, to the decode of
// a data image that is a MIF image itself.
std::string mif_nestedopts(const mif_decctx_t &ctx, int dirfd) {
  std::string opts;
  if (dirfd != AT_FDCWD) {
    opts += "_dirfd=" + std::to_string(dirfd) + "\n";
  }
  if (ctx.allowpaths) {
    opts += "allowpaths\n";
  }
  if (ctx.hasoutput) {
    opts += "_output=" + std::to_string(static_cast<unsigned long long>(ctx.outdev)) + ":" +
            std::to_string(static_cast<unsigned long long>(ctx.outino)) + "\n";
  }
  return opts;
}

// Why a data name may not be used without allowpaths, or null when it may:
// it must be relative, and no ".." in it may climb above where it starts.
// What the name leads to through symbolic links is left to the open below.
const char *mif_badname(const char *name) {
  if (name[0] == '/') {
    return "is an absolute name";
  }
  int depth = 0;
  for (const char *p = name; *p;) {
    const char *e = std::strchr(p, '/');
    const size_t n = e ? static_cast<size_t>(e - p) : std::strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') {
      if (--depth < 0) {
        return "leads out of the MIF's directory";
      }
    } else if (n > 0 && !(n == 1 && p[0] == '.')) {
      ++depth;
    }
    p += e ? n + 1 : n;
  }
  return nullptr;
}

// The directories entered while a name is walked, the innermost last, on
// top of the one the walk starts from, which the stack does not own.
class DirStack {
 public:
  explicit DirStack(int base) : base_(base) {}
  ~DirStack() {
    for (int fd : fds_) {
      ::close(fd);
    }
  }
  DirStack(const DirStack &) = delete;
  DirStack &operator=(const DirStack &) = delete;
  int top() const { return fds_.empty() ? base_ : fds_.back(); }
  void push(int fd) { fds_.push_back(fd); }
  // Back to the enclosing directory; false at the start.
  bool pop() {
    if (fds_.empty()) {
      return false;
    }
    ::close(fds_.back());
    fds_.pop_back();
    return true;
  }

 private:
  int base_;
  std::vector<int> fds_;
};

// Appends the components of path to todo so that they come out in order.
void mif_pushparts(const std::string &path, std::vector<std::string> *todo) {
  std::vector<std::string> parts;
  for (size_t p = 0; p <= path.size();) {
    size_t e = path.find('/', p);
    if (e == std::string::npos) {
      e = path.size();
    }
    if (e > p && path.compare(p, e - p, ".") != 0) {
      parts.push_back(path.substr(p, e - p));
    }
    p = e + 1;
  }
  todo->insert(todo->end(), parts.rbegin(), parts.rend());
}

// Resolution below dirfd by hand, one component at a time, none of them
// followed by the system: a symbolic link is read and its target walked in
// its place, and ".." returns to the directory entered before rather than
// to whatever is the parent now, so a directory moved meanwhile cannot lead
// out either. An entry that turns into a link between the look and the open
// makes the open fail.
int mif_walkbeneath(int dirfd, const char *name, int flags) {
  constexpr int kMaxLinks = 40;
  std::vector<std::string> todo;
  mif_pushparts(name, &todo);
  DirStack dirs(dirfd);
  std::vector<char> target(PATH_MAX + 1);
  int links = 0;
  while (!todo.empty()) {
    const std::string part = todo.back();
    todo.pop_back();
    if (part == "..") {
      if (!dirs.pop()) {
        errno = EXDEV;
        return -1;
      }
      continue;
    }
    struct stat st;
    if (::fstatat(dirs.top(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW)) {
      return -1;
    }
    if (S_ISLNK(st.st_mode)) {
      const ssize_t n = ::readlinkat(dirs.top(), part.c_str(), target.data(), target.size());
      if (n < 0) {
        return -1;
      }
      if (n >= static_cast<ssize_t>(target.size()) || ++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      if (target[0] == '/') {
        errno = EXDEV;
        return -1;
      }
      mif_pushparts(std::string(target.data(), static_cast<size_t>(n)), &todo);
      continue;
    }
    if (todo.empty()) {
      return ::openat(dirs.top(), part.c_str(), flags | O_NOFOLLOW);
    }
    const int fd =
        ::openat(dirs.top(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      return -1;
    }
    dirs.push(fd);
  }
  // The name ends in a directory ("." or "x/.."), the last one entered.
  return ::openat(dirs.top(), ".", flags);
}

// Opens name (which mif_badname accepted) below dirfd, failing with EXDEV
// where its resolution would leave the directory, symbolic links included.
// The kernel does it in one step where it can (openat2); elsewhere, or where
// a sandbox refuses that call, the name is walked by hand to the same effect.
int mif_openbeneath(int dirfd, const char *name, int flags) {
#if defined(__linux__) && defined(SYS_openat2)
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long r = ::syscall(SYS_openat2, dirfd, name, &how, sizeof how);
  if (r >= 0 || (errno != ENOSYS && errno != EPERM)) {
    return static_cast<int>(r);
  }
#endif
  return mif_walkbeneath(dirfd, name, flags);
}

// Opens a data name as ctx allows: below the MIF's directory, or, with
// allowpaths, anywhere. A refusal has been reported when errno is EXDEV.
int mif_openname(const mif_decctx_t &ctx, const char *name, int flags) {
  if (ctx.allowpaths) {
    return ::openat(ctx.dirfd, name, flags);
  }
  const int fd = mif_openbeneath(ctx.dirfd, name, flags);
  if (fd < 0 && errno == EXDEV) {
    zor_eprintf(
        "error: MIF data %s leads out of the MIF's directory (decoder option "
        "allowpaths admits it)\n",
        name);
  }
  return fd;
}

// Opens a data file for reading. Only a regular file will do: a FIFO or a
// device could block the decoder or never end. The file is first looked at
// without being opened for reading, the check is made again on the opened
// descriptor, and the open itself does not wait for a writer.
zor_stream_t *mif_opendata(const mif_decctx_t &ctx, const char *name) {
  if (!ctx.allowpaths) {
    if (const char *why = mif_badname(name)) {
      zor_eprintf("error: MIF data %s %s (decoder option allowpaths admits it)\n", name, why);
      return nullptr;
    }
  }
  struct stat st;
  int fd = mif_openname(ctx, name, O_PATH | O_CLOEXEC);
  if (fd < 0) {
    if (errno != EXDEV) {
      zor_eprintf("error: cannot open MIF data %s\n", name);
    }
    return nullptr;
  }
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) {
    zor_eprintf("error: MIF data %s is not a regular file\n", name);
    return nullptr;
  }
  fd = mif_openname(ctx, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != EXDEV) {
      zor_eprintf("error: cannot open MIF data %s\n", name);
    }
    return nullptr;
  }
  int flags;
  if (::fstat(fd, &st) || !S_ISREG(st.st_mode)) {
    zor_eprintf("error: MIF data %s is not a regular file\n", name);
    ::close(fd);
    return nullptr;
  }
  // Whatever name leads to it: the output replaces the file only once it is
  // complete, but a conversion that reads what it overwrites is a mistake.
  if (ctx.hasoutput && st.st_dev == ctx.outdev && st.st_ino == ctx.outino) {
    zor_eprintf("error: MIF data %s is the output file\n", name);
    ::close(fd);
    return nullptr;
  }
  if ((flags = ::fcntl(fd, F_GETFL)) < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    ::close(fd);
    return nullptr;
  }
  zor_stream_t *stream = zor_stream_fdopen(fd, "rb");
  if (!stream) {
    ::close(fd);
  }
  return stream;
}

// The directory holding the data file name, opened as ctx allows, in *dirfd;
// *owned tells whether the caller closes it. -1 when it cannot be opened.
int mif_opendatadir(const mif_decctx_t &ctx, const char *name, int *dirfd, bool *owned) {
  const char *slash = std::strrchr(name, '/');
  *owned = false;
  if (!slash) {
    *dirfd = ctx.dirfd;
    return 0;
  }
  const std::string dir(name, slash == name ? slash + 1 : slash);
  const int fd = mif_openname(ctx, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != EXDEV) {
      zor_eprintf("error: cannot open the directory of MIF data %s\n", name);
    }
    return -1;
  }
  *dirfd = fd;
  *owned = true;
  return 0;
}

// Decodes a data image from stream. One that is a MIF image itself reads its
// own data files as ctx says, relative to the directory holding it: that of
// the data file name, or, embedded, the enclosing MIF's.
zor_image_t *mif_decodedata(zor_stream_t *stream, const mif_decctx_t &ctx, const char *name) {
  const int fmt = zor_image_getfmt(stream);
  if (fmt < 0) {
    return nullptr;
  }
  const zor_image_fmtinfo_t *info = zor_image_lookupfmtbyid(fmt);
  if (!info || info->ops.decode_ != mif_decode) {
    return zor_image_decode(stream, fmt, nullptr);
  }
  int dirfd = ctx.dirfd;
  bool owned = false;
  if (name && mif_opendatadir(ctx, name, &dirfd, &owned)) {
    return nullptr;
  }
  zor_image_t *image = zor_image_decode(stream, fmt, mif_nestedopts(ctx, dirfd).c_str());
  if (owned) {
    ::close(dirfd);
  }
  return image;
}

// Decodes the data image of one component, from its file or from the MIF
// stream itself.
zor_image_t *mif_getdata(zor_stream_t *in, const mif_cmpt_t *cmpt, const mif_decctx_t &ctx) {
  if (!cmpt->data) {
    return mif_decodedata(in, ctx, nullptr);
  }
  if (++mif_datafiles > MIF_MAXDATAFILES) {
    zor_eprintf("error: too many MIF data files\n");
    return nullptr;
  }
  zor_stream_t *stream = mif_opendata(ctx, cmpt->data);
  if (!stream) {
    return nullptr;
  }
  zor_image_t *image = mif_decodedata(stream, ctx, cmpt->data);
  zor_stream_close(stream);
  return image;
}

// Copies the width x height rectangle at (0, 0) of component 0 of data into
// component cmptno of image, a chunk of a row at a time. Unsigned data become
// signed samples by removing the offset the encoder added; data already
// signed are taken as they are.
int mif_copydata(zor_image_t *image, int cmptno, zor_image_t *data) {
  const int32_t width = zor_image_cmptwidth(image, cmptno);
  const int32_t height = zor_image_cmptheight(image, cmptno);
  const int64_t offset = zor_image_cmptsgnd(image, cmptno) && !zor_image_cmptsgnd(data, 0)
                             ? int64_t{1} << (zor_image_cmptprec(image, cmptno) - 1)
                             : 0;
  // Whole data rows are read, so that the data stream is read in order and
  // never repositioned even when the component keeps only part of each row.
  const int32_t datawidth = zor_image_cmptwidth(data, 0);
  std::vector<int64_t> row(static_cast<size_t>(std::min(kChunk, datawidth)));
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x0 = 0; x0 < datawidth; x0 += kChunk) {
      if (zor_image_readcmpt2(data, 0, x0, y, std::min(kChunk, datawidth - x0), 1, row.data())) {
        return -1;
      }
      if (x0 >= width) {
        continue;
      }
      const int32_t n = std::min(kChunk, width - x0);
      if (offset) {
        for (int32_t x = 0; x < n; ++x) {
          row[x] -= offset;
        }
      }
      if (zor_image_writecmpt2(image, cmptno, x0, y, n, 1, row.data())) {
        return -1;
      }
    }
  }
  return 0;
}

// Moves the first component of data, which has parm's size and precision,
// to image as component cmptno, placed and spaced as parm says. A one-sample
// placeholder takes the slot and leaves with the data image.
int mif_adoptcmpt(zor_image_t *image, int cmptno, zor_image_t *data,
                  const zor_image_cmptparm_t *parm) {
  const zor_image_cmptparm_t placeholder = {parm->tlx, parm->tly, parm->hstep, parm->vstep,
                                            1,         1,         parm->prec,  parm->sgnd};
  if (zor_image_addcmpt(image, cmptno, &placeholder)) {
    return -1;
  }
  zor_image_cmpt_t *cmpt = data->cmpts_[0];
  data->cmpts_[0] = image->cmpts_[cmptno];
  image->cmpts_[cmptno] = cmpt;
  cmpt->tlx_ = parm->tlx;
  cmpt->tly_ = parm->tly;
  cmpt->hstep_ = parm->hstep;
  cmpt->vstep_ = parm->vstep;
  cmpt->sgnd_ = parm->sgnd;
  cmpt->type_ = ZOR_IMAGE_CT_UNKNOWN;
  zor_image_setbbox(image);
  zor_image_setbbox(data);
  return 0;
}

int mif_process_data(zor_image_t *image, zor_stream_t *in, mif_cmpt_t *cmpt, int cmptno,
                     const mif_decctx_t &ctx) {
  ImagePtr data(mif_getdata(in, cmpt, ctx));
  if (!data) {
    return -1;
  }
  if (zor_image_numcmpts(data.get()) < 1) {
    return -1;
  }
  if (!cmpt->width) {
    cmpt->width = zor_image_cmptwidth(data.get(), 0);
  }
  if (!cmpt->height) {
    cmpt->height = zor_image_cmptheight(data.get(), 0);
  }
  if (!cmpt->prec) {
    cmpt->prec = zor_image_cmptprec(data.get(), 0);
  }
  if (cmpt->sgnd < 0) {
    cmpt->sgnd = zor_image_cmptsgnd(data.get(), 0) ? 1 : 0;
  }
  if (cmpt->width > zor_image_cmptwidth(data.get(), 0) ||
      cmpt->height > zor_image_cmptheight(data.get(), 0)) {
    return -1;
  }
  // The component's last sample, one past it, must lie on the 32-bit grid.
  const int64_t brx = int64_t{cmpt->tlx} + int64_t{cmpt->sampperx} * (cmpt->width - 1) + 1;
  const int64_t bry = int64_t{cmpt->tly} + int64_t{cmpt->samppery} * (cmpt->height - 1) + 1;
  if (!zor::fits_int32(brx) || !zor::fits_int32(bry)) {
    zor_eprintf("error: MIF component %d lies outside the reference grid\n", cmptno);
    return -1;
  }
  const zor_image_cmptparm_t parm = {cmpt->tlx,   cmpt->tly,    cmpt->sampperx, cmpt->samppery,
                                     cmpt->width, cmpt->height, cmpt->prec,     cmpt->sgnd};
  // A truncated data image decodes to zeros, so a few header bytes can stand
  // for a huge component that is stored sparsely. When the data's component
  // is already the one described, it changes hands instead of being copied:
  // decoding then costs what the data holds, not what its header claims.
  if (cmpt->width == zor_image_cmptwidth(data.get(), 0) &&
      cmpt->height == zor_image_cmptheight(data.get(), 0) &&
      cmpt->prec == zor_image_cmptprec(data.get(), 0) &&
      cmpt->sgnd == (zor_image_cmptsgnd(data.get(), 0) ? 1 : 0)) {
    return mif_adoptcmpt(image, cmptno, data.get(), &parm);
  }
  // Otherwise every sample is copied, at a cost the data's header sets
  // rather than its bytes; each row also costs a position check on both streams.
  constexpr int64_t kRowCost = 64;
  constexpr int64_t kMaxCopyCost = int64_t{1} << 24;
  if (int64_t{cmpt->height} * (zor_image_cmptwidth(data.get(), 0) + kRowCost) > kMaxCopyCost) {
    zor_eprintf("error: MIF component %d needs a copy too large to make\n", cmptno);
    return -1;
  }
  if (zor_image_addcmpt(image, cmptno, &parm)) {
    return -1;
  }
  return mif_copydata(image, cmptno, data.get());
}

// Keeps count of the MIF decodes under way for as long as one lasts.
struct DepthGuard {
  DepthGuard() {
    if (mif_depth++ == 0) {
      mif_datafiles = 0;
    }
  }
  ~DepthGuard() { --mif_depth; }
  DepthGuard(const DepthGuard &) = delete;
  DepthGuard &operator=(const DepthGuard &) = delete;
};

mif_hdr_t *mif_makehdrfromimage(zor_image_t *image) {
  const int numcmpts = zor_image_numcmpts(image);
  HdrPtr hdr(mif_hdr_create(numcmpts));
  if (!hdr) {
    return nullptr;
  }
  for (int i = 0; i < numcmpts; ++i) {
    mif_cmpt_t *cmpt = mif_cmpt_create();
    if (!cmpt) {
      return nullptr;
    }
    cmpt->tlx = zor_image_cmpttlx(image, i);
    cmpt->tly = zor_image_cmpttly(image, i);
    cmpt->width = zor_image_cmptwidth(image, i);
    cmpt->height = zor_image_cmptheight(image, i);
    cmpt->sampperx = zor_image_cmpthstep(image, i);
    cmpt->samppery = zor_image_cmptvstep(image, i);
    cmpt->prec = zor_image_cmptprec(image, i);
    cmpt->sgnd = zor_image_cmptsgnd(image, i) ? 1 : 0;
    hdr->cmpts[hdr->numcmpts++] = cmpt;
  }
  return hdr.release();
}

int mif_hdr_put(const mif_hdr_t *hdr, zor_stream_t *out) {
  zor_stream_puts(out, "MIF\n");
  for (int i = 0; i < hdr->numcmpts; ++i) {
    const mif_cmpt_t *c = hdr->cmpts[i];
    zor_stream_printf(out,
                      "component tlx=%ld tly=%ld sampperx=%ld samppery=%ld width=%ld height=%ld "
                      "prec=%d sgnd=%d",
                      long{c->tlx}, long{c->tly}, long{c->sampperx}, long{c->samppery},
                      long{c->width}, long{c->height}, int{c->prec}, int{c->sgnd});
    if (c->data) {
      zor_stream_printf(out, " data=%s", c->data);
    }
    zor_stream_puts(out, "\n");
  }
  zor_stream_puts(out, "end\n");
  return zor_stream_error(out) ? -1 : 0;
}

// Component cmptno as an unsigned one-component grey image with the same
// steps, signed samples moved up by half their range.
zor_image_t *mif_cmptimage(zor_image_t *image, int cmptno) {
  const int32_t width = zor_image_cmptwidth(image, cmptno);
  const int32_t height = zor_image_cmptheight(image, cmptno);
  const int prec = zor_image_cmptprec(image, cmptno);
  const zor_image_cmptparm_t parm = {0,
                                     0,
                                     zor_image_cmpthstep(image, cmptno),
                                     zor_image_cmptvstep(image, cmptno),
                                     width,
                                     height,
                                     prec,
                                     0};
  ImagePtr tmp(zor_image_create(1, &parm, ZOR_CLRSPC_SGRAY));
  if (!tmp) {
    return nullptr;
  }
  zor_image_setcmpttype(tmp.get(), 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
  const int64_t offset = zor_image_cmptsgnd(image, cmptno) ? int64_t{1} << (prec - 1) : 0;
  MatrixPtr row(zor_matrix_create(1, std::min(kChunk, width)));
  if (!row) {
    return nullptr;
  }
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x0 = 0; x0 < width; x0 += kChunk) {
      const int32_t n = std::min(kChunk, width - x0);
      if (zor_image_readcmpt(image, cmptno, x0, y, n, 1, row.get())) {
        return nullptr;
      }
      if (offset) {
        zor_seqent_t *p = zor_matrix_getref(row.get(), 0, 0);
        for (int32_t x = 0; x < n; ++x) {
          p[x] = static_cast<zor_seqent_t>(p[x] + offset);
        }
      }
      if (zor_image_writecmpt(tmp.get(), 0, x0, y, n, 1, row.get())) {
        return nullptr;
      }
    }
  }
  return tmp.release();
}

}  // namespace

extern "C" int mif_validate(zor_stream_t *in) {
  unsigned char buf[MIF_MAGICLEN];
  int n = 0;
  int c;
  while (n < MIF_MAGICLEN && (c = zor_stream_getc(in)) != EOF) {
    buf[n++] = static_cast<unsigned char>(c);
  }
  for (int i = n - 1; i >= 0; --i) {
    zor_stream_ungetc(in, buf[i]);
  }
  return n == MIF_MAGICLEN && std::memcmp(buf, "MIF\n", MIF_MAGICLEN) == 0 ? 0 : -1;
}

extern "C" zor_image_t *mif_decode(zor_stream_t *in, const char *optstr) {
  DepthGuard guard;
  if (mif_depth > MIF_MAXDEPTH) {
    zor_eprintf("error: MIF data images nested too deeply\n");
    return nullptr;
  }
  mif_decctx_t ctx;
  if (mif_parseopts(optstr, &ctx)) {
    return nullptr;
  }
  HdrPtr hdr(mif_hdr_get(in));
  if (!hdr) {
    return nullptr;
  }
  // Like the other malformed headers, silently.
  if (hdr->numcmpts == 0) {
    return nullptr;
  }
  ImagePtr image(zor_image_create0());
  if (!image) {
    return nullptr;
  }
  for (int i = 0; i < hdr->numcmpts; ++i) {
    if (mif_process_data(image.get(), in, hdr->cmpts[i], i, ctx)) {
      return nullptr;
    }
  }
  // MIF carries no colour information.
  zor_image_setclrspc(image.get(), ZOR_CLRSPC_UNKNOWN);
  return image.release();
}

extern "C" int mif_encode(zor_image_t *image, zor_stream_t *out, const char *optstr) {
  const zor_image_fmtinfo_t *pnm = zor_image_lookupfmtbyname("pnm");
  if (!pnm) {
    zor_eprintf("error: PNM support required\n");
    return -1;
  }
  if (optstr && *optstr) {
    zor_eprintf("warning: ignoring unsupported options\n");
  }
  // A header without components could not be read back.
  if (zor_image_numcmpts(image) < 1) {
    zor_eprintf("error: MIF image has no components\n");
    return -1;
  }
  HdrPtr hdr(mif_makehdrfromimage(image));
  if (!hdr || mif_hdr_put(hdr.get(), out)) {
    return -1;
  }
  for (int i = 0; i < hdr->numcmpts; ++i) {
    if (hdr->cmpts[i]->data) {
      continue;
    }
    ImagePtr tmp(mif_cmptimage(image, i));
    if (!tmp || zor_image_encode(tmp.get(), out, pnm->id, nullptr)) {
      return -1;
    }
  }
  return 0;
}
