/*
 * Checks the number-list parser and the sequence helpers for upsampling, norm and convolution
 * against small hand-worked cases. Sequences are zor_matrix_t objects with a start index; makeseq
 * builds the inputs, seqvalues reads results back, and Matrix frees both. The norm and convolution
 * cases use fixed-point values with 13 fraction bits, so 8192 stands for 1.
 */
#include "jpc/jpc_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zorvik/zor_malloc.h"
#include "zorvik/zor_seq.h"

namespace {

struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};
using Matrix = std::unique_ptr<zor_matrix_t, MatrixDeleter>;

TEST(Util, NumberLists) {
  struct Case {
    std::string text;
    std::vector<double> values;
  };
  const Case kCases[] = {
      {"0.5, 1,,2", {0.5, 1, 2}},
      {"", {}},
      {" ,\t\n, ", {}},
      {"\t-3e2\nabc 7", {-300, 0, 7}},
      // Only the first 4095 characters count: the last token is cut short.
      {std::string(4093, ' ') + "123", {12}},
  };
  for (const Case &c : kCases) {
    // Both outputs start at values no correct call leaves behind, so the checks show that even an
    // empty list sets the count to 0 and the pointer to null.
    int n = -1;
    double *v = reinterpret_cast<double *>(1);
    ASSERT_EQ(jpc_atoaf(c.text.c_str(), &n, &v), 0);
    EXPECT_EQ(std::vector<double>(v, v + n), c.values) << "'" << c.text.substr(0, 20) << "'";
    if (c.values.empty()) {
      EXPECT_EQ(v, nullptr);
    }
    zor_free(v);
  }
}

std::vector<int32_t> seqvalues(const zor_seq_t *s) {
  std::vector<int32_t> v;
  for (int i = zor_seq_start(s); i < zor_seq_end(s); ++i) v.push_back(zor_seq_get(s, i));
  return v;
}

Matrix makeseq(int start, const std::vector<int32_t> &v) {
  Matrix s(zor_seq_create(start, start + static_cast<int>(v.size())));
  for (size_t i = 0; i < v.size(); ++i) zor_seq_set(s.get(), start + static_cast<int>(i), v[i]);
  return s;
}

TEST(Util, Sequences) {
  Matrix x = makeseq(2, {5, -6, 7});
  // Indices scale by 3, so 2 becomes 6, and no zeros follow the last sample: the end is 4 * 3 + 1
  // = 13.
  Matrix up(jpc_seq_upsample(x.get(), 3));
  ASSERT_TRUE(up);
  EXPECT_EQ(zor_seq_start(up.get()), 6);
  EXPECT_EQ(zor_seq_end(up.get()), 13);
  EXPECT_EQ(seqvalues(up.get()), (std::vector<int32_t>{5, 0, 0, -6, 0, 0, 7}));

  // (3, 4) has norm 5; the squares of 50000 overflow 32 bits.
  EXPECT_EQ(jpc_seq_norm(makeseq(0, {3 << 13, 4 << 13}).get()), 5 << 13);
  EXPECT_EQ(jpc_seq_norm(makeseq(0, {50000 << 13}).get()), 50000 << 13);

  // (1, 2) * (0.5, 1) = (0.5, 2, 2), indices from 0 + 1.
  Matrix conv(jpc_seq_conv(makeseq(0, {8192, 16384}).get(), makeseq(1, {4096, 8192}).get()));
  ASSERT_TRUE(conv);
  EXPECT_EQ(zor_seq_start(conv.get()), 1);
  // The middle value sums two products: (8192 * 8192 + 16384 * 4096) >> 13 = 16384.
  EXPECT_EQ(seqvalues(conv.get()), (std::vector<int32_t>{4096, 16384, 16384}));
}

}  // namespace
