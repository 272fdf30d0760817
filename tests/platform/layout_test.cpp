/*
 * Checks how a set of environment variables and the program's own path are turned into the folders
 * the application uses. With QORVANE_ROOT set, the data, broker and run locations sit under that
 * one root; without it they are fixed system paths plus folders derived from the user's
 * environment. The resource folder comes from the program path and the temporary folder from
 * TMPDIR in both modes. Most tests pass a literal environment to layout_from_env, so they touch no
 * disk; the last two create real folders and read the real process environment.
 */
#include "platform/layout.hpp"

#include <gtest/gtest.h>

#include "platform/files/dirs.hpp"
#include "support/temp_dir.hpp"

namespace {

using qor::platform::EnvMap;
using qor::platform::Layout;
using qor::platform::layout_from_env;
namespace fs = std::filesystem;

TEST(Layout, PortableRootHoldsEveryLocation) {
  // Three spellings of one root: a trailing slash, a doubled slash and a final dot must all
  // normalize to /srv/q, or the comparisons below would differ.
  for (const char* root : {"/srv/q", "/srv/q/", "/srv//q/."}) {
    SCOPED_TRACE(root);
    auto layout = layout_from_env({{"QORVANE_ROOT", root}, {"HOME", "/home/u"}, {"TMPDIR", "/scratch"}},
                                  "/opt/qor/bin/qorvane");
    ASSERT_TRUE(layout) << layout.error().message;
    EXPECT_TRUE(layout->portable);
    EXPECT_EQ(layout->data_root, "/srv/q/data");
    EXPECT_EQ(layout->state_dir, "/srv/q/data/state");
    EXPECT_EQ(layout->media_dir, "/srv/q/data/media");
    EXPECT_EQ(layout->managed_models_dir, "/srv/q/data/managed-models");
    EXPECT_EQ(layout->managed_loras_dir, "/srv/q/data/managed-loras");
    EXPECT_EQ(layout->qnn_compiled_dir, "/srv/q/data/qnn-compiled");
    EXPECT_EQ(layout->assistant_dir, "/srv/q/data/assistant");
    EXPECT_EQ(layout->runtimes_dir, "/srv/q/data/runtimes");
    EXPECT_EQ(layout->runtime_volumes_dir, "/srv/q/data/runtime-volumes");
    EXPECT_EQ(layout->runtime_volume_dir, "/srv/q/data/rv");
    // The mount point is a folder inside runtime_volume_dir, so the two have to move together.
    EXPECT_EQ(layout->runtime_volume_mount, "/srv/q/data/rv/r");
    EXPECT_EQ(layout->broker_state_root, "/srv/q/broker");
    EXPECT_EQ(layout->secret_protector_dir, "/srv/q/protector");
    EXPECT_EQ(layout->broker_socket, "/srv/q/run/runtime-broker.v1.sock");
    EXPECT_EQ(layout->user_run_dir, "/srv/q/run");
    // HOME is set to /home/u above but has no say here: a portable root replaces the user's data
    // folder too.
    EXPECT_EQ(layout->data_home, "/srv/q/local");
    EXPECT_EQ(layout->local_app_data, "/srv/q/local/AI Qorvane Standalone");
    EXPECT_EQ(layout->home_trash, "/srv/q/local/Trash");
    // Derived from the program path, not the root: /opt/qor/bin/qorvane loses its name and bin,
    // then gains share/qorvane.
    EXPECT_EQ(layout->resource_dir, fs::path("/opt/qor/share/qorvane"));
    // TMPDIR is still honoured in portable mode, so temporary files may lie outside the root.
    EXPECT_EQ(layout->temp_dir, "/scratch");
  }
}

TEST(Layout, SystemLocationsFollowTheUserEnvironment) {
  struct Case {
    EnvMap env;
    // XDG_DATA_HOME when it is absolute, otherwise .local/share under HOME. Trailing slashes are
    // dropped, so /data/u/ becomes /data/u.
    const char* data_home;
    // An aiqorvane folder in XDG_RUNTIME_DIR, or a run folder inside the application's own data
    // folder when that variable gives no absolute path.
    const char* run_dir;
    // TMPDIR when absolute, otherwise /tmp. The relative value t in the third case falls back to
    // /tmp.
    const char* temp;
  };
  const Case cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.local/share", "/home/u/.local/share/AI Qorvane Standalone/run", "/tmp"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data/u/"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       "/data/u", "/run/user/1000/aiqorvane", "/tmp"},
      // Relative and empty values are not locations; an empty root means a system install.
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel"}, {"XDG_RUNTIME_DIR", ""}, {"TMPDIR", "t"}, {"QORVANE_ROOT", ""}},
       "/home/u/.local/share", "/home/u/.local/share/AI Qorvane Standalone/run", "/tmp"},
      {{{"XDG_DATA_HOME", "/x"}, {"TMPDIR", "/var/tmp/"}}, "/x", "/x/AI Qorvane Standalone/run", "/var/tmp"},
  };
  for (const Case& c : cases) {
    auto layout = layout_from_env(c.env, "/usr/bin/qorvane");
    ASSERT_TRUE(layout) << layout.error().message;
    EXPECT_FALSE(layout->portable);
    // The system paths from here to the broker socket are the same in each case, whatever the
    // user's variables say.
    EXPECT_EQ(layout->data_root, "/var/lib/aiqorvane");
    EXPECT_EQ(layout->runtime_volume_mount, "/var/lib/aiqorvane/rv/r");
    EXPECT_EQ(layout->broker_state_root, "/var/lib/aiqorvane-broker");
    EXPECT_EQ(layout->secret_protector_dir, "/var/lib/aiqorvane-protector");
    EXPECT_EQ(layout->broker_socket, "/run/aiqorvane/runtime-broker.v1.sock");
    EXPECT_EQ(layout->data_home, c.data_home);
    EXPECT_EQ(layout->local_app_data, fs::path(c.data_home) / "AI Qorvane Standalone");
    EXPECT_EQ(layout->home_trash, fs::path(c.data_home) / "Trash");
    EXPECT_EQ(layout->user_run_dir, c.run_dir);
    EXPECT_EQ(layout->resource_dir, fs::path("/usr/share/qorvane"));
    EXPECT_EQ(layout->temp_dir, c.temp);
  }
}

