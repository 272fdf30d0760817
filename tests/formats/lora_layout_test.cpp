// The three converter families' factor layouts: targets, shapes and file names as their tables
// give them, and the exact layout check with one record changed at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "formats/conversion/lora_factor_layout.hpp"
#include "formats/conversion/lora_graphs.hpp"
#include "formats/lora_graph_fingerprints.hpp"

namespace {

using namespace qor::formats;
using Shape = std::array<std::uint64_t, 2>;

// One row of a family table, written out by hand.
struct Row {
  // Position in the layout's target list, and also the number that starts both file names of the
  // row.
  std::size_t index;
  std::string target;
  // In the tables below the rank is the first number here and the second number of `b`, so {32,
  // 6144} with {1536, 32} is rank 32 from width 6144 to width 1536.
  Shape a;
  Shape b;
  std::string a_file;
  std::string b_file;
};

// Checks a sample of rows rather than a whole table. Targets and records are read at the same
// index, so a row also proves that both lists keep one order. Only the file name is given in a
// row; the folder prefix is added here.
void expect_rows(const FactorLayout& layout, const std::vector<Row>& rows) {
  const std::vector<FactorTarget> targets = layout.targets();
  // A wrong length ends the helper here, before an index is used. ASSERT macros return from this
  // function only, so the calling test goes on.
  ASSERT_EQ(targets.size(), layout.count);
  const std::vector<FactorRecord> records = layout_factor_records(layout);
  for (const Row& row : rows) {
    // Rows share the same assertion lines, so the trace is what tells which target failed.
    SCOPED_TRACE(row.target);
    ASSERT_LT(row.index, targets.size());
    EXPECT_EQ(targets[row.index], (FactorTarget{row.target, row.a, row.b}));
    EXPECT_EQ(records[row.index].a.path, "payload/factors/" + row.a_file);
    EXPECT_EQ(records[row.index].b.path, "payload/factors/" + row.b_file);
  }
}

// The rows sit at the edges of the numbering. 28 blocks of 8 targets fill 0 to 223, and 27 * 8 + 7
// = 223 is the last of them. Four sub-blocks of 8 follow, so 224 + 8 + 5 = 237 is the sixth target
// of the second layerwise block, and 240 starts the refiner blocks.
TEST(LoraLayout, Krea2TargetsAreTheTwentyEightBlocksThenTheFourTextFusionSubBlocks) {
  EXPECT_EQ(krea2_factor_layout().count, 256u);
  expect_rows(krea2_factor_layout(),
              {{0, "diffusion_model.blocks.0.attn.wq", {32, 6144}, {6144, 32}, "0000-a.fp16", "0000-b.fp16"},
               {1, "diffusion_model.blocks.0.attn.wk", {32, 6144}, {1536, 32}, "0001-a.fp16", "0001-b.fp16"},
               {2, "diffusion_model.blocks.0.attn.wv", {32, 6144}, {1536, 32}, "0002-a.fp16", "0002-b.fp16"},
               {3, "diffusion_model.blocks.0.attn.gate", {32, 6144}, {6144, 32}, "0003-a.fp16", "0003-b.fp16"},
               {4, "diffusion_model.blocks.0.attn.wo", {32, 6144}, {6144, 32}, "0004-a.fp16", "0004-b.fp16"},
               {5, "diffusion_model.blocks.0.mlp.gate", {32, 6144}, {16384, 32}, "0005-a.fp16", "0005-b.fp16"},
               {6, "diffusion_model.blocks.0.mlp.up", {32, 6144}, {16384, 32}, "0006-a.fp16", "0006-b.fp16"},
               {7, "diffusion_model.blocks.0.mlp.down", {32, 16384}, {6144, 32}, "0007-a.fp16", "0007-b.fp16"},
               {223, "diffusion_model.blocks.27.mlp.down", {32, 16384}, {6144, 32}, "0223-a.fp16", "0223-b.fp16"},
               {224, "diffusion_model.txtfusion.layerwise_blocks.0.attn.wq", {32, 2560}, {2560, 32}, "0224-a.fp16",
                "0224-b.fp16"},
               {237, "diffusion_model.txtfusion.layerwise_blocks.1.mlp.gate", {32, 2560}, {6912, 32},
                "0237-a.fp16", "0237-b.fp16"},
               {240, "diffusion_model.txtfusion.refiner_blocks.0.attn.wq", {32, 2560}, {2560, 32}, "0240-a.fp16",
                "0240-b.fp16"},
               {255, "diffusion_model.txtfusion.refiner_blocks.1.mlp.down", {32, 6912}, {2560, 32}, "0255-a.fp16",
                "0255-b.fp16"}});
}

// Double blocks hold 12 targets and single blocks 2, so 8 * 12 = 96 is the first single block and
// 96 + 23 * 2 + 1 = 143 is the last target. The feed-forward pair is not a mirror image:
// `linear_in` gives 24576 but `linear_out` takes 12288. In the single block 36864 is 3 * 4096 +
// 24576, and 16384 is 4096 + 12288.
TEST(LoraLayout, Flux2KleinTargetsAreTheEightDoubleBlocksThenTheTwentyFourSingleBlocks) {
  EXPECT_EQ(flux2_klein_factor_layout().count, 144u);
  expect_rows(flux2_klein_factor_layout(),
              {{0, "transformer_blocks.0.attn.to_q", {16, 4096}, {4096, 16}, "0000-a.fp16", "0000-b.fp16"},
               {7, "transformer_blocks.0.attn.to_out.0", {16, 4096}, {4096, 16}, "0007-a.fp16", "0007-b.fp16"},
               {8, "transformer_blocks.0.ff.linear_in", {16, 4096}, {24576, 16}, "0008-a.fp16", "0008-b.fp16"},
               {9, "transformer_blocks.0.ff.linear_out", {16, 12288}, {4096, 16}, "0009-a.fp16", "0009-b.fp16"},
               {10, "transformer_blocks.0.ff_context.linear_in", {16, 4096}, {24576, 16}, "0010-a.fp16",
                "0010-b.fp16"},
               {95, "transformer_blocks.7.ff_context.linear_out", {16, 12288}, {4096, 16}, "0095-a.fp16",
                "0095-b.fp16"},
               {96, "single_transformer_blocks.0.attn.to_qkv_mlp_proj", {16, 4096}, {36864, 16}, "0096-a.fp16",
                "0096-b.fp16"},
               {143, "single_transformer_blocks.23.attn.to_out", {16, 16384}, {4096, 16}, "0143-a.fp16",
                "0143-b.fp16"}});
}

// Index and layer are tied by 7: 12 * 7 + 5 = 89 is `w2` of layer 12, and 29 * 7 + 6 = 209 is the
// last target. File names drop the `layers.N.` prefix for a two-digit layer number and turn the
// remaining dots into hyphens, as in `to_out-0`.
TEST(LoraLayout, ZImageTargetsAreSevenALayerWithLayerNamedFiles) {
  EXPECT_EQ(zimage_factor_layout().count, 210u);
  expect_rows(zimage_factor_layout(),
              {{0, "layers.0.attention.to_q", {16, 3840}, {3840, 16}, "0000-layer-00-attention-to_q-a.fp16",
                "0000-layer-00-attention-to_q-b.fp16"},
               {3, "layers.0.attention.to_out.0", {16, 3840}, {3840, 16}, "0003-layer-00-attention-to_out-0-a.fp16",
                "0003-layer-00-attention-to_out-0-b.fp16"},
               {4, "layers.0.feed_forward.w1", {16, 3840}, {10240, 16}, "0004-layer-00-feed_forward-w1-a.fp16",
                "0004-layer-00-feed_forward-w1-b.fp16"},
               {89, "layers.12.feed_forward.w2", {16, 10240}, {3840, 16}, "0089-layer-12-feed_forward-w2-a.fp16",
                "0089-layer-12-feed_forward-w2-b.fp16"},
               {209, "layers.29.feed_forward.w3", {16, 3840}, {10240, 16}, "0209-layer-29-feed_forward-w3-a.fp16",
                "0209-layer-29-feed_forward-w3-b.fp16"}});
}

TEST(LoraLayout, FileNamesPadTheirNumbersWithoutCuttingLongerOnes) {
  // The index is padded to four digits, so names sort in index order up to 9999.
  EXPECT_EQ(indexed_factor_file_name(0, 'a'), "0000-a.fp16");
  EXPECT_EQ(indexed_factor_file_name(255, 'b'), "0255-b.fp16");
  EXPECT_EQ(indexed_factor_file_name(12345, 'a'), "12345-a.fp16");
  // A target outside its index's layer keeps its whole name.
  EXPECT_EQ(zimage_factor_file_name(7, {"layers.0.attention.to_q", {}, {}}, 'a'),
            "0007-layer-01-layers-0-attention-to_q-a.fp16");
  // The layer comes from the index, 700 / 7 = 100, and matches the one in the target, so the
  // prefix is dropped and only `x` stays. Two digits are a minimum width, so 100 is written whole.
  EXPECT_EQ(zimage_factor_file_name(700, {"layers.100.x", {}, {}}, 'b'), "0700-layer-100-x-b.fp16");
}

// A layout's own records, changed once.
struct Change {
  // Becomes part of the test's name, so it must be unique and hold no spaces or hyphens.
  std::string name;
  // The getter itself is kept, and the test calls it both to build the records and to check them.
  const FactorLayout& (*layout)();
  // Edits the records in place; the layout they were built from stays as it is.
  std::function<void(std::vector<FactorRecord>&)> change;
  bool matches;
};

// The list is a local static, built on the first call and kept, so the returned reference stays
// valid.
const std::vector<Change>& change_cases() {
  static const std::vector<Change> cases = {
      {"Krea2AsBuilt", krea2_factor_layout, [](auto&) {}, true},
      {"Krea2Of255Records", krea2_factor_layout, [](auto& f) { f.pop_back(); }, false},
      {"Krea2WithALastBShapeChanged", krea2_factor_layout, [](auto& f) { f.back().b.shape = {2560, 16}; }, false},
      {"Krea2FromFp32WithoutNormalization", krea2_factor_layout,
       [](auto& f) {
         // Only record 5 is edited, so the Krea2 check accepts these values in one record while
         // the others stay as built. Source dtype is not free in each family: the Flux2 case with
         // an FP16 source is refused.
         f[5].source_dtype = "FP32";
         f[5].normalization = "none";
       },
       true},
      {"Krea2FromFp16", krea2_factor_layout, [](auto& f) { f[5].source_dtype = "FP16"; }, true},
      {"Krea2WithAlphaOverRank", krea2_factor_layout, [](auto& f) { f[5].normalization = "alpha-over-rank"; },
       false},
      {"Krea2WithRank16", krea2_factor_layout, [](auto& f) { f[0].rank = 16; }, false},
      {"Krea2WithRuntimeDtypeBf16", krea2_factor_layout, [](auto& f) { f[0].runtime_dtype = "BF16"; }, false},
      {"Flux2AsBuilt", flux2_klein_factor_layout, [](auto&) {}, true},
      {"Flux2WithAlpha16", flux2_klein_factor_layout, [](auto& f) { f[3].alpha = 16.0; }, false},
      {"Flux2FromFp16", flux2_klein_factor_layout, [](auto& f) { f[3].source_dtype = "FP16"; }, false},
      {"Flux2WithANotANumberAlpha", flux2_klein_factor_layout,
       [](auto& f) { f[3].alpha = std::numeric_limits<double>::quiet_NaN(); }, false},
      {"Flux2WithTwoRecordsSwapped", flux2_klein_factor_layout, [](auto& f) { std::swap(f[0], f[1]); }, false},
      {"Flux2WithAnUpperCaseSide", flux2_klein_factor_layout,
       [](auto& f) { f[0].a.path = "payload/factors/0000-A.fp16"; }, false},
      {"Flux2WithAFactorInASubFolder", flux2_klein_factor_layout,
       [](auto& f) { f[0].a.path = "payload/factors/x/0000-a.fp16"; }, false},
      {"Flux2WithAnotherTargetName", flux2_klein_factor_layout,
       [](auto& f) { f[0].target = "transformer_blocks.0.attn.to_Q"; }, false},
      {"Flux2WithOneRecordMore", flux2_klein_factor_layout, [](auto& f) { f.push_back(f.back()); }, false},
      {"ZImageAsBuilt", zimage_factor_layout, [](auto&) {}, true},
      {"ZImageWithIndexedFileNames", zimage_factor_layout,
       [](auto& f) {
         // These names are well formed and carry the right index, but they lack the layer part
         // this family's table gives, so the check must refuse them.
         for (std::size_t i = 0; i < f.size(); ++i) {
           f[i].a.path = "payload/factors/" + indexed_factor_file_name(i, 'a');
           f[i].b.path = "payload/factors/" + indexed_factor_file_name(i, 'b');
         }
       },
       false},
      {"ZImageWithAShapeTransposed", zimage_factor_layout, [](auto& f) { f[4].a.shape = {3840, 16}; }, false},
      {"ZImageWithNoRecords", zimage_factor_layout, [](auto& f) { f.clear(); }, false},
  };
  return cases;
}

class LoraLayoutCheck : public testing::TestWithParam<Change> {};

// A case starts from freshly built records, so no edit carries over into another case. The
// unedited cases show that the builder and the check agree; without them a check that refused
// everything would satisfy the false cases.
TEST_P(LoraLayoutCheck, MatchesOnlyTheExactLayout) {
  const Change& c = GetParam();
  std::vector<FactorRecord> factors = layout_factor_records(c.layout());
  c.change(factors);
  EXPECT_EQ(factors_match_layout(c.layout(), factors), c.matches);
}

// GoogleTest takes the suffix from the case name in place of a number, so a failure names the
// change that caused it.
INSTANTIATE_TEST_SUITE_P(Cases, LoraLayoutCheck, testing::ValuesIn(change_cases()),
                         [](const auto& info) { return info.param.name; });

// Runs three checks on three record sets. Only the three pairs on the diagonal may match, which
// keeps records of one family from being taken for another's.
TEST(LoraLayout, EachFamilyMatchesItsOwnCheckAndNoOther) {
  using Check = bool (*)(const std::vector<FactorRecord>&);
  const std::vector<std::pair<const FactorLayout*, Check>> families = {
      {&krea2_factor_layout(), factors_match_krea2_abi},
      {&flux2_klein_factor_layout(), factors_match_flux2_klein_abi},
      {&zimage_factor_layout(), factors_match_zimage_abi}};
  for (const auto& [layout, _] : families) {
    const std::vector<FactorRecord> records = layout_factor_records(*layout);
    for (const auto& [other, check] : families) {
      // The expected value compares addresses, which works because a getter hands out the same
      // layout object on each call.
      EXPECT_EQ(check(records), layout == other) << layout->family << " under " << other->family;
    }
    // Pointer equality asks for the family's own layout object, not merely an equal copy.
    EXPECT_EQ(factor_layout_of(layout->family), layout);
  }
  // Lookup by a name that is not exactly a family's gives null, so a caller has to test the result
  // before using it.
  EXPECT_EQ(factor_layout_of("krea2-turbo-512"), nullptr);
  EXPECT_EQ(factor_layout_of("Krea2"), nullptr);
}

TEST(LoraLayout, SevenDistinctFingerprintsAreCompiledInAndOnlyTheRosterIsKrea2) {
  std::vector<std::string_view> ids = {kZImageModelId, kFlux2KleinModelId};
  ids.insert(ids.end(), kKrea2Roster.begin(), kKrea2Roster.end());
  std::set<std::string_view> seen;
  for (std::string_view id : ids) {
    const auto fingerprint = expected_graph_fingerprint(id);
    // Stops the test when an id has no fingerprint, since the lines below dereference it.
    ASSERT_TRUE(fingerprint) << id;
    EXPECT_EQ(fingerprint->size(), 64u);
    EXPECT_EQ(fingerprint->find_first_not_of("0123456789abcdef"), std::string_view::npos);
    // `insert` reports false for a value already in the set, so two ids sharing a fingerprint fail
    // at the second one.
    EXPECT_TRUE(seen.insert(*fingerprint).second) << id;
    EXPECT_EQ(is_qualified_krea2_graph(id).has_value(), id.starts_with("krea2-")) << id;
    // Only a development build has values that can be recomputed here, as the SHA-256 of a fixed
    // text followed by the id. In other builds the test covers form, distinctness and the roster
    // only.
    if (build_fingerprints::kDevelopment) {
      EXPECT_EQ(*fingerprint, qor::digest_to_hex(qor::sha256_bytes("qor development graph " + std::string(id))));
    }
  }
  // Ids that are not known get an empty result rather than a default. The last line shows that
  // having a fingerprint is not enough to count as a Krea2 graph.
  EXPECT_FALSE(expected_graph_fingerprint("Z-Image-Turbo-512"));
  EXPECT_FALSE(is_qualified_krea2_graph("krea2-turbo-1024"));
  EXPECT_FALSE(is_qualified_krea2_graph(kZImageModelId));
}

}  // namespace
