/*
 * Checks what setup_app prints, returns and leaves on disk when it runs on a fresh temporary root.
 * Each case plants files, folders or links below that root, replaces services where it needs to
 * observe them, runs setup and compares the result. Two outcomes are kept apart: persistent state
 * that cannot be used ends the start with an error, while a problem with storage, models, LoRAs or
 * the runtime costs a line and setup still succeeds.
 */
#include "app/main/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/main/app_main.hpp"
#include "app/state/persistent_state.hpp"
#include "support/temp_dir.hpp"
#include "testhooks/dialogs_double.hpp"
#include "testhooks/fake_shell.hpp"

namespace qor::app::main {
namespace {

namespace fs = std::filesystem;
using engine::ResourceRuntimeFolder;
using shell::App;
using shell::AppContext;
using shell::DesktopShell;
using shell::RunEventHook;
using shell::ShellBuilder;
using testhooks::FakeShell;
using testhooks::ScriptedDialogs;

// lstat reports on a link itself and not on its target. A path that cannot be read gives 0, a mode
// no check here expects, so a missing folder fails the comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every entry below root, as paths relative to it.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  // The iterator lists a link to a folder as an entry but does not descend into it, so the result
  // stays within root.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(entry.path(), root).string());
  }
  return out;
}

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// One run with its own root, shell, dialogs and error stream. services holds the addresses of
// runtime_folder and err, so the object must stay where it was built: in a copy, those pointers
// would still aim at the old one.
struct SetupRun {
  test::TempDir root;
  platform::Layout layout;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  FakeShell app;
  std::ostringstream err;
  ResourceRuntimeFolder runtime_folder;
  SetupServices services;

  SetupRun() {
    layout = platform::layout_from_env({{"QORVANE_ROOT", root.path().string()}}, "").value();
    services.layout = layout;
    services.dialogs = dialogs;
    services.resource_runtime = &runtime_folder;
    services.err = &err;
  }
  Status run() { return setup_app(app, services); }
};

TEST(Setup, FirstStartWritesTheContractAndLocksTheMediaFolder) {
  SetupRun s;
  std::promise<void> release;
  // Shared with the engine start's thread, which nobody joins and may outlive this test.
  auto engine_thread = std::make_shared<std::promise<std::thread::id>>();
  auto started = engine_thread->get_future();
  // The callable waits at the gate before it reports its thread. If setup ran it on the calling
  // thread, run() would never return, because the gate opens only afterwards. share() gives a
  // copyable future, so the lambda can be copied too.
  s.services.engine_start_thread = [engine_thread, gate = release.get_future().share()] {
    gate.wait();
    engine_thread->set_value(std::this_thread::get_id());
  };
  ASSERT_TRUE(s.run().has_value());
  // Setup returned while the engine start still waits: it never joins that thread.
  release.set_value();
  ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(started.get(), std::this_thread::get_id());

  EXPECT_EQ(test::read_file(s.layout.state_dir / ".qor-persistent-state.json"),
            state::encode_persistent_state(state::current_persistent_state("0.20.7")));
  EXPECT_EQ(mode_of(s.layout.media_dir), 0700);
  EXPECT_EQ(mode_of(s.layout.managed_loras_dir), 0700);
  EXPECT_EQ(tree(s.layout.data_root),
            (std::set<std::string>{"state", "state/.qor-persistent-state.json", "media", "managed-loras"}));
  EXPECT_EQ(s.err.str(), "");
  EXPECT_TRUE(s.dialogs->requests().empty());
}

// The shell ends the process after a setup error; this one does what the desktop shell does.
struct SetupRunningShell : DesktopShell {
  ShellBuilder builder;
  FakeShell* app;
  SetupRunningShell(ShellBuilder b, FakeShell* a) : builder(std::move(b)), app(a) {}
  // Turns the result of the setup hook into an exit code. The event hook is ignored and no event
  // loop follows.
  int run(RunEventHook) override { return builder.setup(*app) ? 0 : 101; }
};

