// The application interface (zorvik/zorvik.h): round trips through every
// format, header descriptions against the decoders' own images, sample
// conversion, typed encoder parameters reaching the code stream, every
// failure's status and message, and handles used on two threads at once.
#include <fcntl.h>
#include <langinfo.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zortest.h"
#include "zortest_image.h"
#include "zorvik/zor_cm.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_init.h"
#include "zorvik/zor_stream.h"
#include "zorvik/zorvik.h"

// LeakSanitizer's switches, present in sanitizer builds only.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace {

using zortest::ImagePtr;

/******************************************************************************\
* Helpers.
\******************************************************************************/

// Collects what the library logs through a handle.
struct Log {
  std::vector<std::string> messages;
  std::string all() const {
    std::string s;
    for (const std::string &m : messages) s += m;
    return s;
  }
  static void take(void *user, const char *message) {
    static_cast<Log *>(user)->messages.push_back(message);
  }
};

zor_settings settings_for(Log *log) {
  zor_settings s;
  zor_settings_init(&s);
  s.log = Log::take;
  s.log_user = log;
  return s;
}

// Everything written to file descriptor 2 while it lives.
class Fd2Capture {
 public:
  Fd2Capture() {
    fflush(stderr);
    saved_ = dup(2);
    FILE *tmp = tmpfile();
    fd_ = dup(fileno(tmp));
    fclose(tmp);
    dup2(fd_, 2);
  }
  ~Fd2Capture() { stop(); }
  std::string stop() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
      lseek(fd_, 0, SEEK_SET);
      char buf[4096];
      ssize_t n;
      while ((n = read(fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
      close(fd_);
    }
    return text_;
  }

 private:
  int saved_ = -1;
  int fd_ = -1;
  std::string text_;
};

struct DecoderDeleter {
  void operator()(zor_decoder *d) const { zor_decoder_destroy(d); }
};
struct EncoderDeleter {
  void operator()(zor_encoder *e) const { zor_encoder_destroy(e); }
};
using DecoderPtr = std::unique_ptr<zor_decoder, DecoderDeleter>;
using EncoderPtr = std::unique_ptr<zor_encoder, EncoderDeleter>;

DecoderPtr make_decoder(const zor_settings *s) {
  zor_decoder *d = nullptr;
  EXPECT_EQ(zor_decoder_create(s, &d), ZOR_STATUS_OK);
  return DecoderPtr(d);
}

EncoderPtr make_encoder(const zor_settings *s) {
  zor_encoder *e = nullptr;
  EXPECT_EQ(zor_encoder_create(s, &e), ZOR_STATUS_OK);
  return EncoderPtr(e);
}

// A caller's image: samples as 32-bit values per component (planar), with
// the buffers of the three layouts made from them.
struct Picture {
  uint32_t width = 0, height = 0;
  int ncomp = 0, prec = 8;
  bool sgnd = false;
  std::vector<int32_t> planes;  // component-major

  int32_t at(int c, uint32_t x, uint32_t y) const {
    return planes[(size_t(c) * height + y) * width + x];
  }

  std::vector<uint8_t> interleaved8() const {
    std::vector<uint8_t> v(size_t(width) * height * ncomp);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x)
        for (int c = 0; c < ncomp; ++c)
          v[(size_t(y) * width + x) * ncomp + c] = static_cast<uint8_t>(at(c, x, y));
    return v;
  }
  std::vector<uint16_t> interleaved16() const {
    std::vector<uint16_t> v(size_t(width) * height * ncomp);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x)
        for (int c = 0; c < ncomp; ++c)
          v[(size_t(y) * width + x) * ncomp + c] = static_cast<uint16_t>(at(c, x, y));
    return v;
  }
};

// Smooth (for the lossy codec) or busy content across the precision's range.
Picture make_picture(uint32_t w, uint32_t h, int ncomp, int prec, bool sgnd, bool smooth) {
  Picture p;
  p.width = w;
  p.height = h;
  p.ncomp = ncomp;
  p.prec = prec;
  p.sgnd = sgnd;
  const int64_t lo = sgnd ? -(int64_t{1} << (prec - 1)) : 0;
  const int64_t range = int64_t{1} << prec;
  p.planes.resize(size_t(w) * h * ncomp);
  for (int c = 0; c < ncomp; ++c)
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        int64_t v;
        if (smooth) {
          const double f = 0.5 + 0.4 * std::sin(0.09 * x + 0.7 * c) * std::cos(0.07 * y - c);
          v = static_cast<int64_t>(f * double(range - 1));
        } else {
          v = (int64_t{x} * 37 + int64_t{y} * 101 + c * 911 + (int64_t{x} * y) % 97) % range;
        }
        p.planes[(size_t(c) * h + y) * w + x] = static_cast<int32_t>(lo + v);
      }
  return p;
}

// The zor_pixels record over one of the picture's buffers (kept in *store).
struct PixelsView {
  zor_pixels px;
  std::vector<uint8_t> b8;
  std::vector<uint16_t> b16;
};

void view(const Picture &p, zor_layout layout, PixelsView *v) {
  zor_pixels_init(&v->px);
  v->px.layout = layout;
  v->px.width = p.width;
  v->px.height = p.height;
  v->px.num_components = p.ncomp;
  v->px.precision = p.prec;
  v->px.is_signed = p.sgnd;
  if (layout == ZOR_LAYOUT_INTERLEAVED_8) {
    v->b8 = p.interleaved8();
    v->px.data = v->b8.data();
  } else if (layout == ZOR_LAYOUT_INTERLEAVED_16) {
    v->b16 = p.interleaved16();
    v->px.data = v->b16.data();
  } else {
    v->px.data = p.planes.data();
  }
}

std::string encode_memory(zor_encoder *enc, const zor_pixels *px, const zor_encode_params *params,
                          zor_status *status) {
  void *data = nullptr;
  size_t size = 0;
  *status = zor_encoder_encode_memory(enc, px, params, &data, &size);
  std::string out(static_cast<const char *>(data), size);
  zor_free(data);
  return out;
}

// The decoded planes of the decoder's input, with the header it reported.
std::vector<int32_t> decode_planar(zor_decoder *dec, zor_info *info, zor_status *status) {
  info->size = sizeof *info;
  std::vector<int32_t> planes;
  if ((*status = zor_decoder_read_header(dec, info)) != ZOR_STATUS_OK) return planes;
  size_t size = 0;
  if ((*status = zor_decoder_buffer_size(dec, ZOR_LAYOUT_PLANAR_32, &size)) != ZOR_STATUS_OK)
    return planes;
  planes.resize(size / 4);
  *status = zor_decoder_decode(dec, ZOR_LAYOUT_PLANAR_32, planes.data(), size, 0);
  return planes;
}

double psnr(const Picture &p, const std::vector<int32_t> &got) {
  double se = 0;
  for (size_t i = 0; i < p.planes.size(); ++i) {
    const double d = double(got[i]) - p.planes[i];
    se += d * d;
  }
  if (se == 0) return INFINITY;
  const double peak = double((int64_t{1} << p.prec) - 1);
  return 10.0 * std::log10(peak * peak * double(p.planes.size()) / se);
}

// Reads a buffer through the read callback in small pieces.
struct Reader {
  const std::string *bytes;
  size_t pos = 0;
  static ptrdiff_t read(void *user, void *buf, size_t size) {
    auto *r = static_cast<Reader *>(user);
    const size_t n = std::min<size_t>({size, 1000, r->bytes->size() - r->pos});
    std::memcpy(buf, r->bytes->data() + r->pos, n);
    r->pos += n;
    return static_cast<ptrdiff_t>(n);
  }
};

int write_to_string(void *user, const void *data, size_t size) {
  static_cast<std::string *>(user)->append(static_cast<const char *>(data), size);
  return 0;
}

/******************************************************************************\
* Round trips.
\******************************************************************************/

struct RoundTrip {
  const char *name;
  zor_format format;
  int ncomp;
  int prec;
  bool sgnd;
  zor_layout layout;
  double min_psnr;  // INFINITY: exact
};

const RoundTrip kRoundTrips[] = {
    {"jp2 rgb 8", ZOR_FORMAT_JP2, 3, 8, false, ZOR_LAYOUT_INTERLEAVED_8, INFINITY},
    {"jp2 rgba 8", ZOR_FORMAT_JP2, 4, 8, false, ZOR_LAYOUT_INTERLEAVED_8, INFINITY},
    {"jp2 grey 12", ZOR_FORMAT_JP2, 1, 12, false, ZOR_LAYOUT_INTERLEAVED_16, INFINITY},
    {"jp2 grey+alpha 16", ZOR_FORMAT_JP2, 2, 16, false, ZOR_LAYOUT_INTERLEAVED_16, INFINITY},
    {"jpc signed 9 planar", ZOR_FORMAT_JPC, 3, 9, true, ZOR_LAYOUT_PLANAR_32, INFINITY},
    {"jpc 5 components", ZOR_FORMAT_JPC, 5, 8, false, ZOR_LAYOUT_INTERLEAVED_8, INFINITY},
    {"pnm grey 8", ZOR_FORMAT_PNM, 1, 8, false, ZOR_LAYOUT_INTERLEAVED_8, INFINITY},
    {"pnm rgb 16", ZOR_FORMAT_PNM, 3, 16, false, ZOR_LAYOUT_INTERLEAVED_16, INFINITY},
    {"pgx signed 12", ZOR_FORMAT_PGX, 1, 12, true, ZOR_LAYOUT_PLANAR_32, INFINITY},
    {"pgx 16", ZOR_FORMAT_PGX, 1, 16, false, ZOR_LAYOUT_INTERLEAVED_16, INFINITY},
    {"bmp rgb", ZOR_FORMAT_BMP, 3, 8, false, ZOR_LAYOUT_INTERLEAVED_8, INFINITY},
    {"bmp grey", ZOR_FORMAT_BMP, 1, 8, false, ZOR_LAYOUT_INTERLEAVED_8, INFINITY},
    {"ras rgb", ZOR_FORMAT_RAS, 3, 8, false, ZOR_LAYOUT_INTERLEAVED_8, INFINITY},
    {"mif rgb", ZOR_FORMAT_MIF, 3, 8, false, ZOR_LAYOUT_INTERLEAVED_8, INFINITY},
    {"jpg rgb", ZOR_FORMAT_JPG, 3, 8, false, ZOR_LAYOUT_INTERLEAVED_8, 30.0},
    {"jpg grey", ZOR_FORMAT_JPG, 1, 8, false, ZOR_LAYOUT_INTERLEAVED_8, 30.0},
    {"png rgb", ZOR_FORMAT_PNG, 3, 8, false, ZOR_LAYOUT_INTERLEAVED_8, INFINITY},
    {"png grey 16", ZOR_FORMAT_PNG, 1, 16, false, ZOR_LAYOUT_INTERLEAVED_16, INFINITY},
    {"tiff rgb", ZOR_FORMAT_TIFF, 3, 8, false, ZOR_LAYOUT_INTERLEAVED_8, INFINITY},
    {"tiff grey+alpha 16", ZOR_FORMAT_TIFF, 2, 16, false, ZOR_LAYOUT_INTERLEAVED_16, INFINITY},
    {"png rgba", ZOR_FORMAT_PNG, 4, 8, false, ZOR_LAYOUT_INTERLEAVED_8, INFINITY},
    {"pam rgba 16", ZOR_FORMAT_PAM, 4, 16, false, ZOR_LAYOUT_INTERLEAVED_16, INFINITY},
};

