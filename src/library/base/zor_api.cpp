// The application interface (zorvik/zorvik.h): decoder and encoder handles
// over the format registry, the codecs' option texts and the image model.
//
// Every entry point runs under a message relay for its handle: whatever the
// library prints on the calling thread goes to the handle's log callback
// (standard error without one), and the relay notes the decoders' sample
// budget failures, which the codecs name "(maxsamples)" in their messages,
// so that they can be told apart from malformed data.

#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/zor_checked.h"
#include "jp2/jp2_cod.h"
#include "jpc/jpc_cs.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_init.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_stream.h"
#include "zorvik/zor_string.h"
#include "zorvik/zorvik.h"

namespace {

// The decoders' default sample budget (the JPEG-2000 decoder's own).
constexpr int64_t kDefaultMaxSamples = int64_t{1} << 29;  // the JPEG-2000 decoder's default
// Streams address their bytes with 32-bit counts.
constexpr size_t kMaxInput = INT32_MAX;
// The JPEG-2000 limits the interface checks before it builds option texts.
constexpr int kMaxComponents = 16384;
constexpr int kMaxLevels = 32;
// The encoder reads the intermediate layer rates from one text of at most
// 4095 characters; 255 rates in the form written below stay well inside it.
constexpr int kMaxLayers = 256;

// The record sizes of the first version of the interface. Later versions add
// fields at the ends only, so a record at least this long is understood.
constexpr size_t kSettingsV1 = sizeof(zor_settings);
constexpr size_t kPixelsV1 = sizeof(zor_pixels);
constexpr size_t kParamsV1 = sizeof(zor_encode_params);
constexpr size_t kInfoV1 = sizeof(zor_info);

/******************************************************************************\
* Messages.
\******************************************************************************/

// Routes the thread's messages to a handle's callback for the duration of one
// call and puts back whatever was routed before.
class LogScope {
 public:
  LogScope(zor_log_fn fn, void *user) : fn_(fn), user_(user) {
    zor_setlogfn(relay, this, &oldfn_, &olduser_);
  }
  LogScope(const LogScope &) = delete;
  LogScope &operator=(const LogScope &) = delete;
  ~LogScope() { zor_setlogfn(oldfn_, olduser_, nullptr, nullptr); }

  bool budget_hit() const { return budget_hit_; }
  void clear_budget_hit() { budget_hit_ = false; }

 private:
  static void relay(void *user, const char *msg) {
    auto *self = static_cast<LogScope *>(user);
    if (std::strstr(msg, "(maxsamples)")) {
      self->budget_hit_ = true;
    }
    if (self->fn_) {
      self->fn_(self->user_, msg);
    } else {
      fputs(msg, stderr);
    }
  }

  zor_log_fn fn_;
  void *user_;
  zor_logfn_t oldfn_ = nullptr;
  void *olduser_ = nullptr;
  bool budget_hit_ = false;
};

// The codecs read the numbers of option texts (intermediate layer rates) with
// the C library, whose decimal separator follows the locale; the interface
// writes them with a point, so a call runs in the "C" numeric locale of its
// thread, whatever locale the application chose.
class CNumericScope {
 public:
  CNumericScope() {
    static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    if (c) {
      old_ = uselocale(c);
    }
  }
  CNumericScope(const CNumericScope &) = delete;
  CNumericScope &operator=(const CNumericScope &) = delete;
  ~CNumericScope() {
    if (old_) {
      uselocale(old_);
    }
  }

 private:
  locale_t old_ = static_cast<locale_t>(0);
};

// Prints a message and returns the status, so that a failure reads as one
// statement.
__attribute__((format(printf, 2, 3))) zor_status fail(zor_status status, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  zor_eprintf("%s", buf);
  return status;
}

// The interface's enumerations are ints that C callers may set to anything,
// and C++ must not load an out-of-range value through the enumeration type:
// such fields and arguments are read as ints and checked before use.
template <class E>
int enum_int(const E &e) {
  static_assert(sizeof(E) == sizeof(int), "the interface's enumerations are ints");
  int v;
  std::memcpy(&v, &e, sizeof v);
  return v;
}

/******************************************************************************\
* Records that carry their own size.
\******************************************************************************/

// Copies a caller's record over the defaults in *out: a shorter record than
// the first version is refused; a longer one (from a newer interface) is
// accepted when the fields this library does not know are all zero.
template <class T>
zor_status copy_record(const T *in, size_t minsize, const char *what, T *out) {
  if (in->size < minsize) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT,
                "error: %s record of %zu bytes (at least %zu expected; initialise it first)\n",
                what, in->size, minsize);
  }
  if (in->size > sizeof(T)) {
    const auto *extra = reinterpret_cast<const unsigned char *>(in) + sizeof(T);
    for (size_t i = 0; i < in->size - sizeof(T); ++i) {
      if (extra[i]) {
        return fail(ZOR_STATUS_UNSUPPORTED,
                    "error: %s record sets fields that this library (version %s) does not know\n",
                    what, zor_getversion());
      }
    }
  }
  std::memcpy(out, in, std::min(in->size, sizeof(T)));
  out->size = sizeof(T);
  return ZOR_STATUS_OK;
}

// The log callback of a settings record that may be too short to hold one.
zor_log_fn settings_log(const zor_settings *s, void **user) {
  const size_t need = offsetof(zor_settings, log_user) + sizeof(void *);
  if (!s || s->size < need) {
    *user = nullptr;
    return nullptr;
  }
  *user = s->log_user;
  return s->log;
}

/******************************************************************************\
* Formats.
\******************************************************************************/

struct FormatName {
  zor_format format;
  const char *name;      // the interface's name
  const char *names[3];  // the names it may be registered under
};

const FormatName kFormatNames[] = {
    {ZOR_FORMAT_JP2, "jp2", {"jp2", nullptr, nullptr}},
    {ZOR_FORMAT_JPC, "jpc", {"jpc", nullptr, nullptr}},
    {ZOR_FORMAT_PNM, "pnm", {"pnm", nullptr, nullptr}},
    {ZOR_FORMAT_PGX, "pgx", {"pgx", nullptr, nullptr}},
    {ZOR_FORMAT_BMP, "bmp", {"bmp", nullptr, nullptr}},
    {ZOR_FORMAT_RAS, "ras", {"ras", nullptr, nullptr}},
    {ZOR_FORMAT_JPG, "jpg", {"jpg", "jpeg", nullptr}},
    {ZOR_FORMAT_MIF, "mif", {"mif", nullptr, nullptr}},
    {ZOR_FORMAT_PNG, "png", {"png", nullptr, nullptr}},
    {ZOR_FORMAT_TIFF, "tiff", {"tif", "tiff", nullptr}},
    {ZOR_FORMAT_PAM, "pam", {"pam", nullptr, nullptr}},
};

const FormatName *format_entry(int format) {
  for (const FormatName &f : kFormatNames) {
    if (f.format == format) {
      return &f;
    }
  }
  return nullptr;
}

// The registry id of a format, or -1 when this build lacks it.
int registry_id(zor_format format) {
  const FormatName *f = format_entry(format);
  if (!f) {
    return -1;
  }
  for (const char *name : f->names) {
    int id;
    if (name && (id = zor_image_strtofmt(name)) >= 0) {
      return id;
    }
  }
  return -1;
}

zor_format format_of_id(int id) {
  const char *regname = zor_image_fmttostr(id);
  if (regname) {
    for (const FormatName &f : kFormatNames) {
      for (const char *name : f.names) {
        if (name && std::strcmp(name, regname) == 0) {
          return f.format;
        }
      }
    }
  }
  return ZOR_FORMAT_AUTO;
}

bool is_jpeg2000(zor_format format) {
  return format == ZOR_FORMAT_JP2 || format == ZOR_FORMAT_JPC;
}

bool valid_format_value(int format) {
  return format == ZOR_FORMAT_AUTO || format_entry(format);
}

/******************************************************************************\
* Small helpers.
\******************************************************************************/

