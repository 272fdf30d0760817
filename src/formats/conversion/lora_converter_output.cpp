/*
 * Picks the marked lines out of a converter's text and turns them into typed values. The progress
 * parser is given one line at a time, while the result reader takes the whole output and finds its
 * own line in it. Both hand the text after a fixed prefix to the JSON parser and compare members
 * through the same small helpers. A rejected progress line is just nullopt, but a rejected result
 * carries a sentence for the user. Nothing is remembered between calls, so progress is not checked
 * for moving forward.
 */
#include "formats/conversion/lora_converter_output.hpp"

#include <cstdint>

#include "core/json_reader.hpp"
#include "core/text.hpp"

namespace qor::formats {
namespace {

constexpr const char* kConverterResultMismatch = "The trusted LoRA converter result does not match the selected source.";

// An absent member and one of another type both give nullopt, so callers need no separate type
// check.
std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  const std::uint64_t* value = member ? member->if_unsigned() : nullptr;
  return value ? std::optional(*value) : std::nullopt;
}

bool string_member_is(const json::Value& object, std::string_view key, std::string_view expected) {
  const json::Value* member = object.find(key);
  const std::string* value = member ? member->if_string() : nullptr;
  return value && *value == expected;
}

bool unsigned_member_is(const json::Value& object, std::string_view key, std::uint64_t expected) {
  // An empty optional never equals a number, so a missing member fails even when the expected
  // value is 0.
  return unsigned_member(object, key) == expected;
}

}  // namespace

std::optional<ConverterProgress> parse_converter_progress(std::string_view line, std::uint64_t expected_total) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (!line.starts_with(kConverterProgressPrefix)) return std::nullopt;
  auto parsed = json::parse(line.substr(kConverterProgressPrefix.size()));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& object = *parsed;
  const auto completed = unsigned_member(object, "completed");
  const auto total = unsigned_member(object, "total");
  // With expected_total 256, completed 1 and 256 pass while 0 and 257 do not. With expected_total
  // 0 no line can pass, so an accepted progress never has a zero total to divide by.
  if (!unsigned_member_is(object, "schemaVersion", 1) || !string_member_is(object, "stage", "convert-factors") ||
      !completed || !total || *total != expected_total || *completed < 1 || *completed > *total) {
    return std::nullopt;
  }
  return ConverterProgress{*completed, *total};
}

// The view returned points into output, so it is good only while the caller keeps that text. The
// first line with the prefix wins and later ones are not looked at.
std::optional<std::string_view> find_conversion_result_line(std::string_view output) {
  while (!output.empty()) {
    const std::size_t lf = output.find('\n');
    std::string_view line = output.substr(0, lf);
    // The last line may have no LF. npos + 1 would wrap to 0, remove nothing and loop for ever, so
    // that case drops all that is left.
    output.remove_prefix(lf == std::string_view::npos ? output.size() : lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kConverterResultPrefix)) return line.substr(kConverterResultPrefix.size());
  }
  return std::nullopt;
}

Result<ConverterResult> read_converter_result(std::string_view output, const ConverterExpectations& expected) {
  if (!is_valid_utf8(output)) return fail("The trusted LoRA converter returned invalid text.");
  const auto line = find_conversion_result_line(output);
  if (!line) return fail("The trusted LoRA converter did not return a result record.");
  // The reader refuses a repeated member, so a record never says two things at once; its own
  // text is not shown.
  auto parsed = json::parse(*line);
  if (!parsed) return fail("The trusted LoRA converter returned an invalid result record.");
  const json::Value& record = *parsed;
  const std::uint64_t n = expected.factor_count;
  // The object test comes first, so members are looked up only in an object.
  const bool matches = record.is_object() && unsigned_member_is(record, "schemaVersion", 1) &&
                       string_member_is(record, "status", "converted") &&
                       string_member_is(record, "modelFamily", expected.model_family) &&
                       string_member_is(record, "contractId", expected.contract_id) &&
                       unsigned_member_is(record, "rankClass", expected.rank_class) &&
                       string_member_is(record, "sourceSha256", expected.source_sha256) &&
                       unsigned_member_is(record, "sourceBytes", expected.source_bytes) &&
                       unsigned_member_is(record, "factorCount", n) &&
                       // Twice a count near the top of the range must not wrap round to a match.
                       n <= UINT64_MAX / 2 && unsigned_member_is(record, "tensorCount", 2 * n) &&
                       string_member_is(record, "qualification", "verified");
  if (!matches) return fail(kConverterResultMismatch);
  const json::Value* root = record.find("factorRoot");
  if (!root || !root->is_string()) return fail("The trusted converter omitted its factor directory.");
  // Copied out before the next line moves parsed away, because root points into that value.
  std::string factor_root = *root->if_string();
  return ConverterResult{std::move(parsed).value(), std::move(factor_root)};
}

}  // namespace qor::formats