void expect_decodes_to(zor_decoder *dec, const RoundTrip &k, const Picture &pic,
                       const char *route) {
  SCOPED_TRACE(route);
  zor_info info;
  zor_status st;
  const std::vector<int32_t> got = decode_planar(dec, &info, &st);
  ASSERT_EQ(st, ZOR_STATUS_OK);
  EXPECT_EQ(info.format, k.format);
  ASSERT_NE(info.format_name, nullptr);
  EXPECT_EQ(info.width, pic.width);
  EXPECT_EQ(info.height, pic.height);
  ASSERT_EQ(info.num_components, pic.ncomp);
  for (int c = 0; c < pic.ncomp; ++c) {
    EXPECT_EQ(info.components[c].width, pic.width);
    EXPECT_EQ(info.components[c].height, pic.height);
    EXPECT_EQ(info.components[c].precision, pic.prec);
    EXPECT_EQ(info.components[c].is_signed, pic.sgnd ? 1 : 0);
  }
  ASSERT_EQ(got.size(), pic.planes.size());
  if (std::isinf(k.min_psnr)) {
    EXPECT_EQ(got, pic.planes);
  } else {
    EXPECT_GE(psnr(pic, got), k.min_psnr);
  }
}

TEST(ZorvikApi, RoundTripsThroughMemoryFilesAndCallbacks) {
  zortest::TempDir dir;
  int tried = 0;
  for (const RoundTrip &k : kRoundTrips) {
    SCOPED_TRACE(k.name);
    if (!zor_format_available(k.format)) {
      // Only the optional codecs may be missing from a build.
      EXPECT_TRUE(k.format == ZOR_FORMAT_PNG || k.format == ZOR_FORMAT_TIFF);
      continue;
    }
    ++tried;
    Log log;
    const zor_settings s = settings_for(&log);
    EncoderPtr enc = make_encoder(&s);
    DecoderPtr dec = make_decoder(&s);
    const Picture pic = make_picture(45, 33, k.ncomp, k.prec, k.sgnd, !std::isinf(k.min_psnr));
    PixelsView v;
    view(pic, k.layout, &v);
    zor_encode_params params;
    zor_encode_params_init(&params);
    params.format = k.format;

    zor_status st;
    const std::string bytes = encode_memory(enc.get(), &v.px, &params, &st);
    ASSERT_EQ(st, ZOR_STATUS_OK) << log.all();
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(zor_decoder_open_memory(dec.get(), bytes.data(), bytes.size(), ZOR_FORMAT_AUTO),
              ZOR_STATUS_OK)
        << log.all();
    expect_decodes_to(dec.get(), k, pic, "memory");

    const std::string path = dir.file(std::string("out.") + zor_format_name(k.format));
    ASSERT_EQ(zor_encoder_encode_file(enc.get(), &v.px, &params, path.c_str()), ZOR_STATUS_OK);
    EXPECT_EQ(zortest::read_file(path), bytes);
    ASSERT_EQ(zor_decoder_open_file(dec.get(), path.c_str(), k.format), ZOR_STATUS_OK);
    expect_decodes_to(dec.get(), k, pic, "file");

    std::string written;
    ASSERT_EQ(zor_encoder_encode_callback(enc.get(), &v.px, &params, write_to_string, &written),
              ZOR_STATUS_OK);
    EXPECT_EQ(written, bytes);
    Reader r{&written};
    ASSERT_EQ(zor_decoder_open_callback(dec.get(), Reader::read, &r, ZOR_FORMAT_AUTO),
              ZOR_STATUS_OK);
    expect_decodes_to(dec.get(), k, pic, "callback");
    // Nothing but the BMP reader's standing notice is printed on the way.
    for (const std::string &m : log.messages) {
      EXPECT_TRUE(k.format == ZOR_FORMAT_BMP && m.find("BMP FORMAT") != std::string::npos) << m;
    }
  }
  EXPECT_GE(tried, 16);
}

// The same pixels given in all three layouts encode to the same file.
TEST(ZorvikApi, LayoutsOfOneImageEncodeAlike) {
  EncoderPtr enc = make_encoder(nullptr);
  const Picture pic = make_picture(20, 11, 3, 7, false, false);
  zor_encode_params params;
  zor_encode_params_init(&params);
  params.format = ZOR_FORMAT_JP2;
  std::string first;
  for (zor_layout layout :
       {ZOR_LAYOUT_INTERLEAVED_8, ZOR_LAYOUT_INTERLEAVED_16, ZOR_LAYOUT_PLANAR_32}) {
    PixelsView v;
    view(pic, layout, &v);
    zor_status st;
    const std::string bytes = encode_memory(enc.get(), &v.px, &params, &st);
    ASSERT_EQ(st, ZOR_STATUS_OK);
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first) << layout;
  }
  // A stride with padding reads the same rows.
  PixelsView v;
  view(pic, ZOR_LAYOUT_INTERLEAVED_8, &v);
  std::vector<uint8_t> padded(size_t(pic.height) * 70, 0xee);
  for (uint32_t y = 0; y < pic.height; ++y) std::memcpy(&padded[y * 70], &v.b8[y * 60], 60);
  v.px.data = padded.data();
  v.px.stride = 70;
  zor_status st;
  EXPECT_EQ(encode_memory(enc.get(), &v.px, &params, &st), first);
  EXPECT_EQ(st, ZOR_STATUS_OK);
}

/******************************************************************************\
* Headers.
\******************************************************************************/

ImagePtr subsampled_image(int32_t w, int32_t h, const std::vector<std::pair<int, int>> &steps,
                          int prec) {
  std::vector<zor_image_cmptparm_t> parms;
  for (auto [hs, vs] : steps) {
    parms.push_back({0, 0, hs, vs, (w + hs - 1) / hs, (h + vs - 1) / vs, prec, 0});
  }
  ImagePtr image(zor_image_create(static_cast<int>(parms.size()), parms.data(),
                                  parms.size() >= 3 ? ZOR_CLRSPC_SYCBCR : ZOR_CLRSPC_SGRAY));
  for (int c = 0; image && c < zor_image_numcmpts(image.get()); ++c) {
    zor_image_setcmpttype(image.get(), c, c < 3 ? ZOR_IMAGE_CT_COLOR(c) : ZOR_IMAGE_CT_OPACITY);
    for (int32_t y = 0; y < parms[c].height; ++y)
      for (int32_t x = 0; x < parms[c].width; ++x)
        zor_image_writecmptsample(image.get(), c, x, y, (x * 3 + y * 5 + c) % (1 << prec));
  }
  return image;
}

std::string encode_image(zor_image_t *image, const char *fmt, const char *opts) {
  zor_init();
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  EXPECT_EQ(zor_image_encode(image, s, zor_image_strtofmt(fmt), opts), 0);
  const int64_t len = zor_stream_length(s);
  std::string bytes(static_cast<size_t>(len), '\0');
  zor_stream_rewind(s);
  zor_stream_read(s, bytes.data(), static_cast<int32_t>(len));
  zor_stream_close(s);
  return bytes;
}