struct StreamCloser {
  void operator()(zor_stream_t *s) const { zor_stream_close(s); }
};
using StreamPtr = std::unique_ptr<zor_stream_t, StreamCloser>;

struct ImageDestroyer {
  void operator()(zor_image_t *image) const { zor_image_destroy(image); }
};
using ImagePtr = std::unique_ptr<zor_image_t, ImageDestroyer>;

struct MatrixDestroyer {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};
using MatrixPtr = std::unique_ptr<zor_matrix_t, MatrixDestroyer>;

int64_t ceildiv(int64_t a, int64_t b) {
  return (a + b - 1) / b;
}

bool is_pow2(uint32_t v) {
  return v && !(v & (v - 1));
}

// A rate in [0, 1] as text that the encoder reads the same in every locale
// (printf would write the locale's decimal separator): twelve decimals.
std::string rate_text(double r) {
  const auto scaled = static_cast<unsigned long long>(std::llround(r * 1e12));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%012llu", scaled / 1000000000000ULL,
                scaled % 1000000000000ULL);
  return buf;
}

// A component's samples mapped to an unsigned n-bit range: signed samples
// are shifted up by half their range, everything is clamped to the
// component's range and then scaled with rounding, through a table for the
// precisions up to 16 bits (where a b-bit sample in a b-bit layout maps to
// itself).
class Scaler {
 public:
  Scaler(int prec, bool sgnd, int outbits)
      : offset_(sgnd ? int64_t{1} << (prec - 1) : 0),
        maxin_((int64_t{1} << prec) - 1),
        maxout_((int64_t{1} << outbits) - 1) {
    if (prec <= 16) {
      lut_.resize(static_cast<size_t>(maxin_) + 1);
      for (int64_t v = 0; v <= maxin_; ++v) {
        lut_[static_cast<size_t>(v)] = static_cast<uint16_t>(scale(v));
      }
    }
  }

  uint32_t operator()(int32_t sample) const {
    const int64_t v = std::clamp<int64_t>(int64_t{sample} + offset_, 0, maxin_);
    return lut_.empty() ? static_cast<uint32_t>(scale(v)) : lut_[static_cast<size_t>(v)];
  }

 private:
  int64_t scale(int64_t v) const { return (v * maxout_ + maxin_ / 2) / maxin_; }

  int64_t offset_;
  int64_t maxin_;
  int64_t maxout_;
  std::vector<uint16_t> lut_;
};

int64_t image_samples(const zor_image_t *image) {
  int64_t total = 0;
  for (int c = 0; c < zor_image_numcmpts(image); ++c) {
    total += int64_t{zor_image_cmptwidth(image, c)} * zor_image_cmptheight(image, c);
  }
  return total;
}

zor_status check_budget(int64_t total, int64_t budget) {
  if (budget > 0 && total > budget) {
    return fail(ZOR_STATUS_LIMIT_EXCEEDED,
                "error: image of %lld samples exceeds the sample budget of %lld\n",
                static_cast<long long>(total), static_cast<long long>(budget));
  }
  return ZOR_STATUS_OK;
}

// The JPEG-2000 coders' limit on their `threads` option.
constexpr int kMaxThreads = 1024;

// The `threads` option for the settings: 0 and 1 both mean one thread.
std::string threads_option(int threads) {
  return threads > 1 ? " threads=" + std::to_string(threads) : std::string();
}

zor_status check_settings(const zor_settings &s, bool decoding) {
  if (s.threads < 0) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: invalid thread count %d\n", s.threads);
  }
  if (s.threads > kMaxThreads) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: invalid thread count %d (at most %d)\n",
                s.threads, kMaxThreads);
  }
  if (!decoding) {
    return ZOR_STATUS_OK;
  }
  if (s.max_samples < 0) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: invalid sample budget %lld\n",
                static_cast<long long>(s.max_samples));
  }
  if (s.reduce < 0 || s.reduce > kMaxLevels) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT,
                "error: invalid reduce value %d (0 to %d resolution levels)\n", s.reduce,
                kMaxLevels);
  }
  if (s.layers < 0) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: invalid layer count %d\n", s.layers);
  }
  if ((s.region_x || s.region_y || s.region_width || s.region_height) &&
      (!s.region_width || !s.region_height)) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: empty region %ux%u at %u,%u\n",
                s.region_width, s.region_height, s.region_x, s.region_y);
  }
  if (s.tile < -1) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: invalid tile number %d\n", s.tile);
  }
  if (s.tile != -1 && s.region_width) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: a region and a tile cannot both be chosen\n");
  }
  return ZOR_STATUS_OK;
}

}  // namespace

/******************************************************************************\
* Handles.
\******************************************************************************/

struct zor_decoder {
  zor_settings settings;
  // The input: a file (path), or bytes (data, size), owned when read from a
  // callback.
  char *path = nullptr;
  const unsigned char *data = nullptr;
  size_t size = 0;
  unsigned char *owned = nullptr;
  bool open = false;
  int fmtid = -1;
  zor_format format = ZOR_FORMAT_AUTO;
  char fmtname[16] = "";
  // What read_header found, and the decoded image that a header read had to
  // make or that a decode could not place (kept for the next decode).
  bool have_info = false;
  zor_info info;
  zor_component_info *cmpts = nullptr;
  zor_image_t *image = nullptr;
};

struct zor_encoder {
  zor_settings settings;
};

namespace {

void decoder_reset(zor_decoder *dec) {
  zor_free(dec->path);
  zor_free(dec->owned);
  zor_free(dec->cmpts);
  if (dec->image) {
    zor_image_destroy(dec->image);
  }
  dec->path = nullptr;
  dec->owned = nullptr;
  dec->cmpts = nullptr;
  dec->image = nullptr;
  dec->data = nullptr;
  dec->size = 0;
  dec->open = false;
  dec->fmtid = -1;
  dec->format = ZOR_FORMAT_AUTO;
  dec->fmtname[0] = '\0';
  dec->have_info = false;
}

zor_status open_stream(const zor_decoder *dec, StreamPtr *out) {
  zor_stream_t *s;
  if (dec->path) {
    if (!(s = zor_stream_fopen(dec->path, "rb"))) {
      return fail(ZOR_STATUS_IO_ERROR, "error: cannot open %s\n", dec->path);
    }
  } else {
    // The stream only reads from the caller's bytes.
    s = dec->size
            ? zor_stream_memopen(reinterpret_cast<char *>(const_cast<unsigned char *>(dec->data)),
                                 static_cast<int32_t>(dec->size))
            : zor_stream_memopen(nullptr, 0);
    if (!s) {
      return fail(ZOR_STATUS_OUT_OF_MEMORY, "error: no memory for the input stream\n");
    }
  }
  out->reset(s);
  return ZOR_STATUS_OK;
}

// Recognises (or looks up) the format of a new input.
zor_status decoder_settle(zor_decoder *dec, zor_format format) {
  zor_init();
  int id;
  if (format == ZOR_FORMAT_AUTO) {
    StreamPtr in;
    if (zor_status st = open_stream(dec, &in)) {
      return st;
    }
    if ((id = zor_image_getfmt(in.get())) < 0) {
      return fail(ZOR_STATUS_UNKNOWN_FORMAT, "error: unknown image format\n");
    }
  } else if ((id = registry_id(format)) < 0) {
    return fail(ZOR_STATUS_UNSUPPORTED, "error: this build has no %s codec\n",
                zor_format_name(format));
  }
  dec->fmtid = id;
  dec->format = format_of_id(id);
  const char *name = zor_image_fmttostr(id);
  std::snprintf(dec->fmtname, sizeof dec->fmtname, "%s", name ? name : "");
  dec->open = true;
  return ZOR_STATUS_OK;
}

zor_status decoder_begin(zor_decoder *dec, int format) {
  if (!valid_format_value(format)) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: unknown format value %d\n", format);
  }
  decoder_reset(dec);
  return ZOR_STATUS_OK;
}

