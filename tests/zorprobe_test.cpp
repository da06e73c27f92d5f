#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zortest.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_init.h"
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
  zor_init();
  if (zor_image_strtofmt("mif") < 0) {
    GTEST_SKIP() << "needs the MIF codec, which can describe an image with no components";
  }
  auto r = run({probe()}, "MIF\nend\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cannot load image\n");
}

TEST(Zorprobe, UsageAndVersion) {
  const std::string kUsage = "usage:\n" + probe() + " [-f image_file]\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-x"}, {"-f"}}) {
    args.insert(args.begin(), probe());
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    size_t banner = r.err.find("Image Information Utility (Version ");
    ASSERT_NE(banner, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - kUsage.size()), kUsage);
  }
  auto v = run({probe(), "--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string(zor_getversion()) + "\n");
}

}  // namespace