// What the header reports (from the main header where it can) equals the
// image the registry's decoder makes from the same bytes.
TEST(ZorvikApi, HeaderDescribesTheDecodedImage) {
  struct Case {
    const char *name;
    const char *fmt;
    std::vector<std::pair<int, int>> steps;
    int32_t w, h;
    int reduce;
    const char *opts;
    bool icc;  // an ICC colour specification: the header path must give way to decoding
  };
  const Case kCases[] = {
      {"jpc 4:2:0", "jpc", {{1, 1}, {2, 2}, {2, 2}}, 61, 37, 0, "", false},
      {"jpc 4:2:0 reduced", "jpc", {{1, 1}, {2, 2}, {2, 2}}, 61, 37, 2, "", false},
      {"jpc odd steps", "jpc", {{3, 1}, {1, 2}}, 50, 41, 1, "tilewidth=16 tileheight=24", false},
      {"jp2 grey", "jp2", {{1, 1}}, 33, 17, 0, "numrlvls=3", false},
      {"jp2 sycc subsampled", "jp2", {{1, 1}, {2, 1}, {2, 1}}, 40, 20, 1, "", false},
      {"jp2 icc", "jp2", {{1, 1}, {1, 1}, {1, 1}}, 24, 16, 0, "", true},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.name);
    ImagePtr image = subsampled_image(k.w, k.h, k.steps, 8);
    ASSERT_TRUE(image);
    if (k.icc) {
      // A generic RGB space with a profile goes into the file as ICC data.
      zor_image_setclrspc(image.get(), ZOR_CLRSPC_GENRGB);
      zor_image_setcmprof(image.get(), zor_cmprof_createfromclrspc(ZOR_CLRSPC_SRGB));
    }
    const std::string bytes = encode_image(image.get(), k.fmt, k.opts);
    ASSERT_FALSE(bytes.empty());

    const std::string opts = "reduce=" + std::to_string(k.reduce);
    zor_stream_t *s =
        zor_stream_memopen(const_cast<char *>(bytes.data()), static_cast<int32_t>(bytes.size()));
    Log ignored;
    zor_setlogfn(Log::take, &ignored, nullptr, nullptr);
    ImagePtr truth(zor_image_decode(s, -1, opts.c_str()));
    zor_setlogfn(nullptr, nullptr, nullptr, nullptr);
    zor_stream_close(s);
    ASSERT_TRUE(truth);

    Log log;
    zor_settings set = settings_for(&log);
    set.reduce = k.reduce;
    DecoderPtr dec = make_decoder(&set);
    ASSERT_EQ(zor_decoder_open_memory(dec.get(), bytes.data(), bytes.size(), ZOR_FORMAT_AUTO),
              ZOR_STATUS_OK);
    zor_info info;
    info.size = sizeof info;
    ASSERT_EQ(zor_decoder_read_header(dec.get(), &info), ZOR_STATUS_OK) << log.all();
    EXPECT_EQ(info.width, uint32_t(zor_image_width(truth.get())));
    EXPECT_EQ(info.height, uint32_t(zor_image_height(truth.get())));
    EXPECT_EQ(info.colour_space, zor_image_clrspc(truth.get()));
    ASSERT_EQ(info.num_components, zor_image_numcmpts(truth.get()));
    for (int c = 0; c < info.num_components; ++c) {
      SCOPED_TRACE(c);
      EXPECT_EQ(info.components[c].width, uint32_t(zor_image_cmptwidth(truth.get(), c)));
      EXPECT_EQ(info.components[c].height, uint32_t(zor_image_cmptheight(truth.get(), c)));
      EXPECT_EQ(info.components[c].hstep, uint32_t(zor_image_cmpthstep(truth.get(), c)));
      EXPECT_EQ(info.components[c].vstep, uint32_t(zor_image_cmptvstep(truth.get(), c)));
      EXPECT_EQ(info.components[c].precision, zor_image_cmptprec(truth.get(), c));
    }
    // Main-header facts, whichever way the components were found.
    EXPECT_EQ(info.levels, std::string(k.opts) == "numrlvls=3" ? 2 : 5);
    EXPECT_EQ(info.layers, 1);
    if (std::string(k.name) == "jpc odd steps") {
      EXPECT_EQ(info.tile_width, 16u);
      EXPECT_EQ(info.tiles_across, 4u);  // the grid is 50 wide: ceil(50 / 16)
      EXPECT_EQ(info.tiles_down, 2u);
    }
    // Subsampled components decode as planes of their own sizes.
    size_t size = 0;
    ASSERT_EQ(zor_decoder_buffer_size(dec.get(), ZOR_LAYOUT_PLANAR_32, &size), ZOR_STATUS_OK);
    std::vector<int32_t> planes(size / 4);
    ASSERT_EQ(zor_decoder_decode(dec.get(), ZOR_LAYOUT_PLANAR_32, planes.data(), size, 0),
              ZOR_STATUS_OK);
    size_t at = 0;
    for (int c = 0; c < info.num_components; ++c) {
      const std::vector<int32_t> want = zortest::samples(truth.get(), c);
      ASSERT_LE(at + want.size(), planes.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), planes.begin() + long(at))) << c;
      at += want.size();
    }
    EXPECT_EQ(at, planes.size());
    // The ICC-described file prints its profile's colour space on the way;
    // nothing else is logged.
    for (const std::string &m : log.messages) {
      EXPECT_TRUE(k.icc && m.find("ICC Profile CS") == 0) << m;
    }
  }
}

// A header read that does not need the image decodes nothing: a file whose
// code stream breaks off after its main header still describes itself, and
// only the decode reports the damage.
TEST(ZorvikApi, HeaderReadStopsAtTheMainHeader) {
  const Picture pic = make_picture(64, 64, 3, 8, false, false);
  PixelsView v;
  view(pic, ZOR_LAYOUT_INTERLEAVED_8, &v);
  EncoderPtr enc = make_encoder(nullptr);
  zor_encode_params params;
  zor_encode_params_init(&params);
  params.format = ZOR_FORMAT_JP2;
  zor_status st;
  std::string bytes = encode_memory(enc.get(), &v.px, &params, &st);
  ASSERT_EQ(st, ZOR_STATUS_OK);
  const size_t sot = bytes.find("\xff\x90");
  ASSERT_NE(sot, std::string::npos);
  bytes.resize(sot + 14);

  Log log;
  const zor_settings s = settings_for(&log);
  DecoderPtr dec = make_decoder(&s);
  ASSERT_EQ(zor_decoder_open_memory(dec.get(), bytes.data(), bytes.size(), ZOR_FORMAT_AUTO),
            ZOR_STATUS_OK);
  zor_info info;
  info.size = sizeof info;
  ASSERT_EQ(zor_decoder_read_header(dec.get(), &info), ZOR_STATUS_OK);
  EXPECT_EQ(info.width, 64u);
  EXPECT_EQ(info.num_components, 3);
  EXPECT_EQ(info.colour_space, ZOR_CLRSPC_SRGB);
  EXPECT_TRUE(log.messages.empty()) << log.all();
  // Decoding meets the damage: it fails, or at least warns.
  std::vector<uint8_t> buf(64 * 64 * 3);
  const zor_status dst =
      zor_decoder_decode(dec.get(), ZOR_LAYOUT_INTERLEAVED_8, buf.data(), buf.size(), 0);
  EXPECT_TRUE(dst == ZOR_STATUS_CORRUPT_DATA || !log.messages.empty()) << zor_status_str(dst);
}

/******************************************************************************\
* Sample conversion.
\******************************************************************************/

// Interleaved output scales every precision to the layout's full range with
// rounding; signed samples are shifted by half their range first.
TEST(ZorvikApi, InterleavedSamplesScaleToTheFullRange) {
  struct Case {
    int prec;
    bool sgnd;
    std::vector<int32_t> in;
    std::vector<uint32_t> out8, out16;
  };
  const Case kCases[] = {
      {12, false, {0, 1, 2048, 4095}, {0, 0, 128, 255}, {0, 16, 32776, 65535}},
      {12, true, {-2048, -1, 0, 2047}, {0, 127, 128, 255}, {0, 32759, 32776, 65535}},
      {8, false, {0, 1, 128, 255}, {0, 1, 128, 255}, {0, 257, 32896, 65535}},
      {16, false, {0, 255, 32768, 65535}, {0, 1, 128, 255}, {0, 255, 32768, 65535}},
      {3, false, {0, 1, 4, 7}, {0, 36, 146, 255}, {0, 9362, 37449, 65535}},
      {20, false, {0, 1, 524288, 1048575}, {0, 0, 128, 255}, {0, 0, 32768, 65535}},
  };
  EncoderPtr enc = make_encoder(nullptr);
  DecoderPtr dec = make_decoder(nullptr);
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.prec);
    SCOPED_TRACE(k.sgnd);
    zor_pixels px;
    zor_pixels_init(&px);
    px.layout = ZOR_LAYOUT_PLANAR_32;
    px.width = static_cast<uint32_t>(k.in.size());
    px.height = 1;
    px.num_components = 1;
    px.precision = k.prec;
    px.is_signed = k.sgnd;
    px.data = k.in.data();
    zor_encode_params params;
    zor_encode_params_init(&params);
    params.format = ZOR_FORMAT_JPC;
    zor_status st;
    const std::string bytes = encode_memory(enc.get(), &px, &params, &st);
    ASSERT_EQ(st, ZOR_STATUS_OK);
    ASSERT_EQ(zor_decoder_open_memory(dec.get(), bytes.data(), bytes.size(), ZOR_FORMAT_JPC),
              ZOR_STATUS_OK);
    std::vector<uint8_t> b8(k.in.size());
    ASSERT_EQ(zor_decoder_decode(dec.get(), ZOR_LAYOUT_INTERLEAVED_8, b8.data(), b8.size(), 0),
              ZOR_STATUS_OK);
    EXPECT_EQ(std::vector<uint32_t>(b8.begin(), b8.end()), k.out8);
    std::vector<uint16_t> b16(k.in.size());
    ASSERT_EQ(
        zor_decoder_decode(dec.get(), ZOR_LAYOUT_INTERLEAVED_16, b16.data(), b16.size() * 2, 0),
        ZOR_STATUS_OK);
    EXPECT_EQ(std::vector<uint32_t>(b16.begin(), b16.end()), k.out16);
  }
}

// A bilevel PBM decodes to 0 and 255; a stride leaves the padding alone.
TEST(ZorvikApi, StrideAndBilevelSamples) {
  const std::string pbm = std::string("P4\n10 2\n") + "\xc0\x40\x01\x80";
  DecoderPtr dec = make_decoder(nullptr);
  ASSERT_EQ(zor_decoder_open_memory(dec.get(), pbm.data(), pbm.size(), ZOR_FORMAT_AUTO),
            ZOR_STATUS_OK);
  std::vector<uint8_t> buf(16 + 10, 0x5a);
  ASSERT_EQ(zor_decoder_decode(dec.get(), ZOR_LAYOUT_INTERLEAVED_8, buf.data(), buf.size(), 16),
            ZOR_STATUS_OK);
  // Row 0 of the PBM is 11 000000 01, row 1 is 0000000 1 10: PBM's 1 is black.
  const std::vector<uint8_t> row0 = {0, 0, 255, 255, 255, 255, 255, 255, 255, 0};
  const std::vector<uint8_t> row1 = {255, 255, 255, 255, 255, 255, 255, 0, 0, 255};
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 10), row0);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 10, buf.begin() + 16),
            std::vector<uint8_t>(6, 0x5a));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 16, buf.end()), row1);
  // A stride that would need one more byte than given.
  EXPECT_EQ(zor_decoder_decode(dec.get(), ZOR_LAYOUT_INTERLEAVED_8, buf.data(), 25, 16),
            ZOR_STATUS_BUFFER_TOO_SMALL);
}

