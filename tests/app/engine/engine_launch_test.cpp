/*
 * Checks how the engine is prepared for launch: choosing a Python interpreter, finding and
 * identifying the engine script, clearing stale bytecode and building the environment. The file
 * cases work on real files, links and small scripts in a temporary folder, so a result depends on
 * what is on disk. Expected messages are compared in full or by their fixed beginning, so
 * rewording one means changing it here too.
 */
#include "app/engine/engine_launch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/engine/python_bytecode.hpp"
#include "core/sha256.hpp"
#include "support/stand_in_engine.hpp"
#include "support/temp_dir.hpp"

namespace qor::app::engine {
namespace {
namespace fs = std::filesystem;

// Expected when there is no candidate interpreter at all; the next text is for a candidate that
// exists but fails when run.
constexpr const char* kNotActive =
    "The AI Qor Studio service runtime is not active. Open Manage Runtimes, install and activate qor-service-core "
    "version 1, then retry.";
constexpr const char* kCouldNotStart =
    "The active AI Qor Studio service runtime could not start. Open Manage Runtimes and use Verify or Repair.";
// Exists and is not empty, so it passes as a file, but it exits with 1 and cannot serve as an
// interpreter.
constexpr std::string_view kFailingPython = "#!/bin/sh\nexit 1\n";

TEST(EngineLaunchTest, PlainFileMustBeANonEmptyRegularFileThatIsNotALink) {
  test::TempDir tmp;
  tmp.write("full", "x");
  tmp.write("empty", "");
  fs::create_directories(tmp / "folder");
  // The target is the valid file "full", so only being a link can be the reason for refusal.
  fs::create_symlink(tmp / "full", tmp / "link");
  EXPECT_EQ(existing_plain_file(tmp.path(), "full"), tmp / "full");
  for (const char* name : {"empty", "folder", "link", "missing"}) {
    EXPECT_FALSE(existing_plain_file(tmp.path(), name)) << name;
  }
}

TEST(EngineLaunchTest, ServiceInterpreterPrefersTheCatalogsRuntimeAndFallsBackToTheResourceFolder) {
  test::TempDir tmp;
  const auto inherited = platform::Environment::current();
  RuntimeLaunchCatalog none;

  auto missing = service_runtime_python(none, std::nullopt, inherited);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kNotActive);

  // An empty fallback interpreter is not a candidate.
  fs::path runtime = tmp / "runtime";
  tmp.write("runtime/python-arm64/python.exe", "");
  EXPECT_EQ(service_runtime_python(none, runtime, inherited).error().message, kNotActive);

  // From here the fallback works, while the catalog's interpreter exits with 1, so the choice
  // moves on to the resource folder.
  test::write_program(tmp, "runtime/python-arm64/python.exe", test::kPythonLauncher);
  RuntimeLaunchCatalog with_service;
  with_service.providers["qor-service-core@1"] = test::write_program(tmp, "svc/python", kFailingPython);
  EXPECT_EQ(*service_runtime_python(with_service, runtime, inherited), runtime / "python-arm64/python.exe");

  // Without the fallback the failing interpreter is the only candidate, which changes the error
  // from "not active" to "could not start".
  auto broken = service_runtime_python(with_service, std::nullopt, inherited);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, kCouldNotStart);

  // Both candidates work now, so the result shows that the catalog's entry comes first.
  with_service.providers["qor-service-core@1"] = test::write_program(tmp, "svc/python", test::kPythonLauncher);
  EXPECT_EQ(*service_runtime_python(with_service, runtime, inherited), tmp / "svc/python");
}

TEST(EngineLaunchTest, LocatesTheEngineScriptAndNamesItsBuild) {
  test::TempDir tmp;
  const char* missing = "AI Qor Studio's signed generation runtime is missing. Repair or reinstall the app.";
  EXPECT_EQ(locate_bundled_engine(std::nullopt).error().message, missing);
  EXPECT_EQ(locate_bundled_engine(tmp / "runtime").error().message, missing);
  // Creates a directory named app.py, which must count as missing although the path exists.
  fs::create_directories(tmp / "runtime/target/qorvane/app.py");
  EXPECT_EQ(locate_bundled_engine(tmp / "runtime").error().message, missing);

  fs::path real = tmp.write("elsewhere/app.py", "print('engine')\n");
  // The directory has to go first, because a link cannot be created over an existing path.
  fs::remove(tmp / "runtime/target/qorvane/app.py");
  fs::create_symlink(real, tmp / "runtime/target/qorvane/app.py");
  auto script = locate_bundled_engine(tmp / "runtime");
  ASSERT_TRUE(script) << script.error().message;
  // A linked script is accepted and returned as its resolved target. The expected path is resolved
  // as well, in case the temporary folder is itself reached through a link.
  EXPECT_EQ(*script, fs::canonical(real));
  EXPECT_EQ(*engine_build_id(*script), sha256_file(real)->hex());
  // Finding the prefix at position 0 is a starts-with test; the rest of the message is left open.
  EXPECT_EQ(engine_build_id(tmp / "gone.py").error().message.rfind("Could not identify the bundled generation engine: ", 0),
            0u);
}

TEST(EngineLaunchTest, ExitStatusReadsAsAnExitCode) {
  EXPECT_EQ(exit_status_text({1, 0}), "exit code: 1");
  // As an int this value is negative, and it is expected in hexadecimal, whereas the small code 1
  // stays decimal.
  EXPECT_EQ(exit_status_text({static_cast<int>(0xC0000005u), 0}), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text({0, 9}), "signal: 9");
}

