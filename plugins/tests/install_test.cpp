// Install, update and uninstall with real folders and real git repositories.

#include "plugins/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "plugins/discovery.h"
#include "plugins/enabled_state.h"
#include "plugins/manager.h"
#include "plugins/tests/plugin_fixture.h"

namespace velk::plugins {
namespace {

using testing::git;
using testing::make_plugin;
using testing::PluginHome;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

TEST(PluginSource, GitAddressesAndLocalPaths) {
  struct Case {
    const char* text;
    bool git;
  };
  const Case cases[] = {
      {"https://example.invalid/p", true},
      {"http://example.invalid/p", true},
      {"git@example.invalid:me/p", true},
      {"/srv/repos/p.git", true},
      {"relative/P.GIT", true},
      {"p.Git/", true},
      {"HTTPS://example.invalid/p", false},
      {"/srv/repos/.git", false},
      {"/srv/repos/p", false},
      {"p.gitx", false},
      {"--upload-pack=x.git", true},
  };
  // The source text is streamed into the message so that a failing row is easy to find.
  for (const Case& c : cases) EXPECT_EQ(is_git_plugin_source(c.text), c.git) << c.text;
}

// Sources are built under src in the home root, outside the install root. The tests check the
// registry, the settings file and the in-memory config held by home_.
class PluginInstall : public ::testing::Test {
 protected:
  fs::path source(const std::string& name) const { return home_.root() / "src" / name; }
  // A git repository holding the plugin `name` at `version`.
  fs::path repository(const std::string& name, const std::string& version) {
    // The folder name ends in .git so that its path counts as a git source, as the
    // /srv/repos/p.git row shows.
    const fs::path repo = home_.root() / "repos" / (name + ".git");
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    commit(repo, name, version);
    return repo;
  }
  // make_plugin rewrites the manifest, and add -A stages every change, removed files included,
  // before the commit.
  void commit(const fs::path& repo, const std::string& name, const std::string& version) {
    make_plugin(repo, name, version);
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "version " + version});
  }
  // This lists what is left in the install root's .tmp folder. directory_iterator throws if that
  // folder is missing, so callers rely on an install having created it.
  std::vector<fs::path> temp_entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(home_.install_root() / ".tmp"))
      out.push_back(e.path());
    return out;
  }

  PluginHome home_;
};

TEST_F(PluginInstall, FromALocalFolder) {
  make_plugin(source("demo"), "demo", "1.0.0");
  write_text(source("demo") / "bin" / "data.txt", "payload");
  auto outcome = install_plugin(home_.config, source("demo").string());
  ASSERT_TRUE(outcome) << outcome.error().message();
  // The plugin id is the manifest name with @external added, and the installed folder is the name
  // with -external added.
  EXPECT_EQ(outcome->plugin_id, "demo@external");
  EXPECT_EQ(outcome->version, "1.0.0");
  EXPECT_EQ(outcome->install_path, home_.install_root() / "demo-external");
  EXPECT_EQ(read_text(outcome->install_path / "bin" / "data.txt"), "payload");
  // The source is copied, not moved: its manifest is still there afterwards.
  EXPECT_TRUE(fs::exists(source("demo") / "plugin.json"));
  EXPECT_TRUE(fs::is_directory(home_.install_root() / ".tmp"));
  EXPECT_TRUE(temp_entries().empty());

  const nlohmann::json record = home_.registry_json()["plugins"]["demo@external"];
  EXPECT_EQ(record["kind"], "external");
  EXPECT_EQ(record["name"], "demo");
  EXPECT_EQ(record["description"], "demo plugin");
  EXPECT_EQ(record["install_path"], (home_.install_root() / "demo-external").string());
  EXPECT_EQ(record["source"],
            nlohmann::json({{"type", "local_path"}, {"path", source("demo").string()}}));
  // A first install stamps the install time and the update time with the same value.
  EXPECT_EQ(record["installed_at_unix_ms"], record["updated_at_unix_ms"]);
  EXPECT_EQ(home_.settings_json()["enabledPlugins"], nlohmann::json({{"demo@external", true}}));
  EXPECT_EQ(home_.config.enabled_plugins.at("demo@external"), true);

  // Again: the copy and the record are replaced, the install time too.
  make_plugin(source("demo"), "demo", "1.1.0");
  // With bin removed from the source, the check below shows that a reinstall replaces the whole
  // copy instead of merging into it.
  fs::remove_all(source("demo") / "bin");
  ::usleep(2000);
  // The 2 ms pause above makes the millisecond timestamps of this install differ from the first
  // one, so EXPECT_GT can pass.
  auto again = install_plugin(home_.config, source("demo").string());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(fs::exists(again->install_path / "bin"));
  const nlohmann::json second = home_.registry_json()["plugins"]["demo@external"];
  EXPECT_EQ(second["version"], "1.1.0");
  EXPECT_GT(second["installed_at_unix_ms"], record["installed_at_unix_ms"]);
  EXPECT_EQ(second["installed_at_unix_ms"], second["updated_at_unix_ms"]);
}

