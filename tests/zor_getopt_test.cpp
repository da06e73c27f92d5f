/*
 * Runs zor_getopt over made-up command lines and compares the options found, the final return
 * value, the final zor_optind and the text on standard error. scan() does the work: it builds a
 * null-terminated argv, resets the scanner's global state and calls zor_getopt until it reports
 * the end or an error. Because zor_optind, zor_opterr and zor_optarg are globals, scans must run
 * one after another, and zor_optind must be reset before a new command line.
 */
#include "zorvik/zor_getopt.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int32_t A = ZOR_OPT_HASARG;

// The transcoder's table: every long name, and one-letter aliases.
const zor_opt_t kOpts[] = {
    {0, "help", 0},
    {1, "verbose", 0},
    {2, "input", A},
    {2, "f", A},
    {3, "input-format", A},
    {3, "t", A},
    {4, "input-option", A},
    {4, "o", A},
    {5, "output", A},
    {5, "F", A},
    {6, "output-format", A},
    {6, "T", A},
    {7, "output-option", A},
    {7, "O", A},
    {8, "version", 0},
    {9, "debug-level", A},
    {10, "cmptno", A},
    {11, "force-srgb", 0},
    {11, "S", 0},
    {-1, nullptr, 0},
};

struct Scan {
  std::vector<std::pair<int, std::string>> opts;  // id and argument ("-" for none: null)
  // The value that ended the scan; the tests expect ZOR_GETOPT_EOF or ZOR_GETOPT_ERR here.
  int last = 0;
  int optind = 0;
  std::string err;
};

// Scans a fresh command line (the program name first) to its end or error.
Scan scan(std::vector<std::string> words, const zor_opt_t *table = kOpts, int opterr = 1) {
  // The pointers refer into words, which must not change while argv is in use. The closing null is
  // not counted in the argc passed below.
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  zor_optind = 0;
  zor_opterr = opterr;
  Scan s;
  testing::internal::CaptureStderr();
  int r;
  // ZOR_GETOPT_ERR is tested by itself, so the loop ends on it whatever its sign.
  while ((r = zor_getopt(static_cast<int>(words.size()), argv.data(), table)) >= 0 &&
         r != ZOR_GETOPT_ERR) {
    // zor_optarg is null for an option without an argument; the marker avoids building a
    // std::string from a null pointer.
    s.opts.emplace_back(r, zor_optarg ? zor_optarg : "(null)");
  }
  s.err = testing::internal::GetCapturedStderr();
  s.last = r;
  s.optind = zor_optind;
  zor_opterr = 1;
  return s;
}

TEST(Getopt, CommandLines) {
  using Opts = std::vector<std::pair<int, std::string>>;
  const int kEof = ZOR_GETOPT_EOF;
  const int kErr = ZOR_GETOPT_ERR;
  struct Case {
    std::vector<std::string> words;
    Opts opts;
    int last;
    int optind;
    const char *err;
  };
  // The fourth value is where scanning stopped: past a "--", at the first plain word, or past the
  // word in error. In "-S --nosuch" the bad word has index 2, so the value is 3.
  const Case kCases[] = {
      {{"zorvik", "-f", "in.pnm", "-T", "jp2"}, {{2, "in.pnm"}, {6, "jp2"}}, kEof, 5, ""},
      {{"zorvik", "--input", "a", "--output-format", "pnm", "-S"},
       {{2, "a"}, {6, "pnm"}, {11, "(null)"}},
       kEof,
       6,
       ""},
      // Any name in the long form, one-character ones too.
      {{"zorvik", "--f", "a", "--S"}, {{2, "a"}, {11, "(null)"}}, kEof, 4, ""},
      // An argument is the next word even when it looks like an option.
      {{"zorvik", "-o", "-x", "--output", "-", "-O", "--"},
       {{4, "-x"}, {5, "-"}, {7, "--"}},
       kEof,
       7,
       ""},
      // Scanning stops at the first non-option word, and after "--".
      {{"zorvik", "--verbose", "file", "-S"}, {{1, "(null)"}}, kEof, 2, ""},
      {{"zorvik", "--", "-f", "x"}, {}, kEof, 2, ""},
      {{"zorvik"}, {}, kEof, 1, ""},
      {{}, {}, kEof, 0, ""},
      {{"zorvik", "-fin.pnm"}, {}, kErr, 2, "unknown short option -fin.pnm\n"},
      {{"zorvik", "-"}, {}, kErr, 2, "unknown short option -\n"},
      {{"zorvik", "-vS"}, {}, kErr, 2, "unknown short option -vS\n"},
      {{"zorvik", "-x", "-S"}, {}, kErr, 2, "unknown short option -x\n"},
      // Long names are not usable in the short form.
      {{"zorvik", "-help"}, {}, kErr, 2, "unknown short option -help\n"},
      {{"zorvik", "-S", "--nosuch"}, {{11, "(null)"}}, kErr, 3, "unknown long option --nosuch\n"},
      {{"zorvik", "--input=a"}, {}, kErr, 2, "unknown long option --input=a\n"},
      {{"zorvik", "---input", "a"}, {}, kErr, 2, "unknown long option ---input\n"},
      {{"zorvik", "--Input", "a"}, {}, kErr, 2, "unknown long option --Input\n"},
      {{"zorvik", "--input"}, {}, kErr, 2, "missing argument for option --input\n"},
      {{"zorvik", "-S", "-f"}, {{11, "(null)"}}, kErr, 3, "missing argument for option -f\n"},
  };
  for (const Case &c : kCases) {
    std::string line;
    for (const std::string &w : c.words) line += w + " ";
    SCOPED_TRACE(line);
    const Scan s = scan(c.words);
    EXPECT_EQ(s.opts, c.opts);
    EXPECT_EQ(s.last, c.last);
    EXPECT_EQ(s.optind, c.optind);
    EXPECT_EQ(s.err, c.err);
  }
}

TEST(Getopt, QuietWhenOptErrIsClear) {
  // One command line for each kind of error: unknown short name, unknown long name and missing
  // argument.
  for (const std::vector<std::string> &words :
       std::vector<std::vector<std::string>>{{"p", "-q"}, {"p", "--quiet"}, {"p", "--input"}}) {
    const Scan s = scan(words, kOpts, 0);
    EXPECT_EQ(s.last, ZOR_GETOPT_ERR);
    EXPECT_EQ(s.err, "");
  }
}

TEST(Getopt, TableEndsAtNegativeIdOrNullName) {
  // Entries behind the first end marker must stay out of reach: "b" in nullend and "c" in negend.
  // In negend the entry "b" has a name, but its id -2 makes it the end marker itself.
  const zor_opt_t nullend[] = {{0, "a", 0}, {5, nullptr, 0}, {6, "b", 0}, {-1, nullptr, 0}};
  const zor_opt_t negend[] = {{0, "a", 0}, {-2, "b", 0}, {6, "c", 0}, {-1, nullptr, 0}};
  EXPECT_EQ(scan({"p", "-a", "-b"}, nullend).last, ZOR_GETOPT_ERR);
  EXPECT_EQ(scan({"p", "-a", "--b"}, negend).last, ZOR_GETOPT_ERR);
  EXPECT_EQ(scan({"p", "-a", "-c"}, negend).err, "unknown short option -c\n");
  EXPECT_EQ(scan({"p", "-a"}, nullend).opts.size(), 1u);
}

}  // namespace
