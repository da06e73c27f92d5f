// A reader for PGX and binary PNM files written independently of the library,
// so that decoded output can be judged against reference images without
// trusting the codecs under test.
#ifndef ZORVIK_TESTS_REFIMAGE_H
#define ZORVIK_TESTS_REFIMAGE_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace zortest {

struct RefPlane {
  int width = 0;
  int height = 0;
  int prec = 0;
  bool sgnd = false;
  std::vector<int64_t> samples;  // row-major
};

// Reads a PGX file ("PG ML|LM +|- depth width height" then raw samples).
// Returns false (with a reason in *why) when the file cannot be read.
bool read_pgx(const std::string &path, RefPlane *plane, std::string *why);

// Reads a binary PNM file (P5 or P6, 8 or 16 bits) as one plane per channel.
bool read_pnm(const std::string &path, std::vector<RefPlane> *planes, std::string *why);

struct PlaneDiff {
  int64_t peak = 0;
  double mse = 0.0;
};

// Peak absolute error and mean squared error of two planes of equal size.
bool compare_planes(const RefPlane &a, const RefPlane &b, PlaneDiff *diff, std::string *why);

// One row of the conformance tolerance table.
struct ConformanceRow {
  std::string input;
  std::string reference;
  int component = 0;
  int64_t peak = 0;
  double mse = 0.0;
  int reduce = 0;
  std::string note;
};

// Test parameters print as their input and component.
inline void PrintTo(const ConformanceRow &row, std::ostream *os) {
  *os << row.input << " component " << row.component;
}

// Rows of tolerances.tsv whose input starts with prefix ("codestreams/", "jp2/").
std::vector<ConformanceRow> conformance_rows(const std::string &dir, const std::string &prefix);

}  // namespace zortest

#endif