TEST_F(PluginInstall, SourcesThatCannotBeInstalled) {
  // The upper-case scheme is not a git source, so the text is taken as a local path that does not
  // exist, which gives NotFound.
  auto missing = install_plugin(home_.config, "HTTPS://nowhere/p");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PluginError::Kind::NotFound);
  EXPECT_EQ(missing.error().message(), "plugin source `HTTPS://nowhere/p` was not found");

  // A regular file is not a plugin folder, so this source also gives NotFound.
  write_text(source("file"), "not a folder");
  auto file = install_plugin(home_.config, source("file").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, PluginError::Kind::NotFound);

  // The path ends in .git, so a clone is tried. The error carries git's own output, and nothing is
  // recorded or enabled.
  const std::string absent = (home_.root() / "no-such-repo.git").string();
  auto clone = install_plugin(home_.config, absent);
  ASSERT_FALSE(clone);
  EXPECT_EQ(clone.error().kind, PluginError::Kind::CommandFailed);
  EXPECT_EQ(clone.error().message(), "git clone failed for `" + absent + "`: fatal: repository '" +
                                         absent + "' does not exist");
  EXPECT_FALSE(fs::exists(home_.registry_file()));
  EXPECT_FALSE(fs::exists(home_.settings_file()));

  // A clone whose manifest does not load is removed too.
  const fs::path broken = repository("broken-kit", "0.1.0");
  // The manifest is broken only after the first commit, and commit -am records the change, so the
  // clone succeeds but loading the plugin fails.
  write_text(broken / "plugin.json", "{");
  git(broken, {"commit", "-q", "-am", "break"});
  ASSERT_FALSE(install_plugin(home_.config, broken.string()));
  EXPECT_TRUE(temp_entries().empty());
  EXPECT_FALSE(fs::exists(home_.registry_file()));
}