// The option text through which the JPEG-2000 decoders take the settings.
std::string decoder_options(const zor_settings &s) {
  std::string opts = "maxsamples=" + std::to_string(s.max_samples);
  if (s.reduce) {
    opts += " reduce=" + std::to_string(s.reduce);
  }
  if (s.layers) {
    opts += " maxlyrs=" + std::to_string(s.layers);
  }
  if (s.region_width) {
    // The decoder checks the window against the image area.
    opts += " region=" + std::to_string(s.region_x) + "," + std::to_string(s.region_y) + "," +
            std::to_string(uint64_t{s.region_x} + s.region_width) + "," +
            std::to_string(uint64_t{s.region_y} + s.region_height);
  }
  if (s.tile >= 0) {
    opts += " tile=" + std::to_string(s.tile);
  }
  opts += threads_option(s.threads);
  return opts;
}

// Decodes the input into dec->image unless it holds one already.
zor_status decoder_image(zor_decoder *dec, LogScope *log) {
  if (dec->image) {
    return ZOR_STATUS_OK;
  }
  StreamPtr in;
  if (zor_status st = open_stream(dec, &in)) {
    return st;
  }
  if (!is_jpeg2000(dec->format) && (dec->settings.region_width || dec->settings.tile >= 0)) {
    return fail(ZOR_STATUS_UNSUPPORTED,
                "error: region and tile decoding apply to JPEG-2000 inputs only, not %s\n",
                dec->fmtname);
  }
  const std::string opts = decoder_options(dec->settings);
  log->clear_budget_hit();
  CNumericScope numeric;
  ImagePtr image(
      zor_image_decode(in.get(), dec->fmtid, is_jpeg2000(dec->format) ? opts.c_str() : nullptr));
  if (!image) {
    if (log->budget_hit()) {
      return fail(ZOR_STATUS_LIMIT_EXCEEDED, "error: the %s image is beyond the sample budget\n",
                  dec->fmtname);
    }
    if (zor_stream_error(in.get())) {
      return fail(ZOR_STATUS_IO_ERROR, "error: cannot read the input\n");
    }
    return fail(ZOR_STATUS_CORRUPT_DATA, "error: cannot decode the %s data\n", dec->fmtname);
  }
  if (zor_image_numcmpts(image.get()) < 1) {
    return fail(ZOR_STATUS_CORRUPT_DATA, "error: the %s image has no components\n", dec->fmtname);
  }
  if (zor_status st = check_budget(image_samples(image.get()), dec->settings.max_samples)) {
    return st;
  }
  dec->image = image.release();
  return ZOR_STATUS_OK;
}

// What the JPEG-2000 main header (and a JP2 file's header boxes) tell.
struct J2kHeader {
  int levels = 0;
  int layers = 0;
  uint32_t tilewidth = 0, tileheight = 0, tilesacross = 0, tilesdown = 0;
  // Set when the header alone describes the decoded image: its components
  // and colour space follow.
  bool complete = false;
  int clrspc = ZOR_CLRSPC_UNKNOWN;
  std::vector<zor_component_info> cmpts;
  uint32_t width = 0, height = 0;
};

struct BoxDestroyer {
  void operator()(jp2_box_t *box) const { jp2_box_destroy(box); }
};
using BoxPtr = std::unique_ptr<jp2_box_t, BoxDestroyer>;

struct MsDestroyer {
  void operator()(jpc_ms_t *ms) const { jpc_ms_destroy(ms); }
};
using MsPtr = std::unique_ptr<jpc_ms_t, MsDestroyer>;

struct CstateDestroyer {
  void operator()(jpc_cstate_t *cs) const { jpc_cstate_destroy(cs); }
};

// Reads the boxes before the code stream. The header describes the decoded
// image by itself only for an enumerated colour space without palette or
// channel definitions (the JP2 decoder changes the components otherwise).
// False when the boxes cannot be read.
bool read_jp2_boxes(zor_stream_t *in, int *clrspc, bool *plain) {
  BoxPtr box(jp2_box_get(in));
  if (!box || box->type != JP2_BOX_JP) {
    return false;
  }
  box.reset(jp2_box_get(in));
  if (!box || box->type != JP2_BOX_FTYP) {
    return false;
  }
  bool ihdr = false, colr = false, extra = false;
  int method = 0;
  for (box.reset(jp2_box_get(in)); box && box->type != JP2_BOX_JP2C; box.reset(jp2_box_get(in))) {
    switch (box->type) {
      case JP2_BOX_IHDR:
        ihdr = true;
        break;
      case JP2_BOX_COLR:
        if (!colr) {
          colr = true;
          method = box->data.colr.method;
          *clrspc = jp2_getcs(&box->data.colr);
        }
        break;
      case JP2_BOX_PCLR:
      case JP2_BOX_CMAP:
      case JP2_BOX_CDEF:
        extra = true;
        break;
      default:
        break;
    }
  }
  if (!box) {
    return false;
  }
  *plain = ihdr && colr && method == JP2_COLR_METHOD_ENUMCS && !extra;
  return true;
}

// Reads the main header of the code stream at the stream's position: SIZ for
// the geometry, the main COD for levels and layers. The component geometry
// follows the decoder's rule for a reduction. False when the header cannot
// be read or holds values that only the decoder can report on.
bool read_jpc_header(zor_stream_t *in, int reduce, J2kHeader *h) {
  std::unique_ptr<jpc_cstate_t, CstateDestroyer> cstate(jpc_cstate_create());
  if (!cstate) {
    return false;
  }
  MsPtr ms(jpc_getms(in, cstate.get()));
  if (!ms || ms->id != JPC_MS_SOC) {
    return false;
  }
  MsPtr siz(jpc_getms(in, cstate.get()));
  if (!siz || siz->id != JPC_MS_SIZ) {
    return false;
  }
  for (ms.reset(jpc_getms(in, cstate.get())); ms && ms->id != JPC_MS_SOT;
       ms.reset(jpc_getms(in, cstate.get()))) {
    if (ms->id == JPC_MS_COD && !h->layers) {
      h->levels = ms->parms.cod.compparms.numdlvls;
      h->layers = ms->parms.cod.numlyrs;
    }
  }
  if (!ms) {
    return false;
  }
  const jpc_siz_t &s = siz->parms.siz;
  const int64_t xend = s.width, yend = s.height, xoff = s.xoff, yoff = s.yoff;
  if (xoff >= xend || yoff >= yend || !s.tilewidth || !s.tileheight || s.tilexoff > xoff ||
      s.tileyoff > yoff || s.numcomps < 1 || s.numcomps > kMaxComponents) {
    return false;
  }
  h->tilewidth = s.tilewidth;
  h->tileheight = s.tileheight;
  h->tilesacross = static_cast<uint32_t>(ceildiv(xend - s.tilexoff, s.tilewidth));
  h->tilesdown = static_cast<uint32_t>(ceildiv(yend - s.tileyoff, s.tileheight));
  h->cmpts.clear();
  int64_t brx = 0, bry = 0;
  for (int i = 0; i < s.numcomps; ++i) {
    const jpc_siz_comp_t &c = s.comps[i];
    if (c.hsamp < 1 || c.hsamp > 255 || c.vsamp < 1 || c.vsamp > 255 || c.prec < 1 || c.prec > 31) {
      return false;
    }
    const int64_t hs = int64_t{c.hsamp} << reduce, vs = int64_t{c.vsamp} << reduce;
    const int64_t w = ceildiv(xend, hs) - ceildiv(xoff, hs);
    const int64_t hgt = ceildiv(yend, vs) - ceildiv(yoff, vs);
    if (w <= 0 || hgt <= 0 || w > INT32_MAX || hgt > INT32_MAX) {
      return false;
    }
    zor_component_info ci;
    ci.width = static_cast<uint32_t>(w);
    ci.height = static_cast<uint32_t>(hgt);
    ci.hstep = c.hsamp;
    ci.vstep = c.vsamp;
    ci.precision = c.prec;
    ci.is_signed = c.sgnd ? 1 : 0;
    h->cmpts.push_back(ci);
    // The image's extent as the image model computes it (components at the
    // origin of the grid).
    brx = std::max(brx, int64_t{c.hsamp} * (w - 1) + 1);
    bry = std::max(bry, int64_t{c.vsamp} * (hgt - 1) + 1);
  }
  if (brx > INT32_MAX || bry > INT32_MAX) {
    return false;
  }
  h->width = static_cast<uint32_t>(brx);
  h->height = static_cast<uint32_t>(bry);
  return true;
}