/******************************************************************************\
* Typed encoder parameters.
\******************************************************************************/

// The COD segment of a code stream: (progression, layers, levels, code-block
// width and height exponents, transform, precinct bytes).
struct Cod {
  int scod = -1, prg = -1, layers = -1, levels = -1, xcb = -1, ycb = -1, transform = -1;
  std::vector<int> precincts;
};

Cod find_cod(const std::string &b) {
  Cod cod;
  const size_t p = b.find("\xff\x52");
  if (p == std::string::npos || p + 14 > b.size()) return cod;
  auto u = [&](size_t i) { return static_cast<unsigned char>(b[p + i]); };
  cod.scod = u(4);
  cod.prg = u(5);
  cod.layers = u(6) << 8 | u(7);
  cod.levels = u(9);
  cod.xcb = u(10) + 2;
  cod.ycb = u(11) + 2;
  cod.transform = u(13);
  if (cod.scod & 1) {
    for (int i = 0; i <= cod.levels; ++i) cod.precincts.push_back(u(14 + size_t(i)));
  }
  return cod;
}

TEST(ZorvikApi, ParametersReachTheCodeStream) {
  const Picture pic = make_picture(128, 96, 3, 8, false, true);
  PixelsView v;
  view(pic, ZOR_LAYOUT_INTERLEAVED_8, &v);
  const double raw = 128.0 * 96 * 3;
  EncoderPtr enc = make_encoder(nullptr);
  DecoderPtr dec = make_decoder(nullptr);
  const double rates[] = {0.02, 0.05};

  zor_encode_params p;
  zor_encode_params_init(&p);
  p.format = ZOR_FORMAT_JPC;
  p.mode = ZOR_MODE_IRREVERSIBLE;
  p.ratio = 10.0;
  p.levels = 3;
  p.cblk_width = 16;
  p.cblk_height = 32;
  p.precinct_width = 64;
  p.precinct_height = 32;
  p.tile_width = 64;
  p.tile_height = 48;
  p.progression = ZOR_PROGRESSION_RPCL;
  p.layers = 3;
  p.layer_rates = rates;
  p.markers = ZOR_MARKER_SOP | ZOR_MARKER_EPH;
  zor_status st;
  const std::string bytes = encode_memory(enc.get(), &v.px, &p, &st);
  ASSERT_EQ(st, ZOR_STATUS_OK);
  EXPECT_LE(double(bytes.size()), raw / 10.0);
  EXPECT_GT(double(bytes.size()), raw / 20.0);
  const Cod cod = find_cod(bytes);
  EXPECT_EQ(cod.scod, 0x01 | 0x02 | 0x04);  // precincts, SOP, EPH
  EXPECT_EQ(cod.prg, 2);
  EXPECT_EQ(cod.layers, 3);
  EXPECT_EQ(cod.levels, 3);
  EXPECT_EQ(cod.xcb, 4);
  EXPECT_EQ(cod.ycb, 5);
  EXPECT_EQ(cod.transform, 0);  // 9/7
  EXPECT_EQ(cod.precincts, std::vector<int>(4, 6 | 5 << 4));
  EXPECT_NE(bytes.find("\xff\x91"), std::string::npos);
  EXPECT_NE(bytes.find("\xff\x92"), std::string::npos);

  ASSERT_EQ(zor_decoder_open_memory(dec.get(), bytes.data(), bytes.size(), ZOR_FORMAT_AUTO),
            ZOR_STATUS_OK);
  zor_info info;
  info.size = sizeof info;
  ASSERT_EQ(zor_decoder_read_header(dec.get(), &info), ZOR_STATUS_OK);
  EXPECT_EQ(info.levels, 3);
  EXPECT_EQ(info.layers, 3);
  EXPECT_EQ(info.tile_width, 64u);
  EXPECT_EQ(info.tile_height, 48u);
  EXPECT_EQ(info.tiles_across, 2u);
  EXPECT_EQ(info.tiles_down, 2u);

  // Each layer more makes the image better: decoding 1, 2 and 3 of them.
  double last = 0;
  for (int layers = 1; layers <= 3; ++layers) {
    zor_settings s;
    zor_settings_init(&s);
    s.layers = layers;
    DecoderPtr d = make_decoder(&s);
    ASSERT_EQ(zor_decoder_open_memory(d.get(), bytes.data(), bytes.size(), ZOR_FORMAT_AUTO),
              ZOR_STATUS_OK);
    zor_info i2;
    const std::vector<int32_t> got = decode_planar(d.get(), &i2, &st);
    ASSERT_EQ(st, ZOR_STATUS_OK);
    const double q = psnr(pic, got);
    EXPECT_GT(q, last + 1.0) << layers;
    last = q;
  }
  EXPECT_GT(last, 30.0);

  // The defaults: reversible, 5 levels, 64 x 64 blocks, LRCP, one layer.
  zor_encode_params_init(&p);
  p.format = ZOR_FORMAT_JPC;
  const Cod plain = find_cod(encode_memory(enc.get(), &v.px, &p, &st));
  ASSERT_EQ(st, ZOR_STATUS_OK);
  EXPECT_EQ(plain.scod, 0);
  EXPECT_EQ(plain.prg, 0);
  EXPECT_EQ(plain.layers, 1);
  EXPECT_EQ(plain.levels, 5);
  EXPECT_EQ(plain.xcb, 6);
  EXPECT_EQ(plain.ycb, 6);
  EXPECT_EQ(plain.transform, 1);

  // A rate is a fraction of the raw size; JPEG takes its quality.
  p.rate = 0.03;
  EXPECT_LE(double(encode_memory(enc.get(), &v.px, &p, &st).size()), raw * 0.03);
  zor_encode_params_init(&p);
  p.format = ZOR_FORMAT_JPG;
  p.quality = 10;
  const size_t low = encode_memory(enc.get(), &v.px, &p, &st).size();
  p.quality = 95;
  const size_t high = encode_memory(enc.get(), &v.px, &p, &st).size();
  EXPECT_LT(low * 2, high);
}

// Layer rates reach the encoder alike whatever decimal separator the
// application's locale has.
TEST(ZorvikApi, LocaleLeavesTheRatesAlone) {
  locale_t comma = static_cast<locale_t>(0);
  for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    if ((comma = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0)))) break;
  }
  // Without one installed, one is made from the system's locale sources.
  zortest::TempDir dir;
  if (!comma && zortest::have_tool("localedef")) {
    zortest::run({"localedef", "-i", "de_DE", "-f", "UTF-8", dir.file("de_DE.UTF-8")});
    setenv("LOCPATH", dir.path().c_str(), 1);
    // The C library keeps a copy of LOCPATH that it never frees; the leak
    // detector of the sanitizer build is not to count it.
    if (__lsan_disable) __lsan_disable();
    comma = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
    if (__lsan_enable) __lsan_enable();
    unsetenv("LOCPATH");
  }
  if (!comma) {
    GTEST_SKIP() << "no locale with a decimal comma is installed or can be made (localedef)";
  }
  ASSERT_STREQ(nl_langinfo_l(RADIXCHAR, comma), ",");
  const Picture pic = make_picture(64, 64, 1, 8, false, true);
  PixelsView v;
  view(pic, ZOR_LAYOUT_INTERLEAVED_8, &v);
  EncoderPtr enc = make_encoder(nullptr);
  const double rates[] = {0.01, 0.1};
  zor_encode_params p;
  zor_encode_params_init(&p);
  p.format = ZOR_FORMAT_JPC;
  p.layers = 3;
  p.layer_rates = rates;
  zor_status st;
  const std::string plain = encode_memory(enc.get(), &v.px, &p, &st);
  ASSERT_EQ(st, ZOR_STATUS_OK);
  const locale_t old = uselocale(comma);
  const std::string local = encode_memory(enc.get(), &v.px, &p, &st);
  uselocale(old);
  freelocale(comma);
  EXPECT_EQ(st, ZOR_STATUS_OK);
  EXPECT_EQ(local, plain);
}

// The reduce setting reaches the JPEG-2000 decoder and nothing else.
TEST(ZorvikApi, ReduceHalvesJpeg2000Images) {
  const Picture pic = make_picture(40, 30, 1, 8, false, false);
  PixelsView v;
  view(pic, ZOR_LAYOUT_INTERLEAVED_8, &v);
  EncoderPtr enc = make_encoder(nullptr);
  zor_settings s;
  zor_settings_init(&s);
  s.reduce = 2;
  DecoderPtr dec = make_decoder(&s);
  for (zor_format f : {ZOR_FORMAT_JP2, ZOR_FORMAT_JPC, ZOR_FORMAT_PNM}) {
    zor_encode_params p;
    zor_encode_params_init(&p);
    p.format = f;
    zor_status st;
    const std::string bytes = encode_memory(enc.get(), &v.px, &p, &st);
    ASSERT_EQ(zor_decoder_open_memory(dec.get(), bytes.data(), bytes.size(), ZOR_FORMAT_AUTO),
              ZOR_STATUS_OK);
    zor_info info;
    decode_planar(dec.get(), &info, &st);
    ASSERT_EQ(st, ZOR_STATUS_OK);
    EXPECT_EQ(info.width, f == ZOR_FORMAT_PNM ? 40u : 10u) << zor_format_name(f);
    EXPECT_EQ(info.height, f == ZOR_FORMAT_PNM ? 30u : 8u) << zor_format_name(f);
  }
}

