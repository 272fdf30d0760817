#pragma once
// One run of a LoRA converter script as a child process: its command line, folder, environment
// and streams, its progress lines turned into progress points, bounded reading of what it writes,
// and its result record checked against what the conversion already knows.
//
// The child runs in a job of its own (its own process group, killed when the spawning thread
// ends), so call this from the thread that waits for the whole run. Every way out kills whatever
// is left of the group and reaps the child; a deadline bounds the whole run, so neither a hung
// converter nor a descendant that left the group and holds a stream open keeps the conversion.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "app/conversion/conversion_progress.hpp"
#include "app/conversion/converter_family.hpp"
#include "app/engine/engine_environment.hpp"
#include "core/result.hpp"
#include "formats/conversion/lora_converter_output.hpp"
#include "platform/process/process.hpp"
#include "platform/process/process_env.hpp"

namespace qor::app::conversion {

// Standard output may carry this much in all; standard error is read to one byte more.
inline constexpr std::size_t kConverterOutputLimit = 8388608;
inline constexpr std::size_t kConverterReadBuffer = 8192;
inline constexpr std::chrono::minutes kConverterDeadline{30};

// What one conversion asks of its converter.
struct ConverterCall {
  std::filesystem::path interpreter;
  std::filesystem::path script;  // canonical
  std::filesystem::path source;
  std::string source_sha256;
  std::uint64_t source_bytes = 0;  // as measured right before the run
  std::string lora_id;
  std::filesystem::path staging_folder;  // canonical
  ConverterFamily family;
  std::string contract_id;  // of the first contract
};

// How the process is run: the engine's environment policy (its folders and port), the
// environment it starts from, and the deadline of the whole run.
struct ConverterSettings {
  engine::EngineEnvironmentPaths paths{};
  std::uint16_t port = 0;
  platform::Environment inherited = platform::Environment::current();
  std::chrono::steady_clock::duration deadline = kConverterDeadline;
};

// The interpreter with "-B", the script, "--source", "--expected-sha256", "--lora-id" and
// "--staging-root" with their values; in the script's folder ("The trusted converter directory is
// invalid." without one); the inherited environment with PYTHONDONTWRITEBYTECODE and
// PYTHONUNBUFFERED "1", then the engine's policy; input from the null device, output and errors
// to pipes.
Result<platform::SpawnOptions> converter_spawn_options(const ConverterCall& call, const ConverterSettings& settings);

// Runs the converter to its end and reads its result. Each accepted progress line becomes a
// "convert-factors" point ("Converting factors (c of t)", 10 + c * 60 / t percent). The texts of
// failure are the converter protocol's sentences, and "The trusted LoRA converter did not finish
// within 30 minutes." at the deadline.
Result<formats::ConverterResult> run_lora_converter(const ConverterCall& call, const ConverterSettings& settings,
                                                    const ConversionProgressSink& progress);

}  // namespace qor::app::conversion
