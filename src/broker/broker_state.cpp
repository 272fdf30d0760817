/*
 * Builds the broker's shared state in one fixed sequence, where each step feeds the next: the
 * manager pin, the writable roots, the runtime volume, the restart checkpoint, the image catalog
 * and the baseline. Failures of the checkpoint are printed and the start goes on without its
 * catalog; a failed pin, volume, image catalog or baseline ends the start. A guard object covers
 * the steps from the volume on, so that an early return takes back the mount.
 */
#include "broker/broker_state.hpp"

#include "broker/pinned_manager.hpp"
#include "broker/writable_roots.hpp"

namespace qor::broker {
namespace {

// What the checkpoint gave at start: its catalog when it still held.
struct Reuse {
  std::optional<CatalogMessages> cached;
  bool checkpointed = false;
};

// Reduces three outcomes to two: a rejected checkpoint is printed and then looks the same to the
// caller as one that holds no catalog. The checkpointed flag is set only together with a catalog.
Reuse revalidate_at_start(RestartCheckpoint& checkpoint, const Diagnostics& diagnostics) {
  auto catalog = checkpoint.revalidate_checkpoint();
  if (!catalog) {
    write_diagnostic(diagnostics, "Runtime Broker restart checkpoint was rejected: " + catalog.error().message);
    return {};
  }
  if (!*catalog) return {};
  return {std::move(*catalog), true};
}

// A start that fails after the volume was attached has refused what it attached: what this start
// mounted is taken back on the way out (a mount that stood before is kept).
class RefusalDetach {
 public:
  RefusalDetach(RuntimeVolume& volume, const Diagnostics& diagnostics) : volume_(volume), diagnostics_(diagnostics) {}
  // A copy would run the detach a second time from its own destructor.
  RefusalDetach(const RefusalDetach&) = delete;
  RefusalDetach& operator=(const RefusalDetach&) = delete;
  ~RefusalDetach() {
    if (started_) return;
    if (auto detached = volume_.detach_refused(); !detached) write_diagnostic(diagnostics_, detached.error().message);
  }
  void started() { started_ = true; }

 private:
  RuntimeVolume& volume_;
  const Diagnostics& diagnostics_;
  bool started_ = false;
};

}  // namespace

BrokerState::BrokerState(PinnedManager manager, BrokerSetup setup, std::vector<BundledRuntimePackage> baseline,
                         std::unique_ptr<RestartCheckpoint> checkpoint_state, std::optional<json::Value> image,
                         std::optional<CatalogMessages> cached, bool checkpointed)
    : host(std::move(manager), std::move(setup.publisher_key)),
      baseline_packages(std::move(baseline)),
      system_store_root(std::move(setup.system_store_root)),
      writable_store_root(std::move(setup.writable_store_root)),
      checkpoint(std::move(checkpoint_state)),
      image_catalog(std::move(image)),
      cached_catalog(std::move(cached)),
      catalog_checkpointed(checkpointed),
      operation(false),
      diagnostics_(std::move(setup.diagnostics)) {}

void BrokerState::report(std::string_view line) const { write_diagnostic(diagnostics_, line); }

Result<std::shared_ptr<BrokerState>> BrokerState::start(BrokerSetup setup) {
  // Comes first, so a manager that fails its pin ends the start before the writable store or the
  // volume is touched.
  QOR_TRY(PinnedManager manager, verify_manager_pin(setup.manager_path, setup.manager_pin));
  // Made first, so that the volume's proof passes while these writes age behind the first change
  // position.
  const std::optional<std::int64_t> start_writes = prepare_writable_roots(setup.writable_store_root);
  // Held apart from the setup, which the state takes over at the end.
  const std::shared_ptr<RuntimeVolume> runtime_volume = setup.volume;
  const Diagnostics diagnostics = setup.diagnostics;
  // Stands before the verification so that a failure of the verification itself also detaches. It
  // keeps references, so the volume pointer and the diagnostics above must be declared before it
  // and outlive it.
  RefusalDetach refusal(*runtime_volume, diagnostics);
  auto volume = runtime_volume->verify_runtime_volume();
  if (!volume) return fail(broker_failure(volume.error().message));

  std::unique_ptr<RestartCheckpoint> checkpoint;
  if (setup.open_checkpoint) {
    // The checkpoint is opened with the manager hash and the image hash and path, which is why the
    // pin and the volume must be verified by now.
    auto opened = setup.open_checkpoint(setup.state_root, {manager.sha256, volume->image_sha256, volume->image_path,
                                                           setup.system_store_root, setup.writable_store_root});
    if (opened) {
      checkpoint = std::move(*opened);
    } else {
      write_diagnostic(setup.diagnostics, "Runtime Broker restart checkpoint is unavailable: " + opened.error().message);
    }
  }
  Reuse reuse;
  // A rejected checkpoint stays open and still goes into the state; only its catalog is left out.
  if (checkpoint) reuse = revalidate_at_start(*checkpoint, setup.diagnostics);

  std::optional<json::Value> image_catalog;
  // Exactly one source is used: with a reused checkpoint catalog the image catalog is not verified
  // and stays absent in the state.
  if (!reuse.cached) {
    auto image = setup.volume->verify_image_catalog(*volume);
    if (!image) return fail(broker_failure(image.error().message));
    image_catalog = std::move(*image);
  }
  QOR_TRY(std::vector<BundledRuntimePackage> baseline, load_bundled_runtime_set(setup.bundled_runtime_set));
  // Must follow the last step that can return a failure; set any earlier, a later failure would
  // leave the mount attached.
  refusal.started();
  auto state = std::make_shared<BrokerState>(std::move(manager), std::move(setup), std::move(baseline),
                                             std::move(checkpoint), std::move(image_catalog), std::move(reuse.cached),
                                             reuse.checkpointed);
  state->start_writes_second = start_writes;
  return state;
}

}  // namespace qor::broker
