/*
 * Turns PGX and binary PNM files into planes of integer samples, measures how far two planes
 * differ, and loads the table of allowed errors. Both image readers pull the whole file into
 * memory, parse the text header with a shared number parser that moves a position forward, and
 * check that enough bytes remain before unpacking samples. A failure comes back as false with a
 * reason in *why, and a plane may by then be partly filled.
 */
#include "refimage.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace zortest {

namespace {

// Parses a decimal header field after optional white space.
bool header_number(const std::string &bytes, size_t *pos, int64_t *value) {
  while (*pos < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[*pos]))) ++*pos;
  if (*pos >= bytes.size() || !std::isdigit(static_cast<unsigned char>(bytes[*pos]))) return false;
  int64_t v = 0;
  while (*pos < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[*pos]))) {
    v = v * 10 + (bytes[*pos] - '0');
    // Stopping above 2^40 keeps the next multiplication by ten well inside int64_t, however many
    // digits the header holds.
    if (v > (int64_t{1} << 40)) return false;
    ++*pos;
  }
  *value = v;
  return true;
}

bool slurp(const std::string &path, std::string *bytes, std::string *why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "cannot open " + path;
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  *bytes = ss.str();
  return true;
}

}  // namespace

bool read_pgx(const std::string &path, RefPlane *plane, std::string *why) {
  std::string bytes;
  if (!slurp(path, &bytes, why)) return false;
  if (bytes.size() < 6 || bytes.compare(0, 3, "PG ") != 0) {
    *why = "not a PGX file";
    return false;
  }
  bool bigendian = bytes.compare(3, 2, "ML") == 0;
  if (!bigendian && bytes.compare(3, 2, "LM") != 0) {
    *why = "bad PGX byte order";
    return false;
  }
  size_t pos = 5;
  while (pos < bytes.size() && bytes[pos] == ' ') ++pos;
  // A header with no sign character means unsigned, so a flag left over in a reused plane has to
  // be cleared.
  plane->sgnd = false;
  if (pos < bytes.size() && (bytes[pos] == '+' || bytes[pos] == '-')) {
    plane->sgnd = bytes[pos] == '-';
    ++pos;
  }
  int64_t depth, width, height;
  if (!header_number(bytes, &pos, &depth) || !header_number(bytes, &pos, &width) ||
      !header_number(bytes, &pos, &height) || depth < 1 || depth > 32) {
    *why = "bad PGX header";
    return false;
  }
  ++pos;  // the single white-space byte that ends the header
  int bytesper = depth <= 8 ? 1 : depth <= 16 ? 2 : 4;
  int64_t count = width * height;
  // If the file ends right after the last digit, pos is one past the end and the difference
  // becomes -1 after the cast, so even a zero-sized image counts as truncated. Surplus bytes after
  // the samples are ignored.
  if (static_cast<int64_t>(bytes.size() - pos) < count * bytesper) {
    *why = "PGX data truncated";
    return false;
  }
  plane->width = static_cast<int>(width);
  plane->height = static_cast<int>(height);
  plane->prec = static_cast<int>(depth);
  plane->samples.resize(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    uint64_t v = 0;
    for (int b = 0; b < bytesper; ++b) {
      // v is built from the most significant byte down, so little-endian samples are read from
      // their last byte back to their first.
      int idx = bigendian ? b : bytesper - 1 - b;
      v = (v << 8) | static_cast<unsigned char>(bytes[pos + i * bytesper + idx]);
    }
    // Drops padding bits above the depth, such as the top four of a 12-bit sample held in two
    // bytes.
    int64_t s = static_cast<int64_t>(v & ((uint64_t{1} << depth) - 1));
    // Sign extension by hand: at depth 8 the byte 0xff is 255 with bit 7 set, so 256 is
    // subtracted, giving -1.
    if (plane->sgnd && (s >> (depth - 1)) & 1) s -= int64_t{1} << depth;
    plane->samples[static_cast<size_t>(i)] = s;
  }
  return true;
}

bool read_pnm(const std::string &path, std::vector<RefPlane> *planes, std::string *why) {
  std::string bytes;
  if (!slurp(path, &bytes, why)) return false;
  if (bytes.size() < 3 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) {
    *why = "not a binary PNM file";
    return false;
  }
  int channels = bytes[1] == '6' ? 3 : 1;
  size_t pos = 2;
  int64_t width, height, maxval;
  if (!header_number(bytes, &pos, &width) || !header_number(bytes, &pos, &height) ||
      !header_number(bytes, &pos, &maxval) || maxval < 1 || maxval > 65535) {
    *why = "bad PNM header";
    return false;
  }
  ++pos;
  int bytesper = maxval < 256 ? 1 : 2;
  int64_t count = width * height;
  if (static_cast<int64_t>(bytes.size() - pos) < count * channels * bytesper) {
    *why = "PNM data truncated";
    return false;
  }
  // The precision is the smallest bit count whose range covers maxval: 255 gives 8, 256 gives 9.
  int prec = 0;
  while ((int64_t{1} << prec) <= maxval) ++prec;
  planes->assign(static_cast<size_t>(channels), RefPlane{});
  for (auto &p : *planes) {
    p.width = static_cast<int>(width);
    p.height = static_cast<int>(height);
    p.prec = prec;
    p.samples.resize(static_cast<size_t>(count));
  }
  for (int64_t i = 0; i < count; ++i) {
    for (int c = 0; c < channels; ++c) {
      size_t at = pos + static_cast<size_t>((i * channels + c) * bytesper);
      int64_t v = static_cast<unsigned char>(bytes[at]);
      if (bytesper == 2) v = (v << 8) | static_cast<unsigned char>(bytes[at + 1]);
      (*planes)[static_cast<size_t>(c)].samples[static_cast<size_t>(i)] = v;
    }
  }
  return true;
}

// Only the sizes must match; precision and signedness are left for the caller to compare.
// Differences of 1 and -3 give a peak of 3 and a mean squared error of (1 + 9) / 2 = 5.
bool compare_planes(const RefPlane &a, const RefPlane &b, PlaneDiff *diff, std::string *why) {
  if (a.width != b.width || a.height != b.height) {
    *why = "size " + std::to_string(a.width) + "x" + std::to_string(a.height) + " vs " +
           std::to_string(b.width) + "x" + std::to_string(b.height);
    return false;
  }
  int64_t peak = 0;
  double sum = 0.0;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    int64_t d = a.samples[i] - b.samples[i];
    if (d < 0) d = -d;
    if (d > peak) peak = d;
    sum += static_cast<double>(d) * static_cast<double>(d);
  }
  diff->peak = peak;
  diff->mse = a.samples.empty() ? 0.0 : sum / static_cast<double>(a.samples.size());
  return true;
}

std::vector<ConformanceRow> conformance_rows(const std::string &dir, const std::string &prefix) {
  std::vector<ConformanceRow> rows;
  std::ifstream in(dir + "/tolerances.tsv");
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) fields.push_back(field);
    // A blank line yields no fields, so the count is tested before fields[0] is touched.
    if (fields.size() < 6 || fields[0].compare(0, prefix.size(), prefix) != 0) continue;
    ConformanceRow row;
    row.input = fields[0];
    row.reference = fields[1];
    row.component = std::stoi(fields[2]);
    row.peak = std::stoll(fields[3]);
    row.mse = std::stod(fields[4]);
    row.reduce = std::stoi(fields[5]);
    if (fields.size() > 6) row.note = fields[6];
    rows.push_back(row);
  }
  return rows;
}

}  // namespace zortest