TEST(PythonBytecodeTest, RemovesBytecodeOfAnyCaseAndKeepsSources) {
  test::TempDir tmp;
  tmp.write("runtimes/a.py", "a");
  tmp.write("runtimes/pkg/__pycache__/b.cpython-311.PYC", "b");
  tmp.write("runtimes/pkg/c.pyc", "c");
  tmp.write("runtimes/pkg/.pyc", "not bytecode: a hidden name");
  auto removed = clean_python_runtime_root(tmp / "runtimes");
  ASSERT_TRUE(removed) << removed.error().message;
  // Counts the upper-case .PYC and c.pyc; the file named just ".pyc" has no extension and is not
  // counted.
  EXPECT_EQ(*removed, 2u);
  EXPECT_TRUE(fs::exists(tmp / "runtimes/a.py"));
  EXPECT_TRUE(fs::exists(tmp / "runtimes/pkg/.pyc"));
  EXPECT_FALSE(fs::exists(tmp / "runtimes/pkg/c.pyc"));
  // A root that does not exist is a success with nothing removed, not an error.
  EXPECT_EQ(*clean_python_runtime_root(tmp / "nothing-here"), 0u);
}

TEST(PythonBytecodeTest, RefusesALinkedRootOrEntry) {
  test::TempDir tmp;
  tmp.write("real/x.pyc", "x");
  tmp.write("runtimes/z/y.pyc", "y");
  fs::create_directory_symlink(tmp / "real", tmp / "runtimes/z/linked");
  auto linked = clean_python_runtime_root(tmp / "runtimes");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "The Python runtime contains a redirected entry: " + (tmp / "runtimes/z/linked").string());
  // The cleaner must not follow the link, so the bytecode behind it survives.
  EXPECT_TRUE(fs::exists(tmp / "real/x.pyc"));

  fs::create_directory_symlink(tmp / "real", tmp / "root-link");
  EXPECT_EQ(clean_python_runtime_root(tmp / "root-link").error().message,
            "The Python runtime root is redirected or unsafe: " + (tmp / "root-link").string());
  // A regular file given as the root is refused with the same message as a link.
  EXPECT_EQ(clean_python_runtime_root(tmp / "real/x.pyc").error().message,
            "The Python runtime root is redirected or unsafe: " + (tmp / "real/x.pyc").string());
}

TEST(EngineEnvironmentTest, RemovesSteeringVariablesAndSetsTheInstallationsValues) {
  platform::Environment env;
  for (const char* name : {"QOR_ALLOW_UNAUTHENTICATED_ENGINE", "QOR_DRIVE_ROOT", "NPU_LOCK_DISABLE", "QOR_X64_PYTHON",
                           "PYTHONPATH", "PYTHONHOME", "QOR_RUNTIME_SELECTION"}) {
    env.set(name, "inherited");
  }
  // Preset to a different port to show that the inherited value is overwritten with 7866 rather
  // than kept.
  env.set("QOR_BACKEND_PORT", "9999");
  // This and HOME stand for variables the preparation must leave alone; clearing the whole
  // environment would fail the test.
  env.set("QOR_SESSION_TOKEN", "kept");
  env.set("HOME", "/home/u");
  EngineEnvironmentPaths paths{"/d", "/d/state", "/d/state/storage-policy.json", "/d/runtimes", "/d/rv/r/runtimes"};
  prepare_engine_environment(env, paths, 7866);

  // Must stay the same list as the one set above, since a name missing there would pass here
  // without being tested.
  for (const char* name : {"QOR_ALLOW_UNAUTHENTICATED_ENGINE", "QOR_DRIVE_ROOT", "NPU_LOCK_DISABLE", "QOR_X64_PYTHON",
                           "PYTHONPATH", "PYTHONHOME", "QOR_RUNTIME_SELECTION"}) {
    EXPECT_FALSE(env.get(name)) << name;
  }
  EXPECT_EQ(env.get("QOR_SESSION_TOKEN"), "kept");
  EXPECT_EQ(env.get("HOME"), "/home/u");
  const std::pair<const char*, const char*> expected[] = {
      {"QOR_PACKAGED_RUNTIME", "1"},
      {"QOR_APPLICATION_ID", "com.tessaline.qorvane.standalone"},
      {"QOR_BACKEND_PORT", "7866"},
      {"QOR_LOCAL_APP_DATA_DIRECTORY", "AI Qorvane Standalone"},
      {"QOR_LOCAL_DATA_ROOT", "/d"},
      {"QOR_STATE_ROOT", "/d/state"},
      {"QOR_STORAGE_POLICY", "/d/state/storage-policy.json"},
      {"QOR_MODEL_LIBRARY_ROOT", "/d"},
      {"QOR_PACKAGE_ONLY_MODEL_REGISTRY", "1"},
      {"QOR_RUNTIME_DEPLOYMENT_ROOT", "/d/runtimes"},
      {"QOR_SYSTEM_RUNTIME_DEPLOYMENT_ROOT", "/d/rv/r/runtimes"},
      {"QOR_DRIVE_DATA_NAMESPACE", "AIQorvaneStandalone"},
      {"QOR_DISABLE_LEGACY_MIGRATION", "1"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(env.get(name), value) << name;
}

}  // namespace
}  // namespace qor::app::engine