TEST_F(PluginInstall, FromAGitRepositoryThenUpdatedAfterANewCommit) {
  const fs::path repo = repository("tool-kit", "0.1.0");
  auto outcome = install_plugin(home_.config, repo.string());
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->plugin_id, "tool-kit@external");
  // A git install keeps the .git folder in the installed copy, and the temporary clone is gone
  // from .tmp.
  EXPECT_TRUE(fs::is_directory(outcome->install_path / ".git"));
  EXPECT_TRUE(temp_entries().empty());  // the clone is gone
  const nlohmann::json first = home_.registry_json()["plugins"]["tool-kit@external"];
  EXPECT_EQ(first["source"], nlohmann::json({{"type", "git_url"}, {"url", repo.string()}}));

  // The new commit changes the manifest name and version. The update keeps the old id and name but
  // takes the new version and description.
  commit(repo, "renamed-kit", "0.2.0");
  ::usleep(2000);
  auto updated = update_plugin(home_.config, "tool-kit@external");
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->old_version, "0.1.0");
  EXPECT_EQ(updated->new_version, "0.2.0");
  EXPECT_EQ(updated->install_path, outcome->install_path);
  EXPECT_NE(read_text(outcome->install_path / "plugin.json").find("0.2.0"), std::string::npos);
  EXPECT_TRUE(temp_entries().empty());
  const nlohmann::json second = home_.registry_json()["plugins"]["tool-kit@external"];
  EXPECT_EQ(second["version"], "0.2.0");
  EXPECT_EQ(second["description"], "renamed-kit plugin");
  // The name, kind, source and install time stay; only the update time moves.
  for (const char* key : {"name", "kind", "id", "source", "install_path", "installed_at_unix_ms"}) {
    EXPECT_EQ(second[key], first[key]) << key;
  }
  EXPECT_GT(second["updated_at_unix_ms"], first["updated_at_unix_ms"]);

  // A bare name without @external does not match the installed id.
  auto unknown = update_plugin(home_.config, "tool-kit");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "plugin `tool-kit` is not installed");
}

// A source text that looks like an option reaches git as a repository.
TEST_F(PluginInstall, GitSourcesThatLookLikeOptionsStayAddresses) {
  const fs::path repo = repository("opt", "1.0.0");
  // The working folder is moved to the home root so that the option-like text resolves as a
  // relative path there. It is restored before the ASSERT, since a failing ASSERT returns from the
  // test.
  const fs::path cwd = fs::current_path();
  fs::current_path(home_.root());
  // "--" makes git take the option-like text as the folder name for the bare clone.
  git(home_.root(), {"clone", "-q", "--bare", repo.string(), "--", "--upload-pack=opt.git"});
  auto outcome = install_plugin(home_.config, "--upload-pack=opt.git");
  fs::current_path(cwd);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // The id comes from the manifest name "opt", which shows the text was cloned as a repository.
  EXPECT_EQ(outcome->plugin_id, "opt@external");
}

TEST_F(PluginInstall, UninstallRemovesTheCopyTheRecordAndTheEntry) {
  make_plugin(source("demo"), "demo");
  make_plugin(source("other"), "other");
  // Two plugins are installed so the test can show that uninstalling one leaves the other's record
  // and entry untouched.
  ASSERT_TRUE(install_plugin(home_.config, source("demo").string()));
  ASSERT_TRUE(install_plugin(home_.config, source("other").string()));
  ASSERT_TRUE(uninstall_plugin(home_.config, "demo@external"));
  EXPECT_FALSE(fs::exists(home_.install_root() / "demo-external"));
  EXPECT_FALSE(home_.registry_json()["plugins"].contains("demo@external"));
  EXPECT_EQ(home_.settings_json()["enabledPlugins"], nlohmann::json({{"other@external", true}}));
  // Uninstall also drops the entry from the in-memory config, not only from the settings file.
  EXPECT_FALSE(home_.config.enabled_plugins.contains("demo@external"));

  // A copy deleted by hand is no obstacle.
  fs::remove_all(home_.install_root() / "other-external");
  // The record and the entry are still removed when the copy is already gone.
  ASSERT_TRUE(uninstall_plugin(home_.config, "other@external"));
  EXPECT_TRUE(home_.registry_json()["plugins"].empty());

  auto again = uninstall_plugin(home_.config, "other@external");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, PluginError::Kind::NotFound);
  EXPECT_EQ(again.error().message(), "plugin `other@external` is not installed");
}

