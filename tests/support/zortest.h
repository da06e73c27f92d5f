// Helpers shared by the test programs: running a built program with captured
// output, locating data folders, scratch files.
#ifndef ZORVIK_TESTS_ZORTEST_H
#define ZORVIK_TESTS_ZORTEST_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zortest {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs argv[0] (a path, or the name of a program on PATH) with the given
// arguments and standard input, capturing standard output and error.
RunResult run(const std::vector<std::string> &argv, const std::string &input = "");

// Path of one of the project's built programs (zorvik, zordiff, ...).
std::string program(const std::string &name);

// True when a program of that name is on PATH.
bool have_tool(const std::string &name);

// The shared data folder (conformance/, bench/) and the tests' own fixtures.
std::string shared_dir();
std::string data_dir();
// The conformance streams and their reference decodes (shared_dir()/conformance).
std::string conformance_dir();

// A fresh scratch folder for the running test, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A raw PNM image (P5 for one component, P6 for three) with the header layout
// the PNM encoder writes, sample(x, y, c) giving each sample; maxval above 255
// gives two bytes per sample.
std::string pnm(int width, int height, int numcmpts, int maxval,
                const std::function<int(int x, int y, int c)> &sample);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

}  // namespace zortest

#endif