// Reads a JPEG-2000 input's headers; h->complete tells whether they
// describe the decoded image. Whatever goes wrong here is left for the
// decoder to find and report, so the readers' own messages are dropped.
void read_j2k_header(zor_decoder *dec, J2kHeader *h) {
  zor_logfn_t oldfn;
  void *olduser;
  zor_setlogfn([](void *, const char *) {}, nullptr, &oldfn, &olduser);
  struct Restore {
    zor_logfn_t fn;
    void *user;
    ~Restore() { zor_setlogfn(fn, user, nullptr, nullptr); }
  } restore{oldfn, olduser};
  StreamPtr in;
  if (open_stream(dec, &in)) {
    return;
  }
  bool plain = true;
  int clrspc = ZOR_CLRSPC_UNKNOWN;
  if (dec->format == ZOR_FORMAT_JP2 && !read_jp2_boxes(in.get(), &clrspc, &plain)) {
    return;
  }
  if (!read_jpc_header(in.get(), dec->settings.reduce, h)) {
    h->levels = h->layers = 0;
    return;
  }
  if (dec->format == ZOR_FORMAT_JPC) {
    // The code-stream decoder labels images by their component count.
    clrspc = h->cmpts.size() >= 3 ? ZOR_CLRSPC_SRGB : ZOR_CLRSPC_SGRAY;
  }
  h->clrspc = clrspc;
  // A window's geometry is the decoder's to work out (and to refuse).
  h->complete = plain && !dec->settings.region_width && dec->settings.tile < 0;
}

zor_status fill_info(zor_decoder *dec, const J2kHeader &h) {
  zor_info info;
  std::memset(&info, 0, sizeof info);
  info.size = sizeof info;
  info.format = dec->format;
  info.format_name = dec->fmtname;
  std::vector<zor_component_info> cmpts;
  if (h.complete) {
    cmpts = h.cmpts;
    info.width = h.width;
    info.height = h.height;
    info.colour_space = h.clrspc;
  } else {
    const zor_image_t *image = dec->image;
    for (int c = 0; c < zor_image_numcmpts(image); ++c) {
      zor_component_info ci;
      ci.width = static_cast<uint32_t>(zor_image_cmptwidth(image, c));
      ci.height = static_cast<uint32_t>(zor_image_cmptheight(image, c));
      ci.hstep = static_cast<uint32_t>(zor_image_cmpthstep(image, c));
      ci.vstep = static_cast<uint32_t>(zor_image_cmptvstep(image, c));
      ci.precision = zor_image_cmptprec(image, c);
      ci.is_signed = zor_image_cmptsgnd(image, c) ? 1 : 0;
      cmpts.push_back(ci);
    }
    info.width = static_cast<uint32_t>(zor_image_width(image));
    info.height = static_cast<uint32_t>(zor_image_height(image));
    info.colour_space = zor_image_clrspc(image);
  }
  info.num_components = static_cast<int>(cmpts.size());
  info.levels = h.levels;
  info.layers = h.layers;
  info.tile_width = h.tilewidth;
  info.tile_height = h.tileheight;
  info.tiles_across = h.tilesacross;
  info.tiles_down = h.tilesdown;
  auto *copy =
      static_cast<zor_component_info *>(zor_calloc(cmpts.size(), sizeof(zor_component_info)));
  if (!copy) {
    return fail(ZOR_STATUS_OUT_OF_MEMORY, "error: no memory for the image description\n");
  }
  std::copy(cmpts.begin(), cmpts.end(), copy);
  zor_free(dec->cmpts);
  dec->cmpts = copy;
  info.components = copy;
  dec->info = info;
  dec->have_info = true;
  return ZOR_STATUS_OK;
}

zor_status decoder_info(zor_decoder *dec, LogScope *log) {
  if (dec->have_info) {
    return ZOR_STATUS_OK;
  }
  J2kHeader h;
  if (is_jpeg2000(dec->format)) {
    read_j2k_header(dec, &h);
  }
  if (h.complete) {
    int64_t total = 0;
    for (const zor_component_info &c : h.cmpts) {
      total += int64_t{c.width} * c.height;
    }
    if (zor_status st = check_budget(total, dec->settings.max_samples)) {
      return st;
    }
  } else if (zor_status st = decoder_image(dec, log)) {
    return st;
  }
  return fill_info(dec, h);
}

// The bytes of one row of an interleaved layout, or of all planes.
zor_status layout_size(const zor_component_info *cmpts, int n, int layout, size_t *rowbytes,
                       size_t *total) {
  if (layout == ZOR_LAYOUT_PLANAR_32) {
    int64_t samples = 0;
    for (int c = 0; c < n; ++c) {
      samples += int64_t{cmpts[c].width} * cmpts[c].height;
    }
    if (!zor::checked_bytes(samples, 4, total)) {
      return fail(ZOR_STATUS_UNSUPPORTED, "error: image too large for one buffer\n");
    }
    *rowbytes = 0;
    return ZOR_STATUS_OK;
  }
  if (layout != ZOR_LAYOUT_INTERLEAVED_8 && layout != ZOR_LAYOUT_INTERLEAVED_16) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: unknown sample layout %d\n", layout);
  }
  const zor_component_info &c0 = cmpts[0];
  for (int c = 1; c < n; ++c) {
    if (cmpts[c].width != c0.width || cmpts[c].height != c0.height) {
      return fail(ZOR_STATUS_UNSUPPORTED,
                  "error: the components differ in size; an interleaved layout needs one size "
                  "(decode with ZOR_LAYOUT_PLANAR_32)\n");
    }
  }
  const int bytes = layout == ZOR_LAYOUT_INTERLEAVED_8 ? 1 : 2;
  int64_t row;
  if (!zor::checked_product({int64_t{c0.width}, n, bytes}, INT64_MAX, &row) ||
      !zor::checked_bytes(row, c0.height, total)) {
    return fail(ZOR_STATUS_UNSUPPORTED, "error: image too large for one buffer\n");
  }
  *rowbytes = static_cast<size_t>(row);
  return ZOR_STATUS_OK;
}

zor_status read_row(zor_image_t *image, int c, int32_t y, int32_t width, zor_matrix_t *row) {
  if (zor_image_readcmpt(image, c, 0, y, width, 1, row)) {
    return fail(ZOR_STATUS_IO_ERROR, "error: cannot read the decoded samples\n");
  }
  return ZOR_STATUS_OK;
}

template <class T>
zor_status put_interleaved(zor_image_t *image, unsigned char *buf, size_t stride, int outbits) {
  const int n = zor_image_numcmpts(image);
  const int32_t w = zor_image_cmptwidth(image, 0), h = zor_image_cmptheight(image, 0);
  std::vector<Scaler> scalers;
  scalers.reserve(static_cast<size_t>(n));
  for (int c = 0; c < n; ++c) {
    scalers.emplace_back(zor_image_cmptprec(image, c), zor_image_cmptsgnd(image, c) != 0, outbits);
  }
  MatrixPtr row(zor_matrix_create(1, w));
  if (!row) {
    return fail(ZOR_STATUS_OUT_OF_MEMORY, "error: no memory for a row of samples\n");
  }
  for (int32_t y = 0; y < h; ++y) {
    T *out = reinterpret_cast<T *>(buf + static_cast<size_t>(y) * stride);
    for (int c = 0; c < n; ++c) {
      if (zor_status st = read_row(image, c, y, w, row.get())) {
        return st;
      }
      const zor_seqent_t *in = zor_matrix_getref(row.get(), 0, 0);
      const Scaler &scale = scalers[static_cast<size_t>(c)];
      T *o = out + c;
      for (int32_t x = 0; x < w; ++x, o += n) {
        *o = static_cast<T>(scale(in[x]));
      }
    }
  }
  return ZOR_STATUS_OK;
}