TEST(Setup, RefusedStateShowsTheDialogEndsTheStartAndTouchesNothing) {
  struct Refusal {
    const char* what;
    std::string plant;  // "<dir>" plants a folder at the contract's name
    std::string reason;
  };
  const std::string newer =
      R"({"format":"qor-persistent-state","schemaVersion":17,"createdByVersion":"9.0.0","components":)"
      R"({"activeJob":2,"modelPreferences":2,"runState":2,"storagePolicy":2,"webviewPreferences":2}})";
  // Both rows must end the same way and differ only in the reason. The first contract is one
  // schema step ahead, 17 against a supported 16; the second is a folder where a file belongs, so
  // it cannot be read at all.
  for (const Refusal& r : std::vector<Refusal>{
           {"schema 17", newer,
            "Persistent application state requires a newer application (state schema 17, supported 16). Reinstall "
            "the newer AI Qor Studio version; no saved data was changed."},
           {"unreadable contract", "<dir>", "The persistent-state contract is redirected or unsafe."}}) {
    SCOPED_TRACE(r.what);
    SetupRun s;
    const fs::path contract = s.layout.state_dir / ".qor-persistent-state.json";
    if (r.plant == "<dir>") {
      fs::create_directories(contract);
    } else {
      write(contract, r.plant);
    }
    bool engine_started = false;
    s.services.engine_start_thread = [&] { engine_started = true; };
    // One answer is scripted for the one dialog expected. pending() must be 0 afterwards, which
    // shows that the answer was used.
    s.dialogs->answer_message();

    AppWiring wiring = default_wiring();
    wiring.setup_app = make_setup_hook(s.services);
    // The replacement hands the builder to a shell that runs the setup hook on s.app, so the error
    // travels the full way from setup_app through run() to the result of app_main.
    wiring.build_shell = [&](ShellBuilder b, AppContext) -> Result<std::unique_ptr<DesktopShell>> {
      return std::unique_ptr<DesktopShell>(std::make_unique<SetupRunningShell>(std::move(b), &s.app));
    };
    std::ostringstream out, err;
    EXPECT_NE(app_main({}, std::move(wiring), out, err), 0);

    ASSERT_EQ(s.dialogs->requests().size(), 1u);
    const auto& shown = std::get<platform::MessageRequest>(s.dialogs->requests()[0].details);
    EXPECT_EQ(shown.title, "Application Data Requires a Newer Version");
    EXPECT_EQ(shown.text, "AI Qor Studio cannot use its preserved application data.\n\n" + r.reason);
    EXPECT_EQ(s.dialogs->pending(), 0u);

    // Calls setup again without a dialog service. The lambda changes a copy, so s.services keeps
    // its dialogs. The same text must come back as the error even when nothing can be shown.
    auto direct = setup_app(s.app, [&] {
      SetupServices again = s.services;
      again.dialogs = nullptr;
      return again;
    }());
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().message, shown.text);

    // Only the planted contract may remain. A media folder here would mean that setup wrote data
    // before it checked the state.
    std::set<std::string> expected{"state", "state/.qor-persistent-state.json"};
    EXPECT_EQ(tree(s.layout.data_root), expected);
    if (r.plant != "<dir>") {
      EXPECT_EQ(test::read_file(contract), r.plant);
    }
    EXPECT_FALSE(engine_started);
    EXPECT_EQ(s.err.str(), "");
  }
}