// "café" composed (NFC) or decomposed (NFD) is one name: one plugin, under
// the composed id, whichever form an install, a command or an older velk's
// record used.
TEST_F(PluginInstall, ANameComposedOrNotIsOnePlugin) {
  // The same visible name in two Unicode forms: a precomposed é, and e followed by a combining
  // acute accent.
  const std::string composed = "caf\u00e9";
  const std::string decomposed = "cafe\u0301";
  const std::string id = composed + "@external";
  const std::string older_id = decomposed + "@external";
  // As an older velk left it: the record, copy and enabled entry of the
  // decomposed name.
  const fs::path older_copy = home_.install_root() / (decomposed + "-external");
  // The copy, the record, the settings entry and the in-memory entry are all made under the
  // decomposed id, by hand, to look like state left by an older velk.
  make_plugin(older_copy, decomposed, "0.9.0");
  InstalledPluginRegistry registry;
  InstalledPluginRecord record;
  record.id = older_id;
  record.name = decomposed;
  record.version = "0.9.0";
  record.description = "old";
  record.install_path = older_copy.string();
  record.source = PluginInstallSource::local("x");
  registry.plugins[older_id] = record;
  ASSERT_TRUE(save_plugin_registry(home_.config, registry));
  ASSERT_TRUE(set_plugin_enabled(home_.config.config_home, older_id, true));
  home_.config.enabled_plugins[older_id] = true;

  // This builds pairs of plugin id and version, with " enabled" added when the plugin is on, so
  // that one comparison checks the id, the version and the enabled flag.
  const auto listed = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const PluginSummary& s : list_plugins(home_.config)) {
      out.emplace_back(s.metadata.id, s.metadata.version + (s.enabled ? " enabled" : ""));
    }
    return out;
  };
  using Listing = std::vector<std::pair<std::string, std::string>>;
  // Even before any install, the older record is listed under the composed id, and it keeps its
  // enabled state.
  EXPECT_EQ(listed(), (Listing{{id, "0.9.0 enabled"}}));

  make_plugin(source("nfc"), composed, "1.0.0");
  make_plugin(source("nfd"), decomposed, "1.1.0");
  // Both name forms install into the older copy's folder. Each leaves one registry record and one
  // settings entry under the composed id, and the listed version follows the latest install.
  for (const auto& [from, version] : {std::pair{"nfc", "1.0.0"}, std::pair{"nfd", "1.1.0"}}) {
    SCOPED_TRACE(from);
    auto outcome = install_plugin(home_.config, source(from).string());
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->plugin_id, id);
    EXPECT_EQ(outcome->install_path, older_copy);
    EXPECT_EQ(listed(), (Listing{{id, std::string(version) + " enabled"}}));
    EXPECT_EQ(home_.registry_json()["plugins"].size(), 1u);
    EXPECT_EQ(home_.settings_json()["enabledPlugins"], nlohmann::json({{id, true}}));
  }

  // Disable and uninstall accept the decomposed id and act on the composed entry.
  ASSERT_TRUE(disable_plugin(home_.config, older_id));
  EXPECT_EQ(home_.settings_json()["enabledPlugins"], nlohmann::json({{id, false}}));
  ASSERT_TRUE(uninstall_plugin(home_.config, older_id));
  EXPECT_TRUE(listed().empty());
}

TEST_F(PluginInstall, BundledPluginsAreNotUninstalled) {
  make_plugin(*home_.config.bundled_root / "kit", "kit");
  // The sync step copies bundled_root/kit into the install root as kit-bundled and records it; it
  // never writes the settings file.
  sync_bundled_plugins(home_.config);
  const std::string registry = read_text(home_.registry_file());
  auto refused = uninstall_plugin(home_.config, "kit@bundled");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PluginError::Kind::CommandFailed);
  EXPECT_EQ(refused.error().message(),
            "plugin `kit@bundled` is bundled and managed automatically; disable it instead");
  // The refusal leaves the registry text, the bundled copy and the missing settings file all as
  // they were.
  EXPECT_EQ(read_text(home_.registry_file()), registry);
  EXPECT_TRUE(fs::exists(home_.install_root() / "kit-bundled" / "plugin.json"));
  EXPECT_FALSE(fs::exists(home_.settings_file()));
}

