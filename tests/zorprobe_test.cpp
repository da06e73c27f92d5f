/*
 * Runs the zorprobe program on images given by path or through standard input and checks the
 * single line it prints: format, component count, then width, height and precision of the first
 * component, and the raw size in bytes. The early tests use small generated inputs with literal
 * expectations. The JPEG-2000 tests either encode a stream with the zorvik program and then damage
 * it, or decode conformance files in this process to build the expected line. Tests that use the
 * image library directly call zor_init first, and those that depend on an optional codec or on
 * external files skip when these are absent.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zortest.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_init.h"
#include "zorvik/zor_stream.h"
#include "zorvik/zor_version.h"

namespace {

using zortest::pnm;
using zortest::run;

std::string probe() {
  return zortest::program("zorprobe");
}

TEST(Zorprobe, SummaryLine) {
  zortest::TempDir dir;
  std::string rgb = pnm(640, 480, 3, 255, [](int x, int y, int c) { return (x + y + c) & 255; });
  std::string path = dir.file("photo.ppm");
  zortest::write_file(path, rgb);

  // The last number is 640 * 480 * 3 samples of 8 bits, which is 921600 bytes.
  auto r = run({probe(), "-f", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pnm 3 640 480 8 921600\n");
  EXPECT_EQ(r.err, "");

  // The same through standard input; --verbose changes nothing.
  r = run({probe(), "--verbose"}, rgb);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pnm 3 640 480 8 921600\n");

  // 12-bit grey PGX: the raw size counts bits, not stored bytes.
  std::string pgx = "PG ML + 12 3 2\n" + std::string(12, '\0');
  r = run({probe()}, pgx);
  EXPECT_EQ(r.status, 0) << r.err;
  // Six samples of 12 bits are 72 bits, or 9 bytes, although the file stores them in 12.
  EXPECT_EQ(r.out, "pgx 1 3 2 12 9\n");
}

TEST(Zorprobe, Failures) {
  zortest::TempDir dir;
  std::string missing = dir.file("missing.pnm");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // The P6 case has a valid signature, so the format is recognised and only the load fails, on its
  // maximum value of 0. Empty input and plain text fail one step earlier and print the extra line
  // about the format.
  const Case kCases[] = {
      {{}, "", "unknown image format\ncannot load image\n"},
      {{}, "hello, world", "unknown image format\ncannot load image\n"},
      {{}, "P6\n2 2\n0\n", "cannot load image\n"},
      {{"-f", missing},
       "",
       "error: cannot read " + missing +
           ": No such file or directory\n"
           "cannot open input image file " +
           missing + "\n"},
      {{"-f", dir.path()},
       "",
       "error: cannot read " + dir.path() +
           ": Is a directory\n"
           "cannot open input image file " +
           dir.path() + "\n"},
  };
  for (const auto &c : kCases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), probe());
    auto r = run(args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Zorprobe, StandardStreams) {
  zortest::TempDir dir;
  std::string grey = pnm(3, 2, 1, 255, [](int x, int, int) { return x; });
  std::string path = dir.file("g.pgm");
  zortest::write_file(path, grey);
  // "-" is standard input.
  auto r = run({probe(), "-f", "-"}, grey);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pnm 1 3 2 8 6\n");
  // The line is the result: losing it is a failure.
  for (const char *args : {"-f \"$1\"", "--version"}) {
    r = run({"sh", "-c", std::string("\"$0\" ") + args + " > /dev/full", probe(), path});
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err, "error: cannot write standard output: No space left on device\n") << args;
  }
  // A file that opens but cannot be read gives the system's reason.
  if (access("/proc/self/mem", F_OK) == 0) {
    r = run({probe(), "-f", "/proc/self/mem"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "error: cannot read /proc/self/mem: Input/output error\n"
              "unknown image format\ncannot load image\n");
  }
}

TEST(Zorprobe, ImageWithoutComponents) {
  // The format registry has to be filled before it can be asked for a codec by name.
  zor_init();
  if (zor_image_strtofmt("mif") < 0) {
    GTEST_SKIP() << "needs the MIF codec, which can describe an image with no components";
  }
  // The line describes component 0, so an image without one has nothing to report and must be
  // refused.
  auto r = run({probe()}, "MIF\nend\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cannot load image\n");
}

TEST(Zorprobe, UsageAndVersion) {
  const std::string kUsage = "usage:\n" + probe() + " [-f image_file]\n";
  // The first element spells out its type because the type of the list cannot be deduced from
  // nested braces alone.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-x"}, {"-f"}}) {
    args.insert(args.begin(), probe());
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Searched for anywhere, since an option error may come before the banner.
    size_t banner = r.err.find("Image Information Utility (Version ");
    ASSERT_NE(banner, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - kUsage.size()), kUsage);
  }
  auto v = run({probe(), "--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string(zor_getversion()) + "\n");
}

}  // namespace

namespace {

// JPEG-2000 inputs are described from their headers: the line is the one
// the whole decode gives, and it stays when the tile data are cut short or
// damaged (which the decoder itself refuses).
TEST(Zorprobe, Jpeg2000FromTheHeadersAlone) {
  zortest::TempDir dir;
  const std::string src = dir.file("src.ppm");
  zortest::write_file(src, pnm(97, 61, 3, 255, [](int x, int y, int c) {
                        return (x * 5 + y * 3 + c * 40 + (x * y) % 7) & 255;
                      }));
  struct Case {
    const char *fmt;
    std::vector<std::string> opts;
    std::string line;
  };
  // The raw size is 97 * 61 * 3 = 17751 bytes. The third case adds tiles and an image offset,
  // neither of which may change the reported size.
  const Case kCases[] = {
      {"jpc", {}, "jpc 3 97 61 8 17751\n"},
      {"jp2", {}, "jp2 3 97 61 8 17751\n"},
      {"jpc", {"tilewidth=32", "tileheight=32", "imgareatlx=5", "imgareatly=3"},
       "jpc 3 97 61 8 17751\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.fmt) + (c.opts.empty() ? "" : " " + c.opts[0]));
    const std::string stream = dir.file(std::string("s.") + c.fmt);
    std::vector<std::string> enc = {zortest::program("zorvik"), "-f", src, "-F", stream, "-T",
                                    c.fmt};
    // Each encoder option is passed with a -O of its own.
    for (const std::string &o : c.opts) enc.insert(enc.end(), {"-O", o});
    auto e = run(enc);
    ASSERT_EQ(e.status, 0) << e.err;
    auto r = run({probe(), "-f", stream});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.line);
    const std::string bytes = zortest::read_file(stream);
    // The first tile's data start after its SOD marker.
    const size_t sod = bytes.find("\xff\x93");
    ASSERT_NE(sod, std::string::npos);
    // Keeps the two marker bytes and four bytes of tile data.
    const std::string cut = bytes.substr(0, sod + 6);
    std::string damaged = bytes;
    // Overwrites up to 198 bytes after the marker and leaves all the headers before it intact.
    for (size_t i = sod + 2; i < damaged.size() && i < sod + 200; ++i) damaged[i] = '\xff';
    for (const std::string &bad : {cut, damaged}) {
      const std::string path = dir.file(std::string("bad.") + c.fmt);
      zortest::write_file(path, bad);
      // A control: if the full decoder accepted the bad stream, the probe's success on it would
      // prove nothing about reading headers only.
      auto whole = run({zortest::program("zorvik"), "-f", path, "-T", "pnm", "-F",
                        dir.file("out.ppm")});
      EXPECT_NE(whole.status, 0) << "the decoder takes the stream: the case shows nothing";
      r = run({probe(), "-f", path});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.line);
      r = run({probe()}, bad);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.line);
    }
  }
  // A main header cut short is still refused.
  const std::string head = zortest::read_file(dir.file("s.jpc")).substr(0, 30);
  auto r = run({probe()}, head);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("cannot load image"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// On the conformance code streams and JP2 files (palettes, component
// mappings, channel definitions, ICC profiles, subsampled components) the
// line read from the headers is the one the whole decode gives.
TEST(Zorprobe, HeadersAgreeWithTheWholeDecode) {
  zor_init();
  const std::string dir = zortest::conformance_dir();
  std::vector<std::string> paths;
  for (int i = 1; i <= 9; ++i) paths.push_back(dir + "/jp2/file" + std::to_string(i) + ".jp2");
  for (const char *n : {"p0_01", "p0_03", "p0_05", "p0_06", "p0_08", "p0_12", "p0_13", "p1_01",
                        "p1_05", "p1_07"}) {
    paths.push_back(dir + "/codestreams/" + n + ".j2k");
  }
  int checked = 0;
  for (const std::string &path : paths) {
    zor_stream_t *in = zor_stream_fopen(path.c_str(), "rb");
    // Files that are not installed are passed over, so a partial set still checks what it has.
    if (!in) continue;
    SCOPED_TRACE(path);
    const int fmt = zor_image_getfmt(in);
    zor_image_t *image = fmt >= 0 ? zor_image_decode(in, fmt, nullptr) : nullptr;
    // Closed before the assertion, which returns from the test when decoding failed.
    zor_stream_close(in);
    ASSERT_NE(image, nullptr);
    // Size and precision come from component 0 even when other components are subsampled, while
    // the raw size covers the whole image.
    const std::string want = std::string(zor_image_fmttostr(fmt)) + " " +
                             std::to_string(zor_image_numcmpts(image)) + " " +
                             std::to_string(zor_image_cmptwidth(image, 0)) + " " +
                             std::to_string(zor_image_cmptheight(image, 0)) + " " +
                             std::to_string(zor_image_cmptprec(image, 0)) + " " +
                             std::to_string(zor_image_rawsize(image)) + "\n";
    zor_image_destroy(image);
    const auto r = run({probe(), "-f", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    ++checked;
  }
  // Skips only when not one file was found, so an empty folder is not reported as a pass.
  if (!checked) GTEST_SKIP() << "no conformance files in " << dir;
}

}  // namespace