zor_status put_planar(zor_image_t *image, int32_t *buf) {
  for (int c = 0; c < zor_image_numcmpts(image); ++c) {
    const int32_t w = zor_image_cmptwidth(image, c), h = zor_image_cmptheight(image, c);
    MatrixPtr row(zor_matrix_create(1, w));
    if (!row) {
      return fail(ZOR_STATUS_OUT_OF_MEMORY, "error: no memory for a row of samples\n");
    }
    for (int32_t y = 0; y < h; ++y, buf += w) {
      if (zor_status st = read_row(image, c, y, w, row.get())) {
        return st;
      }
      std::memcpy(buf, zor_matrix_getref(row.get(), 0, 0),
                  sizeof(int32_t) * static_cast<size_t>(w));
    }
  }
  return ZOR_STATUS_OK;
}

/******************************************************************************\
* Encoding.
\******************************************************************************/

// Component types that the encoders look for, from the colour space and the
// component count: colour channels first, then one opacity component.
void set_types(zor_image_t *image) {
  const int n = zor_image_numcmpts(image);
  const int fam = zor_clrspc_fam(zor_image_clrspc(image));
  const int colours = fam == ZOR_CLRSPC_FAM_GRAY                                 ? 1
                      : fam == ZOR_CLRSPC_FAM_RGB || fam == ZOR_CLRSPC_FAM_YCBCR ? 3
                                                                                 : 0;
  for (int c = 0; c < n; ++c) {
    int type = ZOR_IMAGE_CT_UNKNOWN;
    if (c < colours) {
      type = ZOR_IMAGE_CT_COLOR(c);
    } else if (colours && c == colours && n == colours + 1) {
      type = ZOR_IMAGE_CT_OPACITY;
    }
    zor_image_setcmpttype(image, c, type);
  }
}

bool known_clrspc(int clrspc) {
  switch (clrspc) {
    case ZOR_CLRSPC_UNKNOWN:
    case ZOR_CLRSPC_CIEXYZ:
    case ZOR_CLRSPC_CIELAB:
    case ZOR_CLRSPC_SGRAY:
    case ZOR_CLRSPC_GENGRAY:
    case ZOR_CLRSPC_SRGB:
    case ZOR_CLRSPC_GENRGB:
    case ZOR_CLRSPC_SYCBCR:
    case ZOR_CLRSPC_GENYCBCR:
      return true;
    default:
      return false;
  }
}

// Builds the library's image from a caller's buffer, checking every field
// and every sample against the declared precision.
zor_status make_image(const zor_pixels *arg, ImagePtr *out) {
  if (!arg) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no pixels given\n");
  }
  zor_pixels px;
  zor_pixels_init(&px);
  if (zor_status st = copy_record(arg, kPixelsV1, "pixels", &px)) {
    return st;
  }
  int maxprec, bytes;
  const int layout = enum_int(px.layout);
  switch (layout) {
    case ZOR_LAYOUT_INTERLEAVED_8:
      maxprec = 8;
      bytes = 1;
      break;
    case ZOR_LAYOUT_INTERLEAVED_16:
      maxprec = 16;
      bytes = 2;
      break;
    case ZOR_LAYOUT_PLANAR_32:
      maxprec = 31;
      bytes = 4;
      break;
    default:
      return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: unknown sample layout %d\n", layout);
  }
  const bool planar = layout == ZOR_LAYOUT_PLANAR_32;
  if (!px.data) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no sample data given\n");
  }
  if (px.width < 1 || px.height < 1 || px.width > INT32_MAX || px.height > INT32_MAX) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: invalid image size %u x %u\n", px.width,
                px.height);
  }
  if (px.num_components < 1 || px.num_components > kMaxComponents) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT,
                "error: invalid component count %d (1 to %d can be encoded)\n", px.num_components,
                kMaxComponents);
  }
  const int prec = px.precision ? px.precision : std::min(maxprec, 16);
  if (prec < 1 || prec > maxprec) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT,
                "error: invalid precision %d for the layout (1 to %d bits)\n", px.precision,
                maxprec);
  }
  if (px.is_signed && !planar) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT,
                "error: signed samples need the layout ZOR_LAYOUT_PLANAR_32\n");
  }
  int64_t rowbytes;
  if (!zor::checked_product({int64_t{px.width}, planar ? 1 : px.num_components, bytes}, INT64_MAX,
                            &rowbytes)) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: image too large\n");
  }
  size_t stride = px.stride;
  if (planar && stride) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: the planar layout takes no stride\n");
  }
  if (!stride) {
    stride = static_cast<size_t>(rowbytes);
  } else if (stride < static_cast<size_t>(rowbytes)) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT,
                "error: stride of %zu bytes is shorter than a row (%lld bytes)\n", stride,
                static_cast<long long>(rowbytes));
  }
  if (reinterpret_cast<uintptr_t>(px.data) % static_cast<unsigned>(bytes) ||
      stride % static_cast<unsigned>(bytes)) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT,
                "error: data and stride must be aligned to the %d-byte samples\n", bytes);
  }
  int clrspc = px.colour_space;
  if (!clrspc) {
    clrspc = px.num_components <= 2   ? ZOR_CLRSPC_SGRAY
             : px.num_components <= 4 ? ZOR_CLRSPC_SRGB
                                      : ZOR_CLRSPC_UNKNOWN;
  } else if (!known_clrspc(clrspc)) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: unknown colour space code 0x%x\n", clrspc);
  }

  const int n = px.num_components;
  const int32_t w = static_cast<int32_t>(px.width), h = static_cast<int32_t>(px.height);
  std::vector<zor_image_cmptparm_t> parms(static_cast<size_t>(n));
  for (zor_image_cmptparm_t &p : parms) {
    p = {0, 0, 1, 1, w, h, prec, px.is_signed ? 1 : 0};
  }
  ImagePtr image(zor_image_create(n, parms.data(), clrspc));
  if (!image) {
    return fail(ZOR_STATUS_OUT_OF_MEMORY, "error: no memory for a %d x %d image\n", w, h);
  }
  set_types(image.get());
  MatrixPtr row(zor_matrix_create(1, w));
  if (!row) {
    return fail(ZOR_STATUS_OUT_OF_MEMORY, "error: no memory for a row of samples\n");
  }
  const int64_t lo = px.is_signed ? -(int64_t{1} << (prec - 1)) : 0;
  const int64_t hi = px.is_signed ? (int64_t{1} << (prec - 1)) - 1 : (int64_t{1} << prec) - 1;
  const auto *base = static_cast<const unsigned char *>(px.data);
  for (int c = 0; c < n; ++c) {
    for (int32_t y = 0; y < h; ++y) {
      zor_seqent_t *r = zor_matrix_getref(row.get(), 0, 0);
      const unsigned char *line =
          planar
              ? base + (static_cast<size_t>(c) * static_cast<size_t>(h) + static_cast<size_t>(y)) *
                           static_cast<size_t>(rowbytes)
              : base + static_cast<size_t>(y) * stride;
      for (int32_t x = 0; x < w; ++x) {
        int64_t v;
        if (planar) {
          v = reinterpret_cast<const int32_t *>(line)[x];
        } else if (bytes == 1) {
          v = line[static_cast<size_t>(x) * static_cast<size_t>(n) + static_cast<size_t>(c)];
        } else {
          v = reinterpret_cast<const uint16_t *>(
              line)[static_cast<size_t>(x) * static_cast<size_t>(n) + static_cast<size_t>(c)];
        }
        if (v < lo || v > hi) {
          return fail(ZOR_STATUS_INVALID_ARGUMENT,
                      "error: sample %lld of component %d at (%d, %d) is outside the %d-bit "
                      "range\n",
                      static_cast<long long>(v), c, x, y, prec);
        }
        r[x] = static_cast<zor_seqent_t>(v);
      }
      if (zor_image_writecmpt(image.get(), c, 0, y, w, 1, row.get())) {
        return fail(ZOR_STATUS_IO_ERROR, "error: cannot store the image's samples\n");
      }
    }
  }
  *out = std::move(image);
  return ZOR_STATUS_OK;
}