TEST(Setup, AStorageProblemIsOneLineAndTheStartGoesOn) {
  struct Row {
    const char* what;
    std::function<void(const SetupRun&)> plant;
    std::string line;
  };
  std::vector<Row> rows = {
      {"media is a link to another folder",
       [](const SetupRun& s) {
         fs::create_directories(s.root / "elsewhere");
         // Mode 0755 is set so that a change is visible: securing the media folder through the
         // link would make it 0700, and the last check in the loop would fail.
         fs::permissions(s.root / "elsewhere", fs::perms(0755));
         fs::create_directories(s.layout.data_root);
         fs::create_directory_symlink(s.root / "elsewhere", s.layout.media_dir);
       },
       "[storage] The default media folder is redirected or is not a directory.\n"},
      {"media is a file", [](const SetupRun& s) { write(s.layout.media_dir, "x"); },
       "[storage] The default media folder is redirected or is not a directory.\n"},
      {"the data root is a link",
       [](const SetupRun& s) {
         // Only this row has elsewhere/state. The mode check at the end of the loop uses it to
         // leave the row out, as no mode was set here.
         fs::create_directories(s.root / "elsewhere/state");
         fs::create_directory_symlink(s.root / "elsewhere", s.layout.data_root);
       },
       "[storage] The standalone data root is redirected or is not a directory.\n"},
  };
  // Giving a folder to another user takes root, so the row is added only then.
  if (::geteuid() == 0) {
    rows.push_back({"media belongs to another user",
                    [](const SetupRun& s) {
                      fs::create_directories(s.layout.media_dir);
                      ASSERT_EQ(::chown(s.layout.media_dir.c_str(), 65534, 65534), 0);
                    },
                    "[storage] Could not secure application data: the entry belongs to another user\n"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetupRun s;
    row.plant(s);
    fs::create_directories(s.layout.managed_models_dir / ".staging-m-1/x");
    ASSERT_TRUE(s.run().has_value());
    EXPECT_EQ(s.err.str(), row.line);
    EXPECT_FALSE(fs::exists(s.layout.managed_models_dir / ".staging-m-1"));  // later steps still ran
    if (fs::exists(s.root / "elsewhere") && !fs::exists(s.root / "elsewhere/state")) {
      EXPECT_EQ(mode_of(s.root / "elsewhere"), 0755);
    }
  }
}

// Removal depends on name and kind. A real directory whose name starts with .staging- goes with
// its contents, even if nothing follows the last dash. A file or a link with such a name stays,
// and so does a directory without the leading dot.
TEST(Setup, OnlyUnfinishedStagingFoldersAreRemoved) {
  SetupRun s;
  const fs::path models = s.layout.managed_models_dir;
  write(models / ".staging-qor-model-42/payload/w.bin", "w");
  fs::create_directories(models / ".staging-");
  write(models / ".staging-file", "keep");
  // The link's target holds a file, so a clean-up that followed the link would be caught by the
  // read at the end.
  write(s.root / "outside/kept.bin", "k");
  fs::create_directories(models);
  fs::create_directory_symlink(s.root / "outside", models / ".staging-link");
  write(models / "installed-model/model.bin", "m");
  fs::create_directories(models / "staging-without-dot");
  ASSERT_TRUE(s.run().has_value());
  EXPECT_EQ(s.err.str(), "");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(models)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{".staging-file", ".staging-link", "installed-model", "staging-without-dot"}));
  EXPECT_EQ(test::read_file(s.root / "outside/kept.bin"), "k");
  EXPECT_EQ(test::read_file(models / "installed-model/model.bin"), "m");
}

TEST(Setup, ConversionWorkFoldersThatNoLiveRunHoldsAreRemoved) {
  SetupRun s;
  const fs::path staging = s.layout.state_dir / "lora-conversion-staging";
  // The prefix is followed by 24 characters here but by only 5 in ember-fire-short. The short name
  // is not taken for a work folder and stays, although it shares the prefix.
  const std::string abandoned = "ember-fire-" + std::string(24, '0');
  write(staging / abandoned / "factors/a.fp16", "a");
  fs::create_directories(staging / "ember-fire-short");
  ASSERT_TRUE(s.run().has_value());
  EXPECT_EQ(s.err.str(), "");
  EXPECT_EQ(tree(staging), std::set<std::string>{"ember-fire-short"});
}

TEST(Setup, RedirectedModelFolderIsNotCleaned) {
  SetupRun s;
  // In a real model folder this name would qualify for removal. Behind a link it must survive, and
  // the message names the link's path, not its target.
  fs::create_directories(s.root / "outside/.staging-x-1");
  fs::create_directories(s.layout.data_root);
  fs::create_directory_symlink(s.root / "outside", s.layout.managed_models_dir);
  ASSERT_TRUE(s.run().has_value());
  EXPECT_EQ(s.err.str(),
            "[model-install] Refusing to clean redirected model staging: " + s.layout.managed_models_dir.string() + "\n");
  EXPECT_TRUE(fs::exists(s.root / "outside/.staging-x-1"));
}

