/*
 * Checks fast scanning and key code against simpler ways to the same answer. Each classifier runs
 * on random bytes beside the plain loop, and their masks must match block by block. Keys that
 * KeyOf builds in one piece are compared with keys built byte by byte, from two pieces or by
 * OfShort, and a set then shows that different names get different keys.
 */
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>

#include "drawio/element_key.h"
#include "drawio/skip_blocks.h"

namespace pagecast::drawio {
namespace {

TEST(Classifiers, AgreeWithAPlainLoop) {
  if (!BlockScanAvailable()) {
    GTEST_SKIP() << "this build has no block scan";
  }
  // Stops the test here if the list is empty, since back() on an empty list is undefined.
  ASSERT_FALSE(Classifiers().empty());
  EXPECT_STREQ(Classifiers().back().name, "sse2");
  // Blocks drawn mostly from the structural bytes, several blocks at a
  // time, at every alignment.
  std::mt19937 rng(7);
  const std::string alphabet = "<>\"'/ =a\n\x80\xff";
  // Eight blocks are read from an offset of up to 63, so the ninth block keeps the read inside: 63
  // + 512 = 575 of 576 bytes.
  std::string bytes(64 * 9, '\0');
  for (int round = 0; round < 200; ++round) {
    for (char& c : bytes) {
      c = alphabet[rng() % alphabet.size()];
    }
    // 200 rounds take each offset from 0 to 63 at least three times.
    const size_t at = static_cast<size_t>(round % 64);
    for (const Classifier& c : Classifiers()) {
      SCOPED_TRACE(c.name);
      BlockMasks got[8];
      BlockMasks plain[8];
      c.classify(bytes.data() + at, 8, got);
      ClassifyPlain(bytes.data() + at, 8, plain);
      for (size_t b = 0; b < 8; ++b) {
        const BlockMasks& want = plain[b];
        EXPECT_EQ(got[b].lt, want.lt);
        EXPECT_EQ(got[b].gt, want.gt);
        EXPECT_EQ(got[b].dq, want.dq);
        EXPECT_EQ(got[b].sq, want.sq);
        EXPECT_EQ(got[b].dqOdd, want.dqOdd);
      }
    }
  }
}

uint64_t KeyOf(std::string_view name) {
  ElementKey k;
  k.Add(std::span<const char>(name.data(), name.size()));
  return k.Value();
}

TEST(ElementKey, DependsOnTheBytesAloneNotOnHowTheyCame) {
  for (const std::string& name :
       {std::string(), std::string("a"), std::string("mxCell"),
        std::string("abcdefg"), std::string("abcdefgh"),
        std::string("mxGraphModel"), std::string(100, 'z'),
        std::string("n\0l", 3)}) {
    SCOPED_TRACE(name);
    const uint64_t whole = KeyOf(name);
    ElementKey bytes;
    for (char c : name) {
      bytes.Add(static_cast<unsigned char>(c));
    }
    EXPECT_EQ(bytes.Value(), whole);
    // Both ends are included, so an empty first or second piece must leave the key unchanged:
    // "mxCell" is cut in seven ways, 0 to 6.
    for (size_t cut = 0; cut <= name.size(); ++cut) {
      ElementKey two;
      two.Add(std::span<const char>(name.data(), cut));
      two.Add(std::span<const char>(name.data() + cut, name.size() - cut));
      EXPECT_EQ(two.Value(), whole) << cut;
    }
  }
  // A name read in one go from a buffer that goes on past it: the bytes
  // after the name must not count.
  const char buf[] = "mxGraphModel\x80\xff\0zzzzzzz";
  for (size_t n = 0; n <= ElementKey::kShort; ++n) {
    // With n = 2, OfShort points at "mx" with "GraphModel" right behind it and must give the key
    // of those two bytes.
    EXPECT_EQ(ElementKey::OfShort(buf, n), KeyOf({buf, n})) << n;
  }
}

TEST(ElementKey, TellsNamesApart) {
  // Prefixes, trailing zero bytes, the switch from names kept whole to
  // hashed ones at eight bytes, and names that differ in one byte.
  const std::vector<std::string> names = {"",
                                          "a",
                                          std::string("a\0", 2),
                                          "ab",
                                          "ba",
                                          "abcdefg",
                                          "abcdefgh",
                                          "abcdefgi",
                                          "bbcdefgh",
                                          "mxCell",
                                          "mxCell2",
                                          std::string("abcdefg\0", 8),
                                          std::string(15, 'x'),
                                          std::string(14, 'x'),
                                          std::string(16, 'x')};
  // Equal keys collapse in the set, so 15 names must leave 15 entries; one collision would leave
  // 14.
  std::set<uint64_t> keys;
  for (const std::string& n : names) {
    keys.insert(KeyOf(n));
  }
  EXPECT_EQ(keys.size(), names.size());
}

}  // namespace
}  // namespace pagecast::drawio