// The region and tile settings give the window of the whole decode.
TEST(ZorvikApi, RegionAndTileCutTheWholeDecode) {
  const Picture pic = make_picture(50, 40, 3, 8, false, false);
  PixelsView v;
  view(pic, ZOR_LAYOUT_INTERLEAVED_8, &v);
  EncoderPtr enc = make_encoder(nullptr);
  zor_encode_params p;
  zor_encode_params_init(&p);
  p.format = ZOR_FORMAT_JPC;
  p.tile_width = 32;
  p.tile_height = 16;
  zor_status st;
  const std::string bytes = encode_memory(enc.get(), &v.px, &p, &st);
  ASSERT_EQ(st, ZOR_STATUS_OK);
  const auto decode = [&](const std::function<void(zor_settings &)> &edit, zor_info *info) {
    zor_settings s;
    zor_settings_init(&s);
    edit(s);
    DecoderPtr dec = make_decoder(&s);
    EXPECT_EQ(zor_decoder_open_memory(dec.get(), bytes.data(), bytes.size(), ZOR_FORMAT_AUTO),
              ZOR_STATUS_OK);
    zor_status status;
    std::vector<int32_t> planes = decode_planar(dec.get(), info, &status);
    EXPECT_EQ(status, ZOR_STATUS_OK);
    return planes;
  };
  zor_info full;
  const std::vector<int32_t> whole = decode([](zor_settings &) {}, &full);
  ASSERT_EQ(full.width, 50u);
  struct Row {
    const char *name;
    uint32_t x0, y0, w, h;
    int tile;
  };
  const Row rows[] = {
      {"region", 7, 5, 30, 20, -1},
      {"tile 3 (second row, second column)", 32, 16, 18, 16, 3},
      {"tile 0", 0, 0, 32, 16, 0},
  };
  for (const Row &r : rows) {
    zor_info info;
    const std::vector<int32_t> got = decode(
        [&](zor_settings &s) {
          if (r.tile >= 0) {
            s.tile = r.tile;
          } else {
            s.region_x = r.x0;
            s.region_y = r.y0;
            s.region_width = r.w;
            s.region_height = r.h;
          }
        },
        &info);
    ASSERT_EQ(info.width, r.w) << r.name;
    ASSERT_EQ(info.height, r.h) << r.name;
    ASSERT_EQ(got.size(), size_t{3} * r.w * r.h) << r.name;
    size_t bad = 0;
    for (uint32_t c = 0; c < 3; ++c) {
      for (uint32_t y = 0; y < r.h; ++y) {
        for (uint32_t x = 0; x < r.w; ++x) {
          bad += got[(c * r.h + y) * r.w + x] != whole[(c * 40 + r.y0 + y) * 50 + r.x0 + x];
        }
      }
    }
    EXPECT_EQ(bad, 0u) << r.name;
  }
}

// The settings' thread count reaches both coders and changes no byte or
// sample.
TEST(ZorvikApi, ThreadsGiveTheSameBytesAndSamples) {
  const Picture pic = make_picture(130, 90, 3, 8, false, false);
  PixelsView v;
  view(pic, ZOR_LAYOUT_INTERLEAVED_8, &v);
  std::string first;
  std::vector<int32_t> firstplanes;
  for (int n : {0, 1, 2, 4}) {
    zor_settings s;
    zor_settings_init(&s);
    s.threads = n;
    EncoderPtr enc = make_encoder(&s);
    DecoderPtr dec = make_decoder(&s);
    zor_encode_params p;
    zor_encode_params_init(&p);
    p.format = ZOR_FORMAT_JPC;
    p.rate = 0.1;
    zor_status st;
    const std::string bytes = encode_memory(enc.get(), &v.px, &p, &st);
    ASSERT_EQ(st, ZOR_STATUS_OK) << n;
    ASSERT_EQ(zor_decoder_open_memory(dec.get(), bytes.data(), bytes.size(), ZOR_FORMAT_AUTO),
              ZOR_STATUS_OK);
    zor_info info;
    const std::vector<int32_t> planes = decode_planar(dec.get(), &info, &st);
    ASSERT_EQ(st, ZOR_STATUS_OK) << n;
    if (first.empty()) {
      first = bytes;
      firstplanes = planes;
    } else {
      EXPECT_TRUE(bytes == first) << n << " threads";
      EXPECT_EQ(planes, firstplanes) << n << " threads";
    }
  }
}

/******************************************************************************\
* Failures.
\******************************************************************************/

// One failing call with its handles made from settings that log to *log.
struct Failure {
  const char *name;
  zor_status status;
  const char *message;  // a part of what the callback receives
  std::function<zor_status(const zor_settings &, Log &)> call;
};

std::string small_jp2() {
  const Picture pic = make_picture(32, 32, 3, 8, false, false);
  PixelsView v;
  view(pic, ZOR_LAYOUT_INTERLEAVED_8, &v);
  EncoderPtr enc = make_encoder(nullptr);
  zor_encode_params p;
  zor_encode_params_init(&p);
  p.format = ZOR_FORMAT_JP2;
  zor_status st;
  return encode_memory(enc.get(), &v.px, &p, &st);
}

zor_status create_with(const zor_settings &s, const std::function<void(zor_settings &)> &edit) {
  zor_settings t = s;
  edit(t);
  zor_decoder *d = nullptr;
  const zor_status st = zor_decoder_create(&t, &d);
  EXPECT_EQ(d, nullptr);
  zor_decoder_destroy(d);
  return st;
}

zor_status open_bytes(const zor_settings &s, const std::string &bytes, zor_format f,
                      DecoderPtr *out) {
  zor_decoder *d = nullptr;
  EXPECT_EQ(zor_decoder_create(&s, &d), ZOR_STATUS_OK);
  out->reset(d);
  return zor_decoder_open_memory(d, bytes.data(), bytes.size(), f);
}

zor_status read_header_of(const zor_settings &s, const std::string &bytes) {
  DecoderPtr d;
  if (zor_status st = open_bytes(s, bytes, ZOR_FORMAT_AUTO, &d)) return st;
  zor_info info;
  info.size = sizeof info;
  return zor_decoder_read_header(d.get(), &info);
}

zor_status decode8_of(const zor_settings &s, const std::string &bytes, size_t size, size_t stride,
                      zor_layout layout = ZOR_LAYOUT_INTERLEAVED_8, size_t offset = 0) {
  DecoderPtr d;
  if (zor_status st = open_bytes(s, bytes, ZOR_FORMAT_AUTO, &d)) return st;
  std::vector<uint32_t> buf(size / 4 + 2);
  return zor_decoder_decode(d.get(), layout, reinterpret_cast<char *>(buf.data()) + offset, size,
                            stride);
}

// Encodes a 4 x 3 RGB picture after edit has changed the pixels or the
// parameters.
zor_status encode_with(const zor_settings &s,
                       const std::function<void(zor_pixels &, zor_encode_params &)> &edit) {
  static const uint8_t rgb[4 * 3 * 3] = {0};
  zor_encoder *e = nullptr;
  EXPECT_EQ(zor_encoder_create(&s, &e), ZOR_STATUS_OK);
  EncoderPtr enc(e);
  zor_pixels px;
  zor_pixels_init(&px);
  px.data = rgb;
  px.width = 4;
  px.height = 3;
  px.num_components = 3;
  zor_encode_params p;
  zor_encode_params_init(&p);
  p.format = ZOR_FORMAT_JP2;
  edit(px, p);
  void *data = nullptr;
  size_t size = 1;
  const zor_status st = zor_encoder_encode_memory(e, &px, &p, &data, &size);
  if (st) {
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
  }
  zor_free(data);
  return st;
}