TEST(Layout, RefusesWhatCannotBeLocated) {
  // A relative root is an error rather than being ignored as relative XDG values are. Falling back
  // would quietly use the system folders instead of the ones asked for.
  auto relative = layout_from_env({{"QORVANE_ROOT", "q"}, {"HOME", "/h"}}, "/usr/bin/qorvane");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "QORVANE_ROOT must be an absolute path: q");

  // HOME is present but relative, which counts as not set, hence the wording of the message.
  auto homeless = layout_from_env({{"HOME", "relative"}}, "/usr/bin/qorvane");
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().message, "The user's home folder is unknown: neither XDG_DATA_HOME nor HOME is set.");

  // A program path that is unknown leaves the resource folder unknown rather than guessed.
  for (const char* exe : {"", "qorvane"}) {
    // No HOME is given either: a portable root is enough to locate the rest. An empty path and a
    // bare name both leave the resource folder without a value, and the layout still succeeds.
    auto layout = layout_from_env({{"QORVANE_ROOT", "/q"}}, exe);
    ASSERT_TRUE(layout);
    EXPECT_FALSE(layout->resource_dir.has_value());
  }
}

TEST(Layout, BuildsOverATemporaryRoot) {
  qor::test::TempDir tmp;
  auto layout = layout_from_env({{"QORVANE_ROOT", tmp.path().string()}}, tmp / "bin/qorvane");
  ASSERT_TRUE(layout);
  auto root = qor::platform::open_dir(tmp.path());
  ASSERT_TRUE(root);
  for (const fs::path& p : {layout->media_dir, layout->runtime_volume_mount, layout->local_app_data,
                            layout->broker_state_root, layout->user_run_dir}) {
    // make_dirs works from the open root descriptor, so it gets the path relative to the root, for
    // example data/rv/r for the mount point, and has to create the missing parents as well.
    ASSERT_TRUE(qor::platform::make_dirs(root->get(), p.lexically_relative(tmp.path())));
    EXPECT_TRUE(fs::is_directory(p)) << p;
  }
  EXPECT_EQ(layout->resource_dir, tmp / "share/qorvane");
}

TEST(Layout, ReadsTheProcessEnvironment) {
  auto layout = qor::platform::layout_from_process();
  ASSERT_TRUE(layout) << layout.error().message;
  // The real program path must have been found, since an unknown one would leave this empty.
  ASSERT_TRUE(layout->resource_dir.has_value());
  EXPECT_TRUE(layout->resource_dir->is_absolute());
}

}  // namespace
