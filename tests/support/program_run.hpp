#pragma once
// Runs a built program to its end, as the tests of programs do: its exit status (128 + the signal
// when one ended it), and what it wrote to the pipes the options ask for.
#include <gtest/gtest.h>

#include <string>

#include "platform/process/process.hpp"
#include "support/captured_output.hpp"

namespace qor::test {

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline ProgramRun run_program(const platform::SpawnOptions& options) {
  auto child = platform::Process::spawn(options);
  if (!child) {
    ADD_FAILURE() << "could not start " << options.program << ": " << child.error().message;
    return {};
  }
  ProgramRun run;
  if (auto captured = capture_output(child->take_stdout(), child->take_stderr(), {})) {
    run.out = captured->output.bytes;
    run.err = captured->error.bytes;
  }
  if (auto status = child->wait()) run.status = status->signal ? 128 + status->signal : status->code;
  return run;
}

}  // namespace qor::test