// The registry is a file users may edit: a record pointing outside the
// install root must never lead to deleting that folder.
TEST_F(PluginInstall, NothingOutsideTheInstallRootIsDeleted) {
  make_plugin(source("demo"), "demo");
  ASSERT_TRUE(install_plugin(home_.config, source("demo").string()));
  const fs::path precious = home_.root() / "home-folder";
  write_text(precious / "keep.txt", "mine");
  // This link inside the install root leads to the outside folder.
  fs::create_directory_symlink(precious, home_.install_root() / "sneaky-link");

  // Three targets are tried: a path outside the root, a link inside the root that leads out, and a
  // path that names the root's parent through "..". Uninstall and update must refuse each of them.
  for (const fs::path& target :
       {precious, home_.install_root() / "sneaky-link", home_.install_root() / ".."}) {
    nlohmann::json registry = home_.registry_json();
    registry["plugins"]["demo@external"]["install_path"] = target.string();
    // The registry is edited the way a user would edit it, then read back as the baseline for this
    // round.
    write_text(home_.registry_file(), registry.dump(2));
    const std::string before = read_text(home_.registry_file());

    auto uninstall = uninstall_plugin(home_.config, "demo@external");
    ASSERT_FALSE(uninstall) << target;
    EXPECT_EQ(uninstall.error().message(), "refusing to delete `" + target.string() +
                                               "`: it is not inside the plugin install root `" +
                                               home_.install_root().string() + "`");
    auto update = update_plugin(home_.config, "demo@external");
    ASSERT_FALSE(update) << target;
    EXPECT_NE(update.error().message().find("is not inside the plugin install root"),
              std::string::npos);

    EXPECT_EQ(read_text(precious / "keep.txt"), "mine");
    EXPECT_EQ(read_text(home_.registry_file()), before);
    // After a refusal the plugin stays enabled, and the registry and the outside folder are
    // unchanged.
    EXPECT_TRUE(home_.settings_json()["enabledPlugins"]["demo@external"]);
  }

  // An installed copy replaced by a link to elsewhere is not replaced
  // through the link by a reinstall.
  fs::remove_all(home_.install_root() / "demo-external");
  // The installed folder is now a link that leads out of the root, so a reinstall must refuse
  // instead of writing through it.
  fs::create_directory_symlink(precious, home_.install_root() / "demo-external");
  auto reinstall = install_plugin(home_.config, source("demo").string());
  ASSERT_FALSE(reinstall);
  EXPECT_NE(reinstall.error().message().find("is not inside the plugin install root"),
            std::string::npos);
  EXPECT_EQ(read_text(precious / "keep.txt"), "mine");
  // No manifest was written into the folder the link leads to.
  EXPECT_FALSE(fs::exists(precious / "plugin.json"));
}

// A copy that fails half-way keeps the plugin that was installed.
TEST_F(PluginInstall, AFailedCopyLeavesTheOldCopyInPlace) {
  make_plugin(source("demo"), "demo", "1.0.0");
  auto first = install_plugin(home_.config, source("demo").string());
  ASSERT_TRUE(first);
  const std::string registry = read_text(home_.registry_file());

  make_plugin(source("demo"), "demo", "2.0.0");
  // A named pipe in the source cannot be copied as a file, so the install fails with an Io error
  // that names the pipe.
  ASSERT_EQ(::mkfifo((source("demo") / "zz-pipe").c_str(), 0600), 0);
  auto failed = install_plugin(home_.config, source("demo").string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PluginError::Kind::Io);
  EXPECT_NE(failed.error().message().find("zz-pipe"), std::string::npos)
      << failed.error().message();
  // The update fails as well, since the pipe is still in the source.
  auto update = update_plugin(home_.config, "demo@external");
  ASSERT_FALSE(update);

  // The 1.0.0 copy, the registry text and the empty .tmp folder all show that the failed copy
  // replaced nothing.
  EXPECT_NE(read_text(first->install_path / "plugin.json").find("1.0.0"), std::string::npos);
  EXPECT_EQ(read_text(home_.registry_file()), registry);
  EXPECT_TRUE(temp_entries().empty());
}