TEST(Setup, LoraStoreProblemsAreOneLineAndStartUpGoesOn) {
  {
    // Leftovers are swept without a word.
    SetupRun s;
    write(s.layout.managed_loras_dir / ".staging-old-7/w.bin", "w");
    ASSERT_TRUE(s.run().has_value());
    EXPECT_EQ(s.err.str(), "");
    EXPECT_TRUE(fs::is_empty(s.layout.managed_loras_dir));
  }
  {
    // A repair transaction whose name holds no identity stops the pass before the sweep.
    SetupRun s;
    // The name ends right after the prefix. The folder that holds it must still end up with mode
    // 0700, although the pass stopped early.
    fs::create_directories(s.layout.managed_loras_dir / ".repair-current-");
    fs::create_directories(s.layout.managed_loras_dir / ".staging-left-1");
    ASSERT_TRUE(s.run().has_value());
    EXPECT_EQ(s.err.str(), "[lora-install] A preserved LoRA repair transaction has an invalid identity.\n");
    EXPECT_TRUE(fs::exists(s.layout.managed_loras_dir / ".staging-left-1"));
    EXPECT_EQ(mode_of(s.layout.managed_loras_dir), 0700);
  }

  // A redirected root is refused.
  SetupRun s;
  fs::create_directories(s.root / "outside");
  fs::create_directories(s.layout.data_root);
  // The target is an ordinary empty folder, so the link alone is the ground for refusal.
  fs::create_directory_symlink(s.root / "outside", s.layout.managed_loras_dir);
  ASSERT_TRUE(s.run().has_value());
  EXPECT_EQ(s.err.str(), "[lora-install] The LoRA storage root is redirected or unsafe.\n");
}

TEST(Setup, ResourceFolderRuntimeManagerAndBytecodeCleanUp) {
  struct Row {
    const char* what;
    bool resources;
    bool runtime_folder;
    Status manager;
    Result<std::uint64_t> cleaned;
    std::string lines;
  };
  // An empty Status stands for success. A count of 0 is silent and 3 gives one line. Two failures
  // give two lines in call order, since a failed manager must not keep the clean-up from running.
  for (const Row& row : std::vector<Row>{
           {"no resource folder", false, false, {}, 0, ""},
           {"no runtime folder", true, false, {}, 0, ""},
           {"nothing stale", true, true, {}, 0, ""},
           {"three stale files", true, true, {}, 3, "[runtime] removed 3 stale Python bytecode files\n"},
           {"both fail", true, true, fail("The runtime manager was already configured from another location."),
            Result<std::uint64_t>(fail("Could not clean the runtime.")),
            "[runtime-manager] The runtime manager was already configured from another location.\n"
            "[runtime] Could not clean the runtime.\n"}}) {
    SCOPED_TRACE(row.what);
    SetupRun s;
    const fs::path resources = s.root / "share/qorvane";
    // Made on disk for each row; what differs is whether the shell is told of it. In the first row
    // it is not, so neither service may be called.
    fs::create_directories(resources);
    if (row.resources) s.app.set_resource_dir(resources);
    if (row.runtime_folder) fs::create_directories(resources / "runtime");
    std::vector<fs::path> managed, cleaned;
    s.services.resolve_runtime_manager_path = [&](const fs::path& p) {
      managed.push_back(p);
      return row.manager;
    };
    s.services.clean_python_runtime_root = [&](const fs::path& p) {
      cleaned.push_back(p);
      return row.cleaned;
    };
    ASSERT_TRUE(s.run().has_value());
    EXPECT_EQ(s.err.str(), row.lines);
    EXPECT_EQ(managed, row.resources ? std::vector<fs::path>{resources} : std::vector<fs::path>{});
    // The runtime folder is published when it exists, even in the row where cleaning it fails.
    // Without it, no cleaning is attempted and get() stays empty.
    if (row.runtime_folder) {
      EXPECT_EQ(cleaned, std::vector<fs::path>{resources / "runtime"});
      EXPECT_EQ(s.runtime_folder.get(), resources / "runtime");
    } else {
      EXPECT_TRUE(cleaned.empty());
      EXPECT_FALSE(s.runtime_folder.get().has_value());
    }
  }
}

}  // namespace
}  // namespace qor::app::main