bool j2k_fields_changed(const zor_encode_params &p) {
  zor_encode_params d;
  zor_encode_params_init(&d);
  return enum_int(p.mode) != enum_int(d.mode) || p.rate != d.rate || p.ratio != d.ratio ||
         p.levels != d.levels || p.cblk_width != d.cblk_width || p.cblk_height != d.cblk_height ||
         p.precinct_width != d.precinct_width || p.precinct_height != d.precinct_height ||
         p.tile_width != d.tile_width || p.tile_height != d.tile_height ||
         enum_int(p.progression) != enum_int(d.progression) || p.layers != d.layers ||
         p.layer_rates != d.layer_rates || p.markers != d.markers;
}

zor_status j2k_options(const zor_encode_params &p, std::string *opts) {
  const int mode = enum_int(p.mode), prg = enum_int(p.progression);
  if (mode != ZOR_MODE_REVERSIBLE && mode != ZOR_MODE_IRREVERSIBLE) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: unknown coding mode %d\n", mode);
  }
  if (!(p.rate >= 0.0 && p.rate <= 1.0)) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: invalid rate %g (above 0, at most 1)\n",
                p.rate);
  }
  if (!(p.ratio == 0.0 || (p.ratio >= 1.0 && std::isfinite(p.ratio)))) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: invalid ratio %g (at least 1)\n", p.ratio);
  }
  if (p.rate > 0.0 && p.ratio > 0.0) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: give a rate or a ratio, not both\n");
  }
  const double rate = p.rate > 0.0 ? p.rate : p.ratio > 0.0 ? 1.0 / p.ratio : 0.0;
  if (mode == ZOR_MODE_IRREVERSIBLE && rate == 0.0) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT,
                "error: irreversible coding needs a rate or a ratio\n");
  }
  if (p.levels < -1 || p.levels > kMaxLevels) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT,
                "error: invalid number of decomposition levels %d (0 to %d)\n", p.levels,
                kMaxLevels);
  }
  const uint32_t cw = p.cblk_width ? p.cblk_width : 64, ch = p.cblk_height ? p.cblk_height : 64;
  if (!is_pow2(cw) || !is_pow2(ch) || cw < 4 || ch < 4 || cw > 1024 || ch > 1024 ||
      cw * ch > 4096) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT,
                "error: invalid code-block size %u x %u (powers of two from 4 to 1024, at most "
                "4096 samples)\n",
                cw, ch);
  }
  for (uint32_t v : {p.precinct_width, p.precinct_height}) {
    if (v && (!is_pow2(v) || v < 2 || v > 32768)) {
      return fail(ZOR_STATUS_INVALID_ARGUMENT,
                  "error: invalid precinct size %u (powers of two from 2 to 32768)\n", v);
    }
  }
  if (p.tile_width > INT32_MAX || p.tile_height > INT32_MAX) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: invalid tile size %u x %u\n", p.tile_width,
                p.tile_height);
  }
  static const char *const kProgressions[] = {"lrcp", "rlcp", "rpcl", "pcrl", "cprl"};
  if (prg < ZOR_PROGRESSION_LRCP || prg > ZOR_PROGRESSION_CPRL) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: unknown progression order %d\n", prg);
  }
  if (p.layers < 1 || p.layers > kMaxLayers) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: invalid number of layers %d (1 to %d)\n",
                p.layers, kMaxLayers);
  }
  if (p.layers > 1 && !p.layer_rates) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT,
                "error: %d layers need the rates of the first %d (layer_rates)\n", p.layers,
                p.layers - 1);
  }
  if (p.markers & ~unsigned{ZOR_MARKER_SOP | ZOR_MARKER_EPH}) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: unknown marker flags 0x%x\n", p.markers);
  }

  std::string o;
  if (mode == ZOR_MODE_IRREVERSIBLE) {
    o += " mode=real";
  }
  if (rate > 0.0) {
    o += " rate=" + rate_text(rate);
  }
  if (p.levels >= 0) {
    o += " numrlvls=" + std::to_string(p.levels + 1);
  }
  o += " cblkwidth=" + std::to_string(cw) + " cblkheight=" + std::to_string(ch);
  if (p.precinct_width) {
    o += " prcwidth=" + std::to_string(p.precinct_width);
  }
  if (p.precinct_height) {
    o += " prcheight=" + std::to_string(p.precinct_height);
  }
  if (p.tile_width) {
    o += " tilewidth=" + std::to_string(p.tile_width);
  }
  if (p.tile_height) {
    o += " tileheight=" + std::to_string(p.tile_height);
  }
  o += std::string(" prg=") + kProgressions[prg];
  if (p.layers > 1) {
    o += " ilyrrates=";
    for (int i = 0; i < p.layers - 1; ++i) {
      const double r = p.layer_rates[i];
      const double prev = i ? p.layer_rates[i - 1] : 0.0;
      // Rates of twelve decimals: they must differ in that form as well.
      if (!(r > prev && r <= 1.0) || rate_text(r) == rate_text(prev) ||
          (rate > 0.0 && !(r < rate))) {
        return fail(ZOR_STATUS_INVALID_ARGUMENT,
                    "error: invalid rate %g of layer %d (the layer rates must increase, above 0 "
                    "and below the total rate)\n",
                    r, i);
      }
      o += (i ? "," : "") + rate_text(r);
    }
  }
  if (p.markers & ZOR_MARKER_SOP) {
    o += " sop";
  }
  if (p.markers & ZOR_MARKER_EPH) {
    o += " eph";
  }
  *opts = o.substr(1);
  return ZOR_STATUS_OK;
}

// Checks the parameters and makes the option text of the output's codec.
zor_status encoder_options(const zor_encode_params *arg, int *fmtid, std::string *opts,
                           const char **fmtname) {
  if (!arg) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no encoding parameters given\n");
  }
  zor_encode_params p;
  zor_encode_params_init(&p);
  if (zor_status st = copy_record(arg, kParamsV1, "encoding parameters", &p)) {
    return st;
  }
  const int format = enum_int(p.format);
  if (format == ZOR_FORMAT_AUTO || !format_entry(format)) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: invalid output format %d\n", format);
  }
  *fmtname = zor_format_name(p.format);
  zor_init();
  if ((*fmtid = registry_id(p.format)) < 0) {
    return fail(ZOR_STATUS_UNSUPPORTED, "error: this build has no %s codec\n", *fmtname);
  }
  opts->clear();
  if (is_jpeg2000(p.format)) {
    if (zor_status st = j2k_options(p, opts)) {
      return st;
    }
  } else if (j2k_fields_changed(p)) {
    zor_eprintf("warning: the JPEG-2000 parameters do not apply to %s output; ignored\n", *fmtname);
  }
  if (p.format == ZOR_FORMAT_JPG) {
    if (p.quality < -1 || p.quality > 100) {
      return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: invalid JPEG quality %d (0 to 100)\n",
                  p.quality);
    }
    if (p.quality >= 0) {
      *opts = "quality=" + std::to_string(p.quality);
    }
  } else if (p.quality != -1) {
    zor_eprintf("warning: the quality does not apply to %s output; ignored\n", *fmtname);
  }
  return ZOR_STATUS_OK;
}

// Encodes into the stream; the caller closes it.
zor_status encode_to(const zor_pixels *pixels, const zor_encode_params *params, int threads,
                     zor_stream_t *out) {
  int fmtid = -1;
  std::string opts;
  const char *fmtname = "";
  if (zor_status st = encoder_options(params, &fmtid, &opts, &fmtname)) {
    return st;
  }
  if (is_jpeg2000(params->format)) {
    opts += threads_option(threads);
  }
  ImagePtr image;
  if (zor_status st = make_image(pixels, &image)) {
    return st;
  }
  CNumericScope numeric;
  const int r = zor_image_encode(image.get(), out, fmtid, opts.c_str());
  if (zor_stream_error(out)) {
    return fail(ZOR_STATUS_IO_ERROR, "error: cannot write the %s output\n", fmtname);
  }
  if (r) {
    return fail(ZOR_STATUS_ENCODE_FAILED, "error: cannot encode the image as %s\n", fmtname);
  }
  if (zor_stream_flush(out)) {
    return fail(ZOR_STATUS_IO_ERROR, "error: cannot write the %s output\n", fmtname);
  }
  return ZOR_STATUS_OK;
}