// A process of its own that runs `work` and then waits until it is ended by
// a signal, as a velk is killed: nothing cleaned up.
class HeldProcess {
 public:
  // The child runs work, writes one byte to the pipe and then pauses forever. The parent blocks on
  // that byte, so the constructor returns only after work has finished. If the child exits during
  // work, the write end closes, read returns 0 and the expectation fails.
  explicit HeldProcess(const std::function<void()>& work) {
    int ready[2];
    if (::pipe(ready) != 0) ADD_FAILURE() << "pipe";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      work();
      char c = 'x';
      (void)!::write(ready[1], &c, 1);
      // The child never returns into the test runner; it ends only through the signal sent by
      // end().
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the held process did not get ready";
    ::close(ready[0]);
  }
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  // The destructor kills the child, so no held process outlives its test.
  ~HeldProcess() { end(); }

  [[nodiscard]] pid_t pid() const { return pid_; }
  // ended_ keeps the kill and the wait to one time each. SIGKILL runs no cleanup in the child, and
  // waitpid reaps it, so its pid no longer names a live process afterwards.
  void end() {
    if (ended_) return;
    ended_ = true;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// What a velk killed while copying a plugin left in the temporary folder goes
// with the next install. A copy still wanted stays: its velk's pid is alive,
// or, where the pid is not seen (another pid namespace), its lock is held.
// Nothing else there is touched.
TEST_F(PluginInstall, AKilledInstallsCopyGoesWithTheNextInstall) {
  make_plugin(source("big"), "big");
  write_text(source("big") / "data" / "part", "payload");
  make_plugin(source("demo"), "demo");
  const fs::path temp = home_.install_root() / ".tmp";
  // This builds the stage folder name stage-{pid}-{n} under .tmp.
  const auto stage_of = [&](pid_t pid, const std::string& n) {
    return temp / ("stage-" + std::to_string(pid) + "-" + n);
  };
  // The folders "stage-{pid}-{n}" under the temporary root.
  const auto staged_by = [&](pid_t pid) {
    std::vector<fs::path> dirs;
    const std::string prefix = "stage-" + std::to_string(pid) + "-";
    for (const auto& entry : fs::directory_iterator(temp)) {
      const std::string name = entry.path().filename().string();
      // The name needs a non-empty suffix after the prefix and must be a directory, so
      // "stage-{pid}-" and regular files are not counted.
      if (name.starts_with(prefix) && name.size() > prefix.size() && entry.is_directory()) {
        dirs.push_back(entry.path());
      }
    }
    return dirs;
  };
  const auto stage_big = [&] {
    auto staged = stage_plugin_copy(home_.install_root(), source("big"));
    // On failure the child exits without sending the ready byte, which fails the HeldProcess
    // constructor.
    if (!staged) ::_exit(3);
    // The heap object is never deleted, so its folder stays staged for the life of the child.
    new StagedCopy(std::move(*staged));  // held until the process ends
  };

  // working stays alive, while killed stages its copy and is then killed, leaving a folder with no
  // live owner.
  HeldProcess working(stage_big);
  HeldProcess killed(stage_big);
  killed.end();
  ASSERT_EQ(staged_by(killed.pid()).size(), 1u);
  ASSERT_EQ(read_text(staged_by(killed.pid())[0] / "data" / "part"), "payload");
  ASSERT_EQ(staged_by(working.pid()).size(), 1u);
  // Named with a pid that is gone, locked by a process that is not.
  const fs::path locked = stage_of(killed.pid(), "999999");
  fs::create_directories(locked);
  // The child holds an exclusive flock on the folder for as long as it lives, because its
  // descriptor is never closed.
  HeldProcess locker([&] {
    const int fd = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
  });
  // Not stage folders: a clone, an old copy moved aside, other names.
  const std::vector<fs::path> others = {
      temp / "plugin-1700000000000", temp / ("old-" + std::to_string(killed.pid()) + "-0"),
      temp / "stage-x-0", temp / ("stage-" + std::to_string(killed.pid()) + "-"),
      temp / "stage--1-0"};
  for (const fs::path& dir : others) fs::create_directories(dir);
  // A regular file with a stage name is also left alone.
  const fs::path file = stage_of(killed.pid(), "999998");
  write_text(file, "a file, not a folder");

  // Installing removes only the killed process's unlocked stage folder. The live process's copy,
  // the locked folder, the other names and the file all stay.
  ASSERT_TRUE(install_plugin(home_.config, source("demo").string()));
  EXPECT_EQ(staged_by(killed.pid()), std::vector<fs::path>{locked});
  EXPECT_EQ(staged_by(working.pid()).size(), 1u);
  for (const fs::path& dir : others) EXPECT_TRUE(fs::is_directory(dir)) << dir;
  EXPECT_TRUE(fs::is_regular_file(file));

  // Once those end too, their folders go.
  working.end();
  locker.end();
  // With both processes ended, their stage folders have no live owner and no held lock, so this
  // install removes them too, while the other entries still stay.
  ASSERT_TRUE(install_plugin(home_.config, source("demo").string()));
  EXPECT_TRUE(staged_by(working.pid()).empty());
  EXPECT_TRUE(staged_by(killed.pid()).empty());
  for (const fs::path& dir : others) EXPECT_TRUE(fs::is_directory(dir)) << dir;
  EXPECT_TRUE(fs::is_regular_file(file));
}

// A link brings the file it leads to, from inside the plugin or outside it,
// so that the copy stands on its own; links to folders, loops and links to
// nothing are refused, and a refused install leaves nothing behind.
TEST_F(PluginInstall, LinksBringTheFilesTheyLeadTo) {
  // The manifest lives outside the plugin. plugin.json links to it, and manifest-link is a
  // relative link to plugin.json inside the plugin.
  write_text(home_.root() / "dotfiles" / "demo.json", testing::manifest_text("demo"));
  fs::create_directories(source("demo"));
  fs::create_symlink(home_.root() / "dotfiles" / "demo.json", source("demo") / "plugin.json");
  fs::create_symlink("plugin.json", source("demo") / "manifest-link");
  auto outcome = install_plugin(home_.config, source("demo").string());
  ASSERT_TRUE(outcome) << outcome.error().message();
  for (const char* name : {"plugin.json", "manifest-link"}) {
    // Both links become regular files in the copy, each holding the text of the file it leads to.
    EXPECT_FALSE(fs::is_symlink(outcome->install_path / name)) << name;
    EXPECT_EQ(read_text(outcome->install_path / name), testing::manifest_text("demo")) << name;
  }
  const std::string registry = read_text(home_.registry_file());

  struct Case {
    std::string link;
    std::string leads_to;
    std::string problem;
  };
  // Each case is a link placed inside an otherwise valid plugin. The error names the link path and
  // then the problem.
  const Case cases[] = {
      {"self", ".", "the link leads to a folder; a plugin may link to files only"},
      {"round", "round", "the link leads round in a loop"},
      {"gone", "gone.txt", "the link leads to `gone.txt`, which does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const fs::path dir = make_plugin(source("bad-" + c.link), "bad-" + c.link);
    fs::create_symlink(c.leads_to, dir / c.link);
    auto refused = install_plugin(home_.config, dir.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PluginError::Kind::Io);
    EXPECT_EQ(refused.error().message(), (dir / c.link).string() + ": " + c.problem);
    // A refused install leaves no copy, no record, no enabled entry and nothing in .tmp.
    EXPECT_FALSE(fs::exists(home_.install_root() / ("bad-" + c.link + "-external")));
    EXPECT_EQ(read_text(home_.registry_file()), registry);
    EXPECT_FALSE(home_.settings_json()["enabledPlugins"].contains("bad-" + c.link + "@external"));
    EXPECT_TRUE(temp_entries().empty());
  }
}

// What would not load is not installed: a tool named like a built-in one,
// or a tool an enabled plugin has; nothing is copied or recorded.
TEST_F(PluginInstall, APluginThatWouldNotLoadIsRefused) {
  // This builds a manifest fragment that declares one tool with the given name.
  const auto with_tool = [](const std::string& name) {
    return nlohmann::json{{"tools",
                           {{{"name", name},
                             {"description", "d"},
                             {"inputSchema", nlohmann::json::object()},
                             {"command", "true"}}}}};
  };
  // Only "bash" counts as a built-in tool name in these tests.
  home_.config.is_builtin_tool_name = [](std::string_view name) { return name == "bash"; };
  make_plugin(source("first"), "first", "1", with_tool("shared"));
  ASSERT_TRUE(install_plugin(home_.config, source("first").string()));
  const std::string registry = read_text(home_.registry_file());
  const std::string settings = read_text(home_.settings_file());

  make_plugin(source("shell"), "shell", "1", with_tool("bash"));
  make_plugin(source("second"), "second", "1", with_tool("shared"));
  // A clash with a built-in name, or with a tool of an enabled installed plugin, refuses the
  // install. The registry and settings texts are left exactly as they were.
  const std::pair<std::string, std::string> refusals[] = {
      {"shell", "plugin tool `bash` conflicts with a built-in tool name"},
      {"second", "plugin tool `shared` is defined by both `first@external` and `second@external`"},
  };
  for (const auto& [name, message] : refusals) {
    auto refused = install_plugin(home_.config, source(name).string());
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), message);
    EXPECT_FALSE(fs::exists(home_.install_root() / (name + "-external")));
    EXPECT_EQ(read_text(home_.registry_file()), registry);
    EXPECT_EQ(read_text(home_.settings_file()), settings);
    EXPECT_TRUE(temp_entries().empty());
  }
  // Installed again, a plugin does not clash with its own older copy.
  ASSERT_TRUE(install_plugin(home_.config, source("first").string()));
  // Once the first one is disabled, the name is free.
  home_.config.enabled_plugins["first@external"] = false;
  // Once first@external is disabled in the config, its tool name no longer blocks second.
  EXPECT_TRUE(install_plugin(home_.config, source("second").string()));
}

TEST_F(PluginInstall, FilesKeepTheirModes) {
  make_plugin(source("demo"), "demo", "1.0.0",
              {{"tools",
                {{{"name", "t"},
                  {"description", "d"},
                  {"inputSchema", nlohmann::json::object()},
                  {"command", "./run.sh"}}}}});
  // write_script makes run.sh, and the check below expects the copy to keep its owner-execute bit.
  testing::write_script(source("demo") / "run.sh", "echo hi\n");
  auto outcome = install_plugin(home_.config, source("demo").string());
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_NE(fs::status(outcome->install_path / "run.sh").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  // The installed folder gets what any new folder there gets (0755 under
  // umask 022), as does a bundled copy.
  fs::create_directory(home_.root() / "plain");
  // A plain new folder shows the mode that the current umask gives. Both the installed folder and
  // the bundled copy must get that same mode, not the source folder's.
  const fs::perms plain = fs::status(home_.root() / "plain").permissions();
  EXPECT_EQ(fs::status(outcome->install_path).permissions(), plain);
  make_plugin(*home_.config.bundled_root / "kit", "kit");
  sync_bundled_plugins(home_.config);
  EXPECT_EQ(fs::status(home_.install_root() / "kit-bundled").permissions(), plain);
}

}  // namespace
}  // namespace velk::plugins
