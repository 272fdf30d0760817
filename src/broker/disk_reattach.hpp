#pragma once
// The mount step of the runtime volume: the attach program runs as a confined child (its own
// process group, killed with the broker) with the verified image as its standard input, never as
// text, and the broker learns only its exit status. It may take 20 seconds; whatever it leaves
// running is ended with it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace qor::broker {

// Which program attaches the image.
struct AttachProgram {
  std::filesystem::path path;  // absolute; empty when there is none
  // Run only when nobody but root or the broker's user can change it, from the descriptor that was
  // checked (the root broker's own program).
  bool trusted_install = false;
  std::string unavailable;  // why there is none
};

struct ReattachTiming {
  std::chrono::milliseconds deadline{20000};
  std::chrono::milliseconds poll{50};
};

// What the mount step needs: the pinned release, where the volumes live, and the program.
struct ReattachSetup {
  std::string release;  // the release descriptor text
  std::filesystem::path runtime_volumes_dir;
  AttachProgram program;
  ReattachTiming timing;
};

// Attaches the image open at image_fd, which was verified at image_path. The path must be, component
// for component, the one the release pins ("Runtime disk recovery requires the exact pinned image."
// and nothing is started otherwise). Then the program's exit status decides: 0 is success, any other
// "The protected runtime disk could not be reattached read-only. Run Runtime Repair.", no end
// within the deadline "Runtime disk recovery timed out."; failures to start, confine or wait for it
// carry the system's text.
Status reattach_runtime_disk(const ReattachSetup& setup, const std::filesystem::path& image_path, int image_fd);

// Takes back the mount numbered mount_id that this start's attach made, once the start has refused
// the image: the same program with "--detach", the image path and the id, confined and timed the
// same way. Its exit status 0 is success; any other "The refused runtime disk could not be
// detached."
Status detach_runtime_disk(const ReattachSetup& setup, const std::filesystem::path& image_path, int image_fd,
                           std::uint64_t mount_id);

}  // namespace qor::broker