// Encodes into memory: the whole output in one zor_malloc block.
zor_status encode_to_memory(const zor_pixels *pixels, const zor_encode_params *params, int threads,
                            unsigned char **data, size_t *size) {
  StreamPtr out(zor_stream_memopen(nullptr, 0));
  if (!out) {
    return fail(ZOR_STATUS_OUT_OF_MEMORY, "error: no memory for the output stream\n");
  }
  if (zor_status st = encode_to(pixels, params, threads, out.get())) {
    return st;
  }
  const int64_t len = zor_stream_length(out.get());
  if (len < 0 || zor_stream_rewind(out.get()) < 0) {
    return fail(ZOR_STATUS_IO_ERROR, "error: cannot read the encoded output back\n");
  }
  auto *buf = static_cast<unsigned char *>(zor_malloc(static_cast<size_t>(len)));
  if (!buf) {
    return fail(ZOR_STATUS_OUT_OF_MEMORY, "error: no memory for %lld bytes of output\n",
                static_cast<long long>(len));
  }
  if (zor_stream_read(out.get(), buf, static_cast<int32_t>(len)) != len) {
    zor_free(buf);
    return fail(ZOR_STATUS_IO_ERROR, "error: cannot read the encoded output back\n");
  }
  *data = buf;
  *size = static_cast<size_t>(len);
  return ZOR_STATUS_OK;
}

}  // namespace

/******************************************************************************\
* The interface.
\******************************************************************************/

namespace {

// A new decoder or encoder with its own copy of the settings (the defaults
// when none are given), checked for its side.
template <typename Handle>
zor_status create_handle(const zor_settings *settings, Handle **handle, bool decoding) {
  void *user;
  zor_log_fn fn = settings_log(settings, &user);
  LogScope log(fn, user);
  if (!handle) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, decoding ? "error: no place for the decoder given\n"
                                                      : "error: no place for the encoder given\n");
  }
  *handle = nullptr;
  zor_settings s;
  zor_settings_init(&s);
  if (settings) {
    if (zor_status st = copy_record(settings, kSettingsV1, "settings", &s)) {
      return st;
    }
  }
  if (zor_status st = check_settings(s, decoding)) {
    return st;
  }
  auto *h = static_cast<Handle *>(zor_malloc(sizeof(Handle)));
  if (!h) {
    return fail(ZOR_STATUS_OUT_OF_MEMORY, decoding ? "error: no memory for a decoder\n"
                                                   : "error: no memory for an encoder\n");
  }
  new (h) Handle();
  h->settings = s;
  *handle = h;
  return ZOR_STATUS_OK;
}

}  // namespace

extern "C" {

const char *zor_status_str(zor_status status) {
  switch (enum_int(status)) {
    case ZOR_STATUS_OK:
      return "success";
    case ZOR_STATUS_INVALID_ARGUMENT:
      return "invalid argument";
    case ZOR_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case ZOR_STATUS_IO_ERROR:
      return "input/output error";
    case ZOR_STATUS_UNKNOWN_FORMAT:
      return "unknown image format";
    case ZOR_STATUS_UNSUPPORTED:
      return "not supported";
    case ZOR_STATUS_CORRUPT_DATA:
      return "corrupt or truncated data";
    case ZOR_STATUS_LIMIT_EXCEEDED:
      return "beyond the sample budget";
    case ZOR_STATUS_BUFFER_TOO_SMALL:
      return "buffer too small";
    case ZOR_STATUS_ENCODE_FAILED:
      return "encoding failed";
    case ZOR_STATUS_NO_INPUT:
      return "no input";
  }
  return "unknown status";
}

const char *zor_format_name(zor_format format) {
  const FormatName *f = format_entry(enum_int(format));
  return f ? f->name : nullptr;
}

int zor_format_available(zor_format format) {
  if (!format_entry(enum_int(format))) {
    return 0;
  }
  zor_init();
  return registry_id(format) >= 0 ? 1 : 0;
}

void zor_settings_init(zor_settings *settings) {
  if (!settings) {
    return;
  }
  std::memset(settings, 0, sizeof *settings);
  settings->size = sizeof *settings;
  settings->max_samples = kDefaultMaxSamples;
  settings->tile = -1;
}

void zor_pixels_init(zor_pixels *pixels) {
  if (!pixels) {
    return;
  }
  std::memset(pixels, 0, sizeof *pixels);
  pixels->size = sizeof *pixels;
  pixels->layout = ZOR_LAYOUT_INTERLEAVED_8;
}

void zor_encode_params_init(zor_encode_params *params) {
  if (!params) {
    return;
  }
  std::memset(params, 0, sizeof *params);
  params->size = sizeof *params;
  params->format = ZOR_FORMAT_AUTO;
  params->mode = ZOR_MODE_REVERSIBLE;
  params->levels = -1;
  params->progression = ZOR_PROGRESSION_LRCP;
  params->layers = 1;
  params->quality = -1;
}

zor_status zor_decoder_create(const zor_settings *settings, zor_decoder **decoder) {
  return create_handle(settings, decoder, true);
}

void zor_decoder_destroy(zor_decoder *decoder) {
  if (!decoder) {
    return;
  }
  decoder_reset(decoder);
  decoder->~zor_decoder();
  zor_free(decoder);
}

zor_status zor_decoder_open_file(zor_decoder *dec, const char *path, zor_format format) {
  if (!dec) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no decoder given\n");
  }
  LogScope log(dec->settings.log, dec->settings.log_user);
  if (zor_status st = decoder_begin(dec, enum_int(format))) {
    return st;
  }
  if (!path) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no path given\n");
  }
  if (!(dec->path = zor_strdup(path))) {
    return fail(ZOR_STATUS_OUT_OF_MEMORY, "error: no memory for the path\n");
  }
  zor_status st = decoder_settle(dec, format);
  if (st) {
    decoder_reset(dec);
  }
  return st;
}

zor_status zor_decoder_open_memory(zor_decoder *dec, const void *data, size_t size,
                                   zor_format format) {
  if (!dec) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no decoder given\n");
  }
  LogScope log(dec->settings.log, dec->settings.log_user);
  if (zor_status st = decoder_begin(dec, enum_int(format))) {
    return st;
  }
  if (!data && size) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no data given\n");
  }
  if (size > kMaxInput) {
    return fail(ZOR_STATUS_UNSUPPORTED, "error: input of %zu bytes is too large (at most %zu)\n",
                size, kMaxInput);
  }
  dec->data = static_cast<const unsigned char *>(data);
  dec->size = size;
  zor_status st = decoder_settle(dec, format);
  if (st) {
    decoder_reset(dec);
  }
  return st;
}

zor_status zor_decoder_open_callback(zor_decoder *dec, zor_read_fn read, void *user,
                                     zor_format format) {
  if (!dec) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no decoder given\n");
  }
  LogScope log(dec->settings.log, dec->settings.log_user);
  if (zor_status st = decoder_begin(dec, enum_int(format))) {
    return st;
  }
  if (!read) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no read callback given\n");
  }
  size_t len = 0, cap = 0;
  for (;;) {
    if (len == cap) {
      if (cap == kMaxInput) {
        decoder_reset(dec);
        return fail(ZOR_STATUS_UNSUPPORTED, "error: input too large (more than %zu bytes)\n",
                    kMaxInput);
      }
      const size_t grown = std::min(kMaxInput, std::max<size_t>(65536, cap * 2));
      auto *buf = static_cast<unsigned char *>(zor_realloc(dec->owned, grown));
      if (!buf) {
        decoder_reset(dec);
        return fail(ZOR_STATUS_OUT_OF_MEMORY, "error: no memory for the input\n");
      }
      dec->owned = buf;
      cap = grown;
    }
    const ptrdiff_t got = read(user, dec->owned + len, cap - len);
    if (got == 0) {
      break;
    }
    if (got < 0 || static_cast<size_t>(got) > cap - len) {
      decoder_reset(dec);
      return fail(ZOR_STATUS_IO_ERROR, "error: the read callback failed\n");
    }
    len += static_cast<size_t>(got);
  }
  dec->data = dec->owned;
  dec->size = len;
  zor_status st = decoder_settle(dec, format);
  if (st) {
    decoder_reset(dec);
  }
  return st;
}

