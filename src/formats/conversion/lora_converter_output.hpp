#pragma once
// What a LoRA converter process says on its standard output: progress lines, which are shown and
// never trusted, and one result line, whose record is accepted only when it agrees with every fact
// the application already knows about the source and the target. The converter is a program of
// the runtime, so all of this is outside input: anything malformed is skipped (progress) or
// refused with a fixed sentence (result), never a crash.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::formats {

inline constexpr std::string_view kConverterProgressPrefix = "QOR_LORA_CONVERSION_PROGRESS=";
inline constexpr std::string_view kConverterResultPrefix = "QOR_LORA_CONVERSION_RESULT=";

struct ConverterProgress {
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  bool operator==(const ConverterProgress&) const = default;
};

// A progress line: after every CR and LF at its end is removed, the prefix at its very start and
// one JSON object with schemaVersion 1, stage "convert-factors", completed from 1 to total and
// total equal to expected_total (unsigned integers: no sign, fraction or exponent). Anything else
// is no progress line.
std::optional<ConverterProgress> parse_converter_progress(std::string_view line, std::uint64_t expected_total);

// The text after the prefix of the first line (split at LF, a CR right before the LF removed with
// it, empty lines skipped) that starts with the result prefix.
std::optional<std::string_view> find_conversion_result_line(std::string_view output);

// The facts a result record must repeat exactly.
struct ConverterExpectations {
  std::string model_family;
  std::string contract_id;
  std::uint64_t rank_class = 0;
  std::string source_sha256;
  std::uint64_t source_bytes = 0;
  std::uint64_t factor_count = 0;
};

struct ConverterResult {
  json::Value record;       // the whole record; its `factors` are read by the caller
  std::string factor_root;  // where the converter says it left the factor files
};

// The whole standard output of a converter that exited successfully: valid UTF-8, holding a
// result line whose text is one JSON object (white space around it only, no repeated key) with
// schemaVersion 1, status "converted", the expected modelFamily, contractId, rankClass,
// sourceSha256, sourceBytes, factorCount, tensorCount twice the factor count and qualification
// "verified", checked in this order, and a string factorRoot. Refusals are the user-facing
// sentences of the converter run.
Result<ConverterResult> read_converter_result(std::string_view output, const ConverterExpectations& expected);

}  // namespace qor::formats
