/*
 * Runs the zordiff program as a child process on small generated images and compares its exit
 * status, standard output and standard error with literal expectations. The fixture gives a test
 * its scratch folder: put writes an input there and returns the path, and diff puts the program's
 * path in front of the arguments and runs it. Tests that feed standard input or need a shell call
 * run directly instead. Expected numbers follow from pixel values chosen in each test, so changing
 * a generator lambda means recomputing the output beside it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "zortest.h"
#include "zorvik/zor_version.h"

namespace {

using zortest::pnm;
using zortest::run;

// Begins with the same path string that diff passes as the program, so the tool has to repeat the
// path it was started by. UsageAndVersion compares this text byte for byte with the end of
// standard error.
const std::string kUsage = "usage:\n" + zortest::program("zordiff") +
                           " -f reference_image_file -F other_image_file [-m metric]\n"
                           "The metric argument may assume one of the following values:\n"
                           "    psnr .... peak signal to noise ratio\n"
                           "    mse ..... mean squared error\n"
                           "    rmse .... root mean squared error\n"
                           "    pae ..... peak absolute error\n"
                           "    mae ..... mean absolute error\n"
                           "    equal ... equality (boolean)\n";

class Zordiff : public ::testing::Test {
 protected:
  // Writes an image into the scratch folder and returns its path.
  std::string put(const std::string &name, const std::string &data) {
    std::string path = dir.file(name);
    zortest::write_file(path, data);
    return path;
  }
  // Takes the arguments by value, so the insertion leaves the caller's vector alone.
  zortest::RunResult diff(std::vector<std::string> args) {
    args.insert(args.begin(), zortest::program("zordiff"));
    return run(args);
  }
  // GoogleTest constructs a new fixture object for each test, so names such as a.ppm can recur
  // between tests without clashing.
  zortest::TempDir dir;
};

TEST_F(Zordiff, MetricsOfOneComponent) {
  // Reference 0 0 against 3 1.
  std::string ref = put("ref.pgm", pnm(2, 1, 1, 255, [](int, int, int) { return 0; }));
  std::string other =
      put("other.pgm", pnm(2, 1, 1, 255, [](int x, int, int) { return x == 0 ? 3 : 1; }));
  struct Case {
    const char *metric;
    const char *out;
  };
  // The differences are 3 and 1: pae is the larger, mae (3 + 1) / 2 = 2, mse (9 + 1) / 2 = 5, rmse
  // the square root of 5, and psnr 10 log10(255 * 255 / 5) = 41.14. Note that equal prints 1 for
  // images that differ and 0 for identical ones.
  const Case kCases[] = {{"pae", "3\n"},         {"mae", "2.000000\n"}, {"mse", "5.000000\n"},
                         {"rmse", "2.236068\n"}, {"equal", "1\n"},      {"psnr", "41.141104\n"}};
  for (const auto &c : kCases) {
    auto r = diff({"-f", ref, "-F", other, "-m", c.metric});
    // Differing images are a result and not an error, so the status stays 0.
    EXPECT_EQ(r.status, 0) << c.metric << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.metric;
    EXPECT_EQ(r.err, "") << c.metric;
  }
}

TEST_F(Zordiff, IdenticalImages) {
  std::string data = pnm(5, 4, 3, 255, [](int x, int y, int c) { return x * 40 + y * 7 + c; });
  std::string a = put("a.ppm", data);
  std::string b = put("b.ppm", data);
  struct Case {
    std::vector<std::string> extra;
    const char *out;
  };
  // One line is expected per component, and --max or --min reduces the three to one. A zero mse
  // makes psnr print inf. Without a metric the comparison succeeds and prints nothing.
  const Case kCases[] = {
      {{"-m", "mse"}, "0.000000\n0.000000\n0.000000\n"},
      {{"-m", "pae"}, "0\n0\n0\n"},
      {{"-m", "equal"}, "0\n0\n0\n"},
      {{"-m", "psnr"}, "inf\ninf\ninf\n"},
      {{"-m", "psnr", "--max"}, "inf\n"},
      {{"-m", "psnr", "--min"}, "inf\n"},
      {{}, ""},
  };
  for (const auto &c : kCases) {
    std::vector<std::string> args = {"-f", a, "-F", b};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = diff(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Calling back() on an empty vector is undefined, hence the separate label for the case
    // without options.
    EXPECT_EQ(r.out, c.out) << (c.extra.empty() ? "no metric" : c.extra.back());
  }
}

TEST_F(Zordiff, MaxAndMinOverComponents) {
  // Per-component differences (1, 1), (2, 2), (1, 2): mse 1, 4 and 2.5.
  const int kDelta[3][2] = {{1, 1}, {2, 2}, {1, 2}};
  std::string a = put("a.ppm", pnm(2, 1, 3, 255, [](int, int, int) { return 10; }));
  std::string b =
      put("b.ppm", pnm(2, 1, 3, 255, [&](int x, int, int c) { return 10 + kDelta[c][x]; }));
  struct Case {
    std::vector<std::string> extra;
    const char *out;
  };
  // The last case fixes that --max wins when it follows --min; the opposite order is not covered.
  const Case kCases[] = {
      {{}, "1.000000\n4.000000\n2.500000\n"},
      {{"--max"}, "4.000000\n"},
      {{"--min"}, "1.000000\n"},
      {{"--min", "--max"}, "4.000000\n"},
  };
  for (const auto &c : kCases) {
    std::vector<std::string> args = {"-f", a, "-F", b, "-m", "mse"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = diff(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(Zordiff, DifferenceImageHoldsTheLastComponent) {
  // Component 2 is larger, smaller and equal (300 -> low bits 44) in turn.
  std::string a =
      put("a.ppm",
          pnm(3, 1, 3, 1023, [](int x, int, int c) { return c == 2 ? (x == 2 ? 300 : 100) : 0; }));
  std::string b = put("b.ppm", pnm(3, 1, 3, 1023, [](int x, int, int c) {
                        return c == 2 ? (x == 0 ? 50 : x == 1 ? 150 : 300) : 7;
                      }));
  std::string d = dir.file("diff.ppm");
  auto r = diff({"-f", a, "-F", b, "-d", d});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Red marks a reference sample above the other (100 against 50), green one below it (100 against
  // 150), and equal samples give a grey of their low eight bits: 300 - 256 = 44. Components 0 and
  // 1 are 0 against 7 everywhere, so a result taken from either would be green in all three
  // pixels.
  const int kPixels[3][3] = {{255, 0, 0}, {0, 255, 0}, {44, 44, 44}};
  EXPECT_EQ(zortest::read_file(d),
            pnm(3, 1, 3, 255, [&](int x, int, int c) { return kPixels[x][c]; }));
}

TEST_F(Zordiff, Failures) {
  std::string rgb = put("rgb.ppm", pnm(100, 100, 3, 255, [](int, int, int) { return 1; }));
  std::string narrow = put("narrow.ppm", pnm(100, 99, 3, 255, [](int, int, int) { return 1; }));
  std::string grey = put("grey.pgm", pnm(100, 100, 1, 255, [](int, int, int) { return 1; }));
  std::string deep = put("deep.ppm", pnm(100, 100, 3, 65535, [](int, int, int) { return 1; }));
  std::string junk = put("junk", "not an image");
  // Only the path is made; no file is written there.
  std::string missing = dir.file("missing.pgm");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Standard error is compared whole, so the order of the lines matters: the specific reason comes
  // first and the general message after it. The junk file can be opened, so its cases expect the
  // load message alone. The nodir case compares an image with itself, which leaves the output path
  // as the one thing that can fail.
  const Case kCases[] = {
      {{"-f", rgb, "-F", narrow, "-m", "mse"},
       "error: component 0 is 100 x 100 in " + rgb + " but 100 x 99 in " + narrow +
           "\n"
           "image dimensions differ\n"},
      {{"-f", rgb, "-F", grey},
       "error: " + rgb + " has 3 components, " + grey + " has 1\nnumber of components differ\n"},
      {{"-f", rgb, "-F", deep, "-m", "pae"},
       "error: component 0 has 8 bits in " + rgb + " but 16 in " + deep +
           "\n"
           "precisions differ\n"},
      {{"-f", missing, "-F", rgb},
       "error: cannot read " + missing + ": No such file or directory\ncannot open " + missing +
           "\n"},
      {{"-f", rgb, "-F", missing},
       "error: cannot read " + missing + ": No such file or directory\ncannot open " + missing +
           "\n"},
      {{"-f", rgb, "-F", dir.path()},
       "error: cannot read " + dir.path() + ": Is a directory\ncannot open " + dir.path() + "\n"},
      {{"-f", rgb, "-F", rgb, "-d", dir.file("nodir/diff.ppm")},
       "error: cannot write " + dir.file("nodir/diff.ppm") +
           ": No such file or directory\n"
           "cannot open diff stream\n"},
      {{"-f", junk, "-F", rgb}, "cannot load original image\n"},
      {{"-f", rgb, "-F", junk}, "cannot load reconstructed image\n"},
  };
  for (const auto &c : kCases) {
    auto r = diff(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// "-" reads one of the images from standard input, or writes the
// difference image to standard output after the numbers printed before it.
TEST_F(Zordiff, DashIsAStandardStream) {
  std::string data = pnm(2, 1, 1, 255, [](int x, int, int) { return x; });
  std::string other = pnm(2, 1, 1, 255, [](int x, int, int) { return 3 * x; });
  std::string a = put("a.pgm", data);
  std::string b = put("b.pgm", other);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    // A std::string and not a char pointer, because the expected image contains zero bytes.
    std::string out;
  };
  // The samples are 0 1 against 0 3, so pae is 2. In the third case the image bytes come first and
  // the number after them; its pixels are black (equal) and green (1 is below 3), in three
  // components although the inputs have one.
  const Case kCases[] = {
      {{"-f", "-", "-F", b, "-m", "pae"}, data, "2\n"},
      {{"-f", a, "-F", "-", "-m", "pae"}, other, "2\n"},
      {{"-f", a, "-F", b, "-m", "pae", "-d", "-"},
       "",
       pnm(2, 1, 3, 255, [](int x, int, int c) { return x == 0   ? 0
                                                        : c == 1 ? 255
                                                                 : 0; }) + "2\n"},
  };
  for (const auto &c : kCases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), zortest::program("zordiff"));
    auto r = run(args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // One stream cannot supply both images, so the combination is refused.
  auto r = run({zortest::program("zordiff"), "-f", "-", "-F", "-"}, data);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: -f and -F cannot both be standard input\n");
}

// The numbers are the result: losing them is a failure.
TEST_F(Zordiff, StandardOutputThatCannotBeWritten) {
  std::string a = put("a.pgm", pnm(2, 1, 1, 255, [](int x, int, int) { return x; }));
  for (const char *extra : {"-m", "--version"}) {
    // After sh -c, the argument following the command string becomes $0 and the next one $1: here
    // the program and the image. Linux's /dev/full fails every write with "No space left on
    // device", while standard error stays captured.
    std::string cmd = std::string("\"$0\" ") +
                      (extra[1] == 'm' ? "-f \"$1\" -F \"$1\" -m mse" : "--version") +
                      " > /dev/full";
    auto r = run({"sh", "-c", cmd, zortest::program("zordiff"), a});
    EXPECT_EQ(r.status, 1) << extra;
    EXPECT_EQ(r.err, "error: cannot write standard output: No space left on device\n") << extra;
  }
}

// A comparison that fails leaves an existing difference file as it was.
TEST_F(Zordiff, FailedComparisonKeepsTheDifferenceFile) {
  // Heights 4 and 3 make the comparison fail.
  std::string a = put("a.ppm", pnm(4, 4, 3, 255, [](int, int, int c) { return c; }));
  std::string b = put("b.ppm", pnm(4, 3, 3, 255, [](int, int, int c) { return c; }));
  std::string d = put("d.ppm", "old difference\n");
  auto r = diff({"-f", a, "-F", b, "-d", d});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(zortest::read_file(d), "old difference\n");
  // Exactly the two inputs and the old difference file remain, so a temporary file left behind
  // would also fail the test.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            3);
}

TEST_F(Zordiff, UsageAndVersion) {
  std::string img = put("a.pgm", pnm(2, 2, 1, 255, [](int, int, int) { return 0; }));
  struct Case {
    std::vector<std::string> args;
    std::string before;  // what precedes the banner
  };
  // Even --help is expected to exit with 1 and write to standard error. The psnrx case shows that
  // a metric name must match in full, not just begin like a valid one.
  const Case kCases[] = {
      {{"--help"}, ""},
      {{"-f", img}, ""},
      {{"-f", img, "-F", img, "-m", "psnrx"}, ""},
      {{"-max", "-f", img, "-F", img}, "unknown short option -max\n"},
      {{"-f"}, "missing argument for option -f\n"},
  };
  for (const auto &c : kCases) {
    auto r = diff(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.err.compare(0, c.before.size(), c.before), 0) << r.err;
    std::string rest = r.err.substr(c.before.size());
    EXPECT_EQ(rest.rfind("Image Comparison Utility (Version ", 0), 0u) << r.err;
    // Without this check a shorter text would make the subtraction below wrap around, and substr
    // would throw.
    ASSERT_GE(rest.size(), kUsage.size());
    EXPECT_EQ(rest.substr(rest.size() - kUsage.size()), kUsage);
  }

  // Unlike --help, the version goes to standard output with status 0. It is compared with the
  // library linked into this test.
  auto v = diff({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string(zor_getversion()) + "\n");
}

}  // namespace