zor_status zor_decoder_read_header(zor_decoder *dec, zor_info *info) {
  if (!dec) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no decoder given\n");
  }
  LogScope log(dec->settings.log, dec->settings.log_user);
  if (!info) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no place for the image description\n");
  }
  if (info->size < kInfoV1) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT,
                "error: image description record of %zu bytes (at least %zu expected)\n",
                info->size, kInfoV1);
  }
  if (!dec->open) {
    return fail(ZOR_STATUS_NO_INPUT, "error: the decoder has no input\n");
  }
  zor_init();
  if (zor_status st = decoder_info(dec, &log)) {
    return st;
  }
  const size_t size = info->size;
  std::memcpy(info, &dec->info, std::min(size, sizeof(zor_info)));
  info->size = size;
  return ZOR_STATUS_OK;
}

zor_status zor_decoder_buffer_size(zor_decoder *dec, zor_layout layout, size_t *size) {
  if (!dec) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no decoder given\n");
  }
  LogScope log(dec->settings.log, dec->settings.log_user);
  if (!size) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no place for the size\n");
  }
  *size = 0;
  if (!dec->open) {
    return fail(ZOR_STATUS_NO_INPUT, "error: the decoder has no input\n");
  }
  zor_init();
  if (zor_status st = decoder_info(dec, &log)) {
    return st;
  }
  size_t rowbytes;
  return layout_size(dec->info.components, dec->info.num_components, enum_int(layout), &rowbytes,
                     size);
}

zor_status zor_decoder_decode(zor_decoder *dec, zor_layout layout_arg, void *buffer, size_t size,
                              size_t stride) {
  const int layout = enum_int(layout_arg);
  if (!dec) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no decoder given\n");
  }
  LogScope log(dec->settings.log, dec->settings.log_user);
  if (!buffer) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no buffer given\n");
  }
  if (!dec->open) {
    return fail(ZOR_STATUS_NO_INPUT, "error: the decoder has no input\n");
  }
  zor_init();
  if (zor_status st = decoder_image(dec, &log)) {
    return st;
  }
  // The buffer is checked against the image as decoded.
  const zor_image_t *image = dec->image;
  const int n = zor_image_numcmpts(image);
  std::vector<zor_component_info> cmpts(static_cast<size_t>(n));
  for (int c = 0; c < n; ++c) {
    cmpts[static_cast<size_t>(c)].width = static_cast<uint32_t>(zor_image_cmptwidth(image, c));
    cmpts[static_cast<size_t>(c)].height = static_cast<uint32_t>(zor_image_cmptheight(image, c));
  }
  size_t rowbytes, total;
  if (zor_status st = layout_size(cmpts.data(), n, layout, &rowbytes, &total)) {
    return st;
  }
  const int bytes = layout == ZOR_LAYOUT_INTERLEAVED_8    ? 1
                    : layout == ZOR_LAYOUT_INTERLEAVED_16 ? 2
                                                          : 4;
  if (layout == ZOR_LAYOUT_PLANAR_32) {
    if (stride) {
      return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: the planar layout takes no stride\n");
    }
  } else if (!stride) {
    stride = rowbytes;
  } else if (stride < rowbytes) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT,
                "error: stride of %zu bytes is shorter than a row (%zu bytes)\n", stride, rowbytes);
  } else {
    const size_t rows = cmpts[0].height;
    // The last row needs only its own bytes.
    if (!zor::checked_bytes(static_cast<int64_t>(rows - 1), static_cast<int64_t>(stride), &total) ||
        total > SIZE_MAX - rowbytes) {
      return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: stride of %zu bytes is too large\n", stride);
    }
    total += rowbytes;
  }
  if (reinterpret_cast<uintptr_t>(buffer) % static_cast<unsigned>(bytes) ||
      stride % static_cast<unsigned>(bytes)) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT,
                "error: buffer and stride must be aligned to the %d-byte samples\n", bytes);
  }
  if (size < total) {
    return fail(ZOR_STATUS_BUFFER_TOO_SMALL,
                "error: the buffer holds %zu bytes; the image needs %zu\n", size, total);
  }
  zor_status st;
  auto *out = static_cast<unsigned char *>(buffer);
  switch (layout) {
    case ZOR_LAYOUT_INTERLEAVED_8:
      st = put_interleaved<uint8_t>(dec->image, out, stride, 8);
      break;
    case ZOR_LAYOUT_INTERLEAVED_16:
      st = put_interleaved<uint16_t>(dec->image, out, stride, 16);
      break;
    default:
      st = put_planar(dec->image, static_cast<int32_t *>(buffer));
      break;
  }
  if (st == ZOR_STATUS_OK) {
    // The image is placed; the next decode starts afresh from the input.
    zor_image_destroy(dec->image);
    dec->image = nullptr;
  }
  return st;
}

zor_status zor_encoder_create(const zor_settings *settings, zor_encoder **encoder) {
  return create_handle(settings, encoder, false);
}

void zor_encoder_destroy(zor_encoder *encoder) {
  if (!encoder) {
    return;
  }
  encoder->~zor_encoder();
  zor_free(encoder);
}

zor_status zor_encoder_encode_file(zor_encoder *enc, const zor_pixels *pixels,
                                   const zor_encode_params *params, const char *path) {
  if (!enc) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no encoder given\n");
  }
  LogScope log(enc->settings.log, enc->settings.log_user);
  if (!path) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no path given\n");
  }
  // The output is made in memory first, so that a refused or failed encoding
  // leaves an existing file alone.
  unsigned char *data = nullptr;
  size_t size = 0;
  if (zor_status st = encode_to_memory(pixels, params, enc->settings.threads, &data, &size)) {
    return st;
  }
  FILE *fp = fopen(path, "wb");
  if (!fp) {
    zor_free(data);
    return fail(ZOR_STATUS_IO_ERROR, "error: cannot create %s\n", path);
  }
  const bool written = fwrite(data, 1, size, fp) == size;
  zor_free(data);
  if (fclose(fp) != 0 || !written) {
    unlink(path);
    return fail(ZOR_STATUS_IO_ERROR, "error: cannot write %s\n", path);
  }
  return ZOR_STATUS_OK;
}

zor_status zor_encoder_encode_memory(zor_encoder *enc, const zor_pixels *pixels,
                                     const zor_encode_params *params, void **data, size_t *size) {
  if (!enc) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no encoder given\n");
  }
  LogScope log(enc->settings.log, enc->settings.log_user);
  if (!data || !size) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no place for the output given\n");
  }
  *data = nullptr;
  *size = 0;
  unsigned char *buf = nullptr;
  if (zor_status st = encode_to_memory(pixels, params, enc->settings.threads, &buf, size)) {
    return st;
  }
  *data = buf;
  return ZOR_STATUS_OK;
}

zor_status zor_encoder_encode_callback(zor_encoder *enc, const zor_pixels *pixels,
                                       const zor_encode_params *params, zor_write_fn write,
                                       void *user) {
  if (!enc) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no encoder given\n");
  }
  LogScope log(enc->settings.log, enc->settings.log_user);
  if (!write) {
    return fail(ZOR_STATUS_INVALID_ARGUMENT, "error: no write callback given\n");
  }
  unsigned char *buf = nullptr;
  size_t size = 0;
  if (zor_status st = encode_to_memory(pixels, params, enc->settings.threads, &buf, &size)) {
    return st;
  }
  const int r = write(user, buf, size);
  zor_free(buf);
  if (r) {
    return fail(ZOR_STATUS_IO_ERROR, "error: the write callback failed\n");
  }
  return ZOR_STATUS_OK;
}

}  // extern "C"