TEST(ZorvikApi, EveryFailureHasItsStatusAndMessage) {
  zor_init();
  const std::string jp2 = small_jp2();
  const std::string pnm =
      zortest::pnm(20, 10, 3, 255, [](int x, int y, int c) { return x + y + c; });
  const std::string grey420 = [] {
    ImagePtr image = subsampled_image(16, 16, {{1, 1}, {2, 2}}, 8);
    return encode_image(image.get(), "jpc", "");
  }();
  zortest::TempDir dir;
  const std::string missing = dir.file("missing.jp2");
  const std::string unwritable = dir.file("no/such/dir/out.jp2");
  const auto px = [](std::function<void(zor_pixels &)> f) {
    return [f](const zor_settings &s, Log &) {
      return encode_with(s, [&](zor_pixels &p, zor_encode_params &) { f(p); });
    };
  };
  const auto par = [](std::function<void(zor_encode_params &)> f) {
    return [f](const zor_settings &s, Log &) {
      return encode_with(s, [&](zor_pixels &, zor_encode_params &p) { f(p); });
    };
  };
  static const uint8_t bright[4 * 3 * 3] = {0, 0, 0, 200};
  static const double falling[] = {0.5, 0.2};

  const Failure kFailures[] = {
      // Settings.
      {"short settings record", ZOR_STATUS_INVALID_ARGUMENT, "settings record of",
       [](const zor_settings &s, Log &) {
         return create_with(s, [](zor_settings &t) { t.size = offsetof(zor_settings, tile); });
       }},
      {"settings from a newer interface", ZOR_STATUS_UNSUPPORTED, "does not know",
       [](const zor_settings &s, Log &) {
         struct Newer {
           zor_settings s;
           int future;
         } n;
         n.s = s;
         n.s.size = sizeof n;
         n.future = 1;
         zor_decoder *d = nullptr;
         return zor_decoder_create(&n.s, &d);
       }},
      {"too many threads", ZOR_STATUS_INVALID_ARGUMENT, "thread count 1025 (at most 1024)",
       [](const zor_settings &s, Log &) {
         return create_with(s, [](zor_settings &t) { t.threads = 1025; });
       }},
      {"encoder threads", ZOR_STATUS_INVALID_ARGUMENT, "thread count 1025 (at most 1024)",
       [](const zor_settings &s, Log &) {
         zor_settings t = s;
         t.threads = 1025;
         zor_encoder *e = nullptr;
         return zor_encoder_create(&t, &e);
       }},
      {"negative threads", ZOR_STATUS_INVALID_ARGUMENT, "thread count",
       [](const zor_settings &s, Log &) {
         return create_with(s, [](zor_settings &t) { t.threads = -1; });
       }},
      {"reduce", ZOR_STATUS_INVALID_ARGUMENT, "reduce value 33",
       [](const zor_settings &s, Log &) {
         return create_with(s, [](zor_settings &t) { t.reduce = 33; });
       }},
      {"layers", ZOR_STATUS_INVALID_ARGUMENT, "layer count",
       [](const zor_settings &s, Log &) {
         return create_with(s, [](zor_settings &t) { t.layers = -2; });
       }},
      {"budget", ZOR_STATUS_INVALID_ARGUMENT, "sample budget",
       [](const zor_settings &s, Log &) {
         return create_with(s, [](zor_settings &t) { t.max_samples = -1; });
       }},
      {"empty region", ZOR_STATUS_INVALID_ARGUMENT, "empty region",
       [](const zor_settings &s, Log &) {
         return create_with(s, [](zor_settings &t) { t.region_width = 8; });
       }},
      {"region and tile", ZOR_STATUS_INVALID_ARGUMENT, "cannot both",
       [](const zor_settings &s, Log &) {
         return create_with(s, [](zor_settings &t) {
           t.region_width = t.region_height = 8;
           t.tile = 0;
         });
       }},
      {"region outside the image", ZOR_STATUS_CORRUPT_DATA, "does not lie within",
       [&](const zor_settings &s, Log &) {
         zor_settings t = s;
         t.region_x = 30;
         t.region_width = t.region_height = 8;
         return read_header_of(t, jp2);
       }},
      {"tile beyond the tiles", ZOR_STATUS_CORRUPT_DATA, "tile 1 does not exist",
       [&](const zor_settings &s, Log &) {
         zor_settings t = s;
         t.tile = 1;
         return read_header_of(t, jp2);
       }},
      {"region of a PNM image", ZOR_STATUS_UNSUPPORTED, "JPEG-2000 inputs only",
       [&](const zor_settings &s, Log &) {
         zor_settings t = s;
         t.region_width = t.region_height = 4;
         return read_header_of(t, pnm);
       }},
      {"tile number", ZOR_STATUS_INVALID_ARGUMENT, "tile number",
       [](const zor_settings &s, Log &) {
         return create_with(s, [](zor_settings &t) { t.tile = -2; });
       }},
      {"no place for the decoder", ZOR_STATUS_INVALID_ARGUMENT, "no place for the decoder",
       [](const zor_settings &s, Log &) { return zor_decoder_create(&s, nullptr); }},
      // Inputs.
      {"missing file", ZOR_STATUS_IO_ERROR, "cannot open",
       [&](const zor_settings &s, Log &) {
         DecoderPtr d = make_decoder(&s);
         return zor_decoder_open_file(d.get(), missing.c_str(), ZOR_FORMAT_AUTO);
       }},
      {"no path", ZOR_STATUS_INVALID_ARGUMENT, "no path",
       [](const zor_settings &s, Log &) {
         DecoderPtr d = make_decoder(&s);
         return zor_decoder_open_file(d.get(), nullptr, ZOR_FORMAT_AUTO);
       }},
      {"unrecognised bytes", ZOR_STATUS_UNKNOWN_FORMAT, "unknown image format",
       [](const zor_settings &s, Log &) {
         DecoderPtr d;
         return open_bytes(s, "this is not an image", ZOR_FORMAT_AUTO, &d);
       }},
      {"empty input", ZOR_STATUS_UNKNOWN_FORMAT, "unknown image format",
       [](const zor_settings &s, Log &) {
         DecoderPtr d;
         return open_bytes(s, "", ZOR_FORMAT_AUTO, &d);
       }},
      {"format value", ZOR_STATUS_INVALID_ARGUMENT, "unknown format value 99",
       [](const zor_settings &s, Log &) {
         DecoderPtr d;
         return open_bytes(s, "P5", static_cast<zor_format>(99), &d);
       }},
      {"null data", ZOR_STATUS_INVALID_ARGUMENT, "no data",
       [](const zor_settings &s, Log &) {
         DecoderPtr d = make_decoder(&s);
         return zor_decoder_open_memory(d.get(), nullptr, 5, ZOR_FORMAT_AUTO);
       }},
      {"failing read callback", ZOR_STATUS_IO_ERROR, "read callback failed",
       [](const zor_settings &s, Log &) {
         DecoderPtr d = make_decoder(&s);
         return zor_decoder_open_callback(
             d.get(), [](void *, void *, size_t) -> ptrdiff_t { return -1; }, nullptr,
             ZOR_FORMAT_AUTO);
       }},
      {"no read callback", ZOR_STATUS_INVALID_ARGUMENT, "no read callback",
       [](const zor_settings &s, Log &) {
         DecoderPtr d = make_decoder(&s);
         return zor_decoder_open_callback(d.get(), nullptr, nullptr, ZOR_FORMAT_AUTO);
       }},
      {"header without input", ZOR_STATUS_NO_INPUT, "has no input",
       [](const zor_settings &s, Log &) {
         DecoderPtr d = make_decoder(&s);
         zor_info info;
         info.size = sizeof info;
         return zor_decoder_read_header(d.get(), &info);
       }},
      {"decode without input", ZOR_STATUS_NO_INPUT, "has no input",
       [](const zor_settings &s, Log &) {
         DecoderPtr d = make_decoder(&s);
         char b[4];
         return zor_decoder_decode(d.get(), ZOR_LAYOUT_INTERLEAVED_8, b, 4, 0);
       }},
      {"input after a failed open", ZOR_STATUS_NO_INPUT, "has no input",
       [&](const zor_settings &s, Log &) {
         DecoderPtr d;
         EXPECT_EQ(open_bytes(s, jp2, ZOR_FORMAT_AUTO, &d), ZOR_STATUS_OK);
         EXPECT_EQ(zor_decoder_open_file(d.get(), missing.c_str(), ZOR_FORMAT_AUTO),
                   ZOR_STATUS_IO_ERROR);
         size_t size;
         return zor_decoder_buffer_size(d.get(), ZOR_LAYOUT_PLANAR_32, &size);
       }},
      {"info record", ZOR_STATUS_INVALID_ARGUMENT, "image description record",
       [&](const zor_settings &s, Log &) {
         DecoderPtr d;
         open_bytes(s, jp2, ZOR_FORMAT_AUTO, &d);
         zor_info info;
         info.size = 8;
         return zor_decoder_read_header(d.get(), &info);
       }},
      {"no code stream in the code-stream box", ZOR_STATUS_CORRUPT_DATA,
       "cannot decode the jp2 data",
       [&](const zor_settings &s, Log &) {
         const std::string junk = jp2.substr(0, jp2.find("jp2c") + 4) + "not a code stream";
         return decode8_of(s, junk, 32 * 32 * 3, 0);
       }},
      {"header of a broken file", ZOR_STATUS_CORRUPT_DATA, "cannot decode the jp2 data",
       [&](const zor_settings &s, Log &) {
         return read_header_of(s, jp2.substr(0, jp2.find("jp2c") + 4) + "not a code stream");
       }},
      {"forced wrong format", ZOR_STATUS_CORRUPT_DATA, "cannot decode the pgx data",
       [&](const zor_settings &s, Log &) {
         DecoderPtr d;
         EXPECT_EQ(open_bytes(s, jp2, ZOR_FORMAT_PGX, &d), ZOR_STATUS_OK);
         zor_info info;
         info.size = sizeof info;
         return zor_decoder_read_header(d.get(), &info);
       }},
      // Budgets: from the main header, from a decoded image, and from the
      // JPEG-2000 decoder's own checks.
      {"budget by header", ZOR_STATUS_LIMIT_EXCEEDED, "exceeds the sample budget of 3000",
       [&](const zor_settings &s, Log &) {
         zor_settings t = s;
         t.max_samples = 3000;
         return read_header_of(t, jp2);
       }},
      {"budget by image", ZOR_STATUS_LIMIT_EXCEEDED, "exceeds the sample budget of 500",
       [&](const zor_settings &s, Log &) {
         zor_settings t = s;
         t.max_samples = 500;
         return decode8_of(t, pnm, 600, 0);
       }},
      {"budget in the decoder", ZOR_STATUS_LIMIT_EXCEEDED, "(maxsamples)",
       [&](const zor_settings &s, Log &) {
         zor_settings t = s;
         t.max_samples = 3000;
         return decode8_of(t, jp2, 32 * 32 * 3, 0);
       }},
      // Buffers.
      {"buffer too small", ZOR_STATUS_BUFFER_TOO_SMALL, "the image needs 3072",
       [&](const zor_settings &s, Log &) { return decode8_of(s, jp2, 3071, 0); }},
      {"planar buffer too small", ZOR_STATUS_BUFFER_TOO_SMALL, "the image needs 12288",
       [&](const zor_settings &s, Log &) {
         return decode8_of(s, jp2, 12287, 0, ZOR_LAYOUT_PLANAR_32);
       }},
      {"layout", ZOR_STATUS_INVALID_ARGUMENT, "unknown sample layout 7",
       [&](const zor_settings &s, Log &) {
         return decode8_of(s, jp2, 99999, 0, static_cast<zor_layout>(7));
       }},
      {"short stride", ZOR_STATUS_INVALID_ARGUMENT, "shorter than a row",
       [&](const zor_settings &s, Log &) { return decode8_of(s, jp2, 99999, 95); }},
      {"planar stride", ZOR_STATUS_INVALID_ARGUMENT, "takes no stride",
       [&](const zor_settings &s, Log &) {
         return decode8_of(s, jp2, 99999, 128, ZOR_LAYOUT_PLANAR_32);
       }},
      {"misaligned 16-bit buffer", ZOR_STATUS_INVALID_ARGUMENT, "aligned",
       [&](const zor_settings &s, Log &) {
         return decode8_of(s, jp2, 99999, 0, ZOR_LAYOUT_INTERLEAVED_16, 1);
       }},
      {"interleaving unequal components", ZOR_STATUS_UNSUPPORTED, "differ in size",
       [&](const zor_settings &s, Log &) { return decode8_of(s, grey420, 99999, 0); }},
      {"no buffer", ZOR_STATUS_INVALID_ARGUMENT, "no buffer",
       [&](const zor_settings &s, Log &) {
         DecoderPtr d;
         open_bytes(s, jp2, ZOR_FORMAT_AUTO, &d);
         return zor_decoder_decode(d.get(), ZOR_LAYOUT_INTERLEAVED_8, nullptr, 100, 0);
       }},
      // Pixels.
      {"no pixels", ZOR_STATUS_INVALID_ARGUMENT, "no pixels",
       [](const zor_settings &s, Log &) {
         EncoderPtr e = make_encoder(&s);
         zor_encode_params p;
         zor_encode_params_init(&p);
         p.format = ZOR_FORMAT_JP2;
         void *data;
         size_t size;
         return zor_encoder_encode_memory(e.get(), nullptr, &p, &data, &size);
       }},
      {"pixels layout", ZOR_STATUS_INVALID_ARGUMENT, "unknown sample layout 0",
       px([](zor_pixels &p) { p.layout = static_cast<zor_layout>(0); })},
      {"pixels record", ZOR_STATUS_INVALID_ARGUMENT, "pixels record of 4 bytes",
       px([](zor_pixels &p) { p.size = 4; })},
      {"no sample data", ZOR_STATUS_INVALID_ARGUMENT, "no sample data",
       px([](zor_pixels &p) { p.data = nullptr; })},
      {"zero width", ZOR_STATUS_INVALID_ARGUMENT, "image size 0 x 3",
       px([](zor_pixels &p) { p.width = 0; })},
      {"no components", ZOR_STATUS_INVALID_ARGUMENT, "component count 0",
       px([](zor_pixels &p) { p.num_components = 0; })},
      {"precision", ZOR_STATUS_INVALID_ARGUMENT, "invalid precision 9",
       px([](zor_pixels &p) { p.precision = 9; })},
      {"sample beyond the precision", ZOR_STATUS_INVALID_ARGUMENT,
       "sample 200 of component 0 at (1, 0) is outside the 4-bit range", px([](zor_pixels &p) {
         p.precision = 4;
         p.data = bright;
       })},
      {"signed interleaved", ZOR_STATUS_INVALID_ARGUMENT, "signed samples",
       px([](zor_pixels &p) { p.is_signed = 1; })},
      {"short pixel stride", ZOR_STATUS_INVALID_ARGUMENT, "shorter than a row",
       px([](zor_pixels &p) { p.stride = 11; })},
      {"colour space", ZOR_STATUS_INVALID_ARGUMENT, "unknown colour space code 0x123",
       px([](zor_pixels &p) { p.colour_space = 0x123; })},
      // Parameters.
      {"no format", ZOR_STATUS_INVALID_ARGUMENT, "invalid output format 0",
       par([](zor_encode_params &p) { p.format = ZOR_FORMAT_AUTO; })},
      {"parameters record", ZOR_STATUS_INVALID_ARGUMENT, "encoding parameters record",
       par([](zor_encode_params &p) { p.size = 0; })},
      {"irreversible without a rate", ZOR_STATUS_INVALID_ARGUMENT, "needs a rate or a ratio",
       par([](zor_encode_params &p) { p.mode = ZOR_MODE_IRREVERSIBLE; })},
      {"mode", ZOR_STATUS_INVALID_ARGUMENT, "unknown coding mode 5",
       par([](zor_encode_params &p) { p.mode = static_cast<zor_coding_mode>(5); })},
      {"rate", ZOR_STATUS_INVALID_ARGUMENT, "invalid rate 2",
       par([](zor_encode_params &p) { p.rate = 2.0; })},
      {"ratio", ZOR_STATUS_INVALID_ARGUMENT, "invalid ratio 0.5",
       par([](zor_encode_params &p) { p.ratio = 0.5; })},
      {"rate and ratio", ZOR_STATUS_INVALID_ARGUMENT, "not both", par([](zor_encode_params &p) {
         p.rate = 0.1;
         p.ratio = 10;
       })},
      {"levels", ZOR_STATUS_INVALID_ARGUMENT, "decomposition levels 33",
       par([](zor_encode_params &p) { p.levels = 33; })},
      {"code-block width", ZOR_STATUS_INVALID_ARGUMENT, "code-block size 48 x 64",
       par([](zor_encode_params &p) { p.cblk_width = 48; })},
      {"code-block area", ZOR_STATUS_INVALID_ARGUMENT, "code-block size 128 x 64",
       par([](zor_encode_params &p) { p.cblk_width = 128; })},
      {"precinct", ZOR_STATUS_INVALID_ARGUMENT, "precinct size 1",
       par([](zor_encode_params &p) { p.precinct_height = 1; })},
      {"progression", ZOR_STATUS_INVALID_ARGUMENT, "progression order 9",
       par([](zor_encode_params &p) { p.progression = static_cast<zor_progression>(9); })},
      {"layers without rates", ZOR_STATUS_INVALID_ARGUMENT, "need the rates of the first 2",
       par([](zor_encode_params &p) { p.layers = 3; })},
      {"falling layer rates", ZOR_STATUS_INVALID_ARGUMENT, "rate 0.2 of layer 1",
       par([](zor_encode_params &p) {
         p.layers = 3;
         p.layer_rates = falling;
       })},
      {"layer rate above the total", ZOR_STATUS_INVALID_ARGUMENT, "rate 0.5 of layer 0",
       par([](zor_encode_params &p) {
         p.layers = 2;
         p.layer_rates = falling;
         p.rate = 0.3;
       })},
      {"too many layers", ZOR_STATUS_INVALID_ARGUMENT, "number of layers 257",
       par([](zor_encode_params &p) { p.layers = 257; })},
      {"markers", ZOR_STATUS_INVALID_ARGUMENT, "unknown marker flags 0x10",
       par([](zor_encode_params &p) { p.markers = 0x10; })},
      {"quality", ZOR_STATUS_INVALID_ARGUMENT, "JPEG quality 101", par([](zor_encode_params &p) {
         p.format = ZOR_FORMAT_JPG;
         p.quality = 101;
       })},
      // PNM holds grey and RGB samples only.
      {"codec refuses the image", ZOR_STATUS_ENCODE_FAILED, "cannot encode the image as pnm",
       [](const zor_settings &s, Log &) {
         return encode_with(s, [](zor_pixels &p, zor_encode_params &params) {
           p.colour_space = ZOR_CLRSPC_CIELAB;
           params.format = ZOR_FORMAT_PNM;
         });
       }},
      // Outputs.
      {
          "unwritable file", ZOR_STATUS_IO_ERROR, "cannot create",
          [&](const zor_settings &s, Log &) {
            EncoderPtr e = make_encoder(&s);
            static const uint8_t grey[4] = {1, 2, 3, 4};
            zor_pixels p;
            zor_pixels_init(&p);
            p.data = grey;
            p.width = 2;
            p.height = 2;
            p.num_components = 1;
            zor_encode_params params;
            zor_encode_params_init(&params);
            params.format = ZOR_FORMAT_PNM;
            return zor_encoder_encode_file(e.get(), &p, &params, unwritable.c_str());
          }},
      {"failing write callback", ZOR_STATUS_IO_ERROR, "write callback failed",
       [](const zor_settings &s, Log &) {
         EncoderPtr e = make_encoder(&s);
         static const uint8_t grey[4] = {1, 2, 3, 4};
         zor_pixels p;
         zor_pixels_init(&p);
         p.data = grey;
         p.width = 2;
         p.height = 2;
         p.num_components = 1;
         zor_encode_params params;
         zor_encode_params_init(&params);
         params.format = ZOR_FORMAT_PGX;
         return zor_encoder_encode_callback(
             e.get(), &p, &params, [](void *, const void *, size_t) { return 1; }, nullptr);
       }},
      {"no place for the output", ZOR_STATUS_INVALID_ARGUMENT, "no place for the output",
       [](const zor_settings &s, Log &) {
         EncoderPtr e = make_encoder(&s);
         return zor_encoder_encode_memory(e.get(), nullptr, nullptr, nullptr, nullptr);
       }},
  };

  std::vector<zor_status> seen;
  for (const Failure &k : kFailures) {
    SCOPED_TRACE(k.name);
    Log log;
    const zor_settings s = settings_for(&log);
    Fd2Capture fd2;
    const zor_status st = k.call(s, log);
    EXPECT_EQ(fd2.stop(), "");
    EXPECT_EQ(st, k.status) << zor_status_str(st) << "\n" << log.all();
    EXPECT_NE(log.all().find(k.message), std::string::npos) << log.all();
    ASSERT_FALSE(log.messages.empty());
    // Each problem is reported once, and the interface's own message comes
    // last and names the failure.
    EXPECT_EQ(std::adjacent_find(log.messages.begin(), log.messages.end()), log.messages.end())
        << log.all();
    EXPECT_EQ(log.messages.back().rfind("error: ", 0), 0u) << log.messages.back();
    seen.push_back(st);
  }
  // Every failure status is reachable.
  for (int st = ZOR_STATUS_INVALID_ARGUMENT; st <= ZOR_STATUS_NO_INPUT; ++st) {
    if (st == ZOR_STATUS_OUT_OF_MEMORY) continue;
    EXPECT_NE(std::find(seen.begin(), seen.end(), static_cast<zor_status>(st)), seen.end())
        << zor_status_str(static_cast<zor_status>(st));
  }
}

