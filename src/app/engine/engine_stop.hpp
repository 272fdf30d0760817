#pragma once
// The stop sequence: ask the engine to cancel an image analysis, ask an idle engine to shut down,
// then wait until its port stops taking connections. The engine is never killed.
#include <chrono>

#include "app/engine/engine_probe.hpp"
#include "core/result.hpp"

namespace qor::app::engine {

inline constexpr std::chrono::milliseconds kAnalysisCancelTimeout{2000};
inline constexpr std::chrono::milliseconds kShutdownTimeout{1200};
inline constexpr std::chrono::milliseconds kEngineExitWait{8000};
inline constexpr std::chrono::milliseconds kEngineExitStep{100};

// POST /api/analyze-cancel with {}; a 2xx reply is success, anything else the engine's sentence.
Status cancel_engine_analysis(const EngineContact& contact);

// POST /api/shutdown with {}; a 2xx reply is success, anything else the engine's sentence.
Status request_engine_shutdown(const EngineContact& contact);

// Polls the port every 100 ms until it refuses connections; after `wait` (8 s): "The idle engine
// did not stop in time. Restart the app before generating."
Status wait_for_engine_exit(const EngineContact& contact, std::chrono::milliseconds wait = kEngineExitWait);

// The exit's stop: the analysis is cancelled and the engine asked to shut down, and only when it
// agreed is its end awaited. Every outcome is ignored.
void stop_engine_at_exit(const EngineContact& contact);

}  // namespace qor::app::engine