TEST(ZorvikApi, StatusTexts) {
  std::vector<std::string> texts;
  for (int st = ZOR_STATUS_OK; st <= ZOR_STATUS_NO_INPUT; ++st) {
    texts.push_back(zor_status_str(static_cast<zor_status>(st)));
    EXPECT_NE(texts.back(), "unknown status") << st;
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
  EXPECT_STREQ(zor_status_str(static_cast<zor_status>(-1)), "unknown status");
  EXPECT_STREQ(zor_status_str(ZOR_STATUS_OK), "success");
}

// Calls without a handle cannot reach a callback: they fail and say so on
// standard error.
TEST(ZorvikApi, NullHandles) {
  Fd2Capture fd2;
  zor_info info;
  info.size = sizeof info;
  size_t size;
  EXPECT_EQ(zor_decoder_open_memory(nullptr, "x", 1, ZOR_FORMAT_AUTO), ZOR_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(zor_decoder_read_header(nullptr, &info), ZOR_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(zor_decoder_buffer_size(nullptr, ZOR_LAYOUT_PLANAR_32, &size),
            ZOR_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(zor_encoder_encode_file(nullptr, nullptr, nullptr, "x"), ZOR_STATUS_INVALID_ARGUMENT);
  zor_decoder_destroy(nullptr);
  zor_encoder_destroy(nullptr);
  EXPECT_NE(fd2.stop().find("error: no decoder given\n"), std::string::npos);
}

// Warnings go to the callback too, and the call goes on.
TEST(ZorvikApi, MisplacedParametersDrawWarnings) {
  Log log;
  const zor_settings s = settings_for(&log);
  Fd2Capture fd2;
  EXPECT_EQ(encode_with(s,
                        [](zor_pixels &, zor_encode_params &p) {
                          p.format = ZOR_FORMAT_PNM;
                          p.levels = 2;
                          p.quality = 50;
                        }),
            ZOR_STATUS_OK);
  EXPECT_EQ(fd2.stop(), "");
  EXPECT_EQ(log.all(),
            "warning: the JPEG-2000 parameters do not apply to pnm output; ignored\n"
            "warning: the quality does not apply to pnm output; ignored\n");
}

// A failed file encoding leaves an existing file as it was.
TEST(ZorvikApi, FailedEncodingKeepsTheFile) {
  zortest::TempDir dir;
  const std::string path = dir.file("keep.jp2");
  zortest::write_file(path, "old contents");
  Log log;
  const zor_settings s = settings_for(&log);
  EncoderPtr enc = make_encoder(&s);
  static const uint8_t grey[4] = {1, 2, 3, 4};
  zor_pixels p;
  zor_pixels_init(&p);
  p.data = grey;
  p.width = 2;
  p.height = 2;
  p.num_components = 1;
  zor_encode_params params;
  zor_encode_params_init(&params);
  params.format = ZOR_FORMAT_JP2;
  params.mode = ZOR_MODE_IRREVERSIBLE;
  EXPECT_EQ(zor_encoder_encode_file(enc.get(), &p, &params, path.c_str()),
            ZOR_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(zortest::read_file(path), "old contents");
}

// Records may grow: a longer record whose extra fields are zero is taken, and
// the header description fills no more than the caller's record holds.
TEST(ZorvikApi, RecordsCarryTheirSize) {
  struct Newer {
    zor_settings s;
    int64_t future;
  } n;
  zor_settings_init(&n.s);
  n.s.size = sizeof n;
  n.future = 0;
  zor_decoder *d = nullptr;
  ASSERT_EQ(zor_decoder_create(&n.s, &d), ZOR_STATUS_OK);
  DecoderPtr dec(d);
  const std::string jp2 = small_jp2();
  ASSERT_EQ(zor_decoder_open_memory(d, jp2.data(), jp2.size(), ZOR_FORMAT_AUTO), ZOR_STATUS_OK);
  struct Bigger {
    zor_info info;
    unsigned char tail[16];
  } b;
  std::memset(&b, 0xab, sizeof b);
  b.info.size = sizeof b;
  ASSERT_EQ(zor_decoder_read_header(d, &b.info), ZOR_STATUS_OK);
  EXPECT_EQ(b.info.size, sizeof b);
  EXPECT_EQ(b.info.width, 32u);
  EXPECT_EQ(b.tail[0], 0xab);
  EXPECT_EQ(b.tail[15], 0xab);
}

/******************************************************************************\
* Messages.
\******************************************************************************/

// Dumps written in pieces (an unknown marker segment's, the debug dumps of
// every segment) reach the callback as whole lines, and nothing reaches
// standard error.
TEST(ZorvikApi, DumpsReachTheCallbackLineByLine) {
  const Picture pic = make_picture(16, 16, 1, 8, false, false);
  PixelsView v;
  view(pic, ZOR_LAYOUT_INTERLEAVED_8, &v);
  EncoderPtr enc = make_encoder(nullptr);
  zor_encode_params p;
  zor_encode_params_init(&p);
  p.format = ZOR_FORMAT_JPC;
  zor_status st;
  std::string bytes = encode_memory(enc.get(), &v.px, &p, &st);
  ASSERT_EQ(st, ZOR_STATUS_OK);
  // An unknown segment after SIZ.
  const size_t cod = bytes.find("\xff\x52");
  ASSERT_NE(cod, std::string::npos);
  bytes.insert(cod, std::string("\xff\x6f\x00\x05\xab\xcd\xef", 7));

  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    Log log;
    const zor_settings s = settings_for(&log);
    const int old = zor_setdbglevel(level);
    Fd2Capture fd2;
    std::vector<uint8_t> buf(256);
    EXPECT_EQ(decode8_of(s, bytes, buf.size(), 0), ZOR_STATUS_OK);
    zor_setdbglevel(old);
    EXPECT_EQ(fd2.stop(), "");
    const std::string all = log.all();
    EXPECT_NE(all.find("warning: ignoring unknown marker segment\n"), std::string::npos) << all;
    EXPECT_NE(all.find("type = 0xff6f"), std::string::npos) << all;
    // One message per line; the unknown segment's dump, which by its format
    // ends without a newline, arrives whole before the next message (at
    // higher debug levels the next segment's dump continues its line, as on
    // standard error).
    for (size_t i = 0; i < log.messages.size(); ++i) {
      const std::string &m = log.messages[i];
      ASSERT_FALSE(m.empty());
      if (m.rfind("type = 0xff6f", 0) == 0) {
        if (level == 0) {
          EXPECT_EQ(m, "type = 0xff6f (UNKNOWN); len = 5;ab cd ef ");
          ASSERT_GT(i, 0u);
          EXPECT_EQ(log.messages[i - 1], "warning: ignoring unknown marker segment\n");
        }
      } else {
        EXPECT_EQ(m.find('\n'), m.size() - 1) << m;
      }
    }
    if (level > 0) {
      // Every segment is dumped at debug levels above 0.
      EXPECT_NE(all.find("(SIZ)"), std::string::npos) << all;
    }
  }
}

/******************************************************************************\
* Threads.
\******************************************************************************/

// Start-up is idempotent: starting several times registers the formats once,
// so the registry keeps room for the rest of its capacity.
TEST(ZorvikApi, StartingTwiceRegistersOnce) {
  zor_cleanup();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(zor_init(), 0);
  int free_slots = 0;
  const zor_image_fmtops_t none = {nullptr, nullptr, nullptr};
  while (zor_image_addfmt(100 + free_slots, "spare", "spare", "", &none) == 0) ++free_slots;
  zor_cleanup();
  ASSERT_EQ(zor_init(), 0);
  int formats = 0;
  for (int id = 0; zor_image_lookupfmtbyid(id); ++id) ++formats;
  // The ten entries of the start-up table (and any optional codecs).
  EXPECT_GE(formats, 8);
  EXPECT_LE(free_slots, ZOR_IMAGE_MAXFMTS - 10);
  EXPECT_GE(free_slots, ZOR_IMAGE_MAXFMTS - 16);
}

// Two threads, each with its own handles, encode and decode at once: their
// results are right and each one's messages reach its own callback only.
TEST(ZorvikApi, TwoThreadsWithSeparateHandles) {
  // Both threads start the library themselves.
  zor_cleanup();
  struct Worker {
    zor_format format;
    zor_coding_mode mode;
    Log log;
    std::atomic<int> failures{0};
  };
  Worker workers[2];
  workers[0].format = ZOR_FORMAT_JP2;
  workers[0].mode = ZOR_MODE_REVERSIBLE;
  workers[1].format = ZOR_FORMAT_JPC;
  workers[1].mode = ZOR_MODE_IRREVERSIBLE;
  auto run = [](Worker *w, int seed) {
    const zor_settings s = settings_for(&w->log);
    zor_encoder *e = nullptr;
    zor_decoder *d = nullptr;
    if (zor_encoder_create(&s, &e) || zor_decoder_create(&s, &d)) {
      ++w->failures;
      return;
    }
    for (int i = 0; i < 6; ++i) {
      const Picture pic = make_picture(72 + seed * 8, 40 + i, 3, 8, false, true);
      PixelsView v;
      view(pic, ZOR_LAYOUT_INTERLEAVED_8, &v);
      zor_encode_params p;
      zor_encode_params_init(&p);
      p.format = w->format;
      p.mode = w->mode;
      if (w->mode == ZOR_MODE_IRREVERSIBLE) p.rate = 0.2;
      void *data = nullptr;
      size_t size = 0;
      zor_info info;
      zor_status st;
      if (zor_encoder_encode_memory(e, &v.px, &p, &data, &size) ||
          zor_decoder_open_memory(d, data, size, ZOR_FORMAT_AUTO)) {
        ++w->failures;
      } else {
        const std::vector<int32_t> got = decode_planar(d, &info, &st);
        if (st || (w->mode == ZOR_MODE_REVERSIBLE ? got != pic.planes : psnr(pic, got) < 30)) {
          ++w->failures;
        }
      }
      zor_free(data);
      // One failure and one warning each time, for the log to carry.
      if (zor_decoder_open_memory(d, "junk", 4, ZOR_FORMAT_AUTO) != ZOR_STATUS_UNKNOWN_FORMAT) {
        ++w->failures;
      }
      p.format = ZOR_FORMAT_PGX;
      p.layers = 1;
      zor_pixels grey = v.px;
      grey.num_components = 1;
      if (zor_encoder_encode_memory(e, &grey, &p, &data, &size)) ++w->failures;
      zor_free(data);
    }
    zor_decoder_destroy(d);
    zor_encoder_destroy(e);
  };
  std::thread a(run, &workers[0], 0);
  std::thread b(run, &workers[1], 1);
  a.join();
  b.join();
  for (Worker &w : workers) {
    EXPECT_EQ(w.failures.load(), 0) << w.log.all();
    // 6 rounds of one unknown input each, and a warning for the irreversible
    // worker's JPEG-2000 parameters given to PGX.
    int unknown = 0, warnings = 0;
    for (const std::string &m : w.log.messages) {
      if (m == "error: unknown image format\n") ++unknown;
      if (m.find("do not apply to pgx") != std::string::npos) ++warnings;
    }
    EXPECT_EQ(unknown, 6);
    EXPECT_EQ(warnings, w.mode == ZOR_MODE_IRREVERSIBLE ? 6 : 0);
  }
  zor_init();
}

}  // namespace
