#include "velk-cli/index_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/tests/support/text_file.h"
#include "platform/tests/temp_dir.h"

namespace velk::cli {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_text;
using velk::testing::write_text;

// Only the permission bits, since 07777 masks off the file type: an owner read-write, group read
// file gives 0640. A failed stat, as for a missing path, gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// As git replaces the index: a new file renamed over it.
void stage(const fs::path& index, const std::string& content = "staged") {
  // Writing elsewhere, then renaming, puts a new file at the index path rather than editing the
  // old one in place.
  write_text(index.string() + ".new", content);
  fs::rename(index.string() + ".new", index);
}

// A git directory whose HEAD names the branch main; what /commit staged
// after the snapshot, and what else happened meanwhile, then the index put
// back, or left alone with the reason.
TEST(IndexSnapshot, PutsTheIndexBackOnlyWhereNothingElseChangedIt) {
  // Each value names one thing done between note_staged and restore.
  enum class Meanwhile {
    Nothing,
    Rewritten,
    Removed,
    LinkToNothing,
    Restaged,
    LockHeld,
    Committed,
    DetachedHeadMoved
  };
  const struct {
    const char* name;
    bool had_index;
    Meanwhile meanwhile;
    // A fragment expected somewhere within restore's error message.
    const char* refused;  // nullptr: put back
  } cases[] = {
      {"put back, mode and all", true, Meanwhile::Nothing, nullptr},
      {"a fresh repository's index is taken away again", false, Meanwhile::Nothing, nullptr},
      {"git wrote the index again as it was", true, Meanwhile::Rewritten, nullptr},
      {"a hook removed the index", true, Meanwhile::Removed, nullptr},
      {"a hook left a link that leads nowhere", true, Meanwhile::LinkToNothing,
       "a link that leads nowhere stands at it"},
      {"the user staged", true, Meanwhile::Restaged,
       "something else changed it since /commit staged"},
      {"another git holds the index", true, Meanwhile::LockHeld, "another git holds the index ("},
      {"a commit moved the branch", true, Meanwhile::Committed, "HEAD has moved since"},
      {"a commit moved a detached HEAD", true, Meanwhile::DetachedHeadMoved,
       "HEAD has moved since"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TempDir dir;
    const fs::path git = dir.path() / "git";
    const fs::path index = git / "index";
    const fs::path lock = git / "index.lock";
    const fs::path branch = git / "refs" / "heads" / "main";
    write_text(branch, "1111\n");
    write_text(git / "HEAD", c.meanwhile == Meanwhile::DetachedHeadMoved ? "1111\n" : "ref: refs/heads/main\n");
    if (c.had_index) {
      write_text(index, "as it was");
      fs::permissions(index, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }

    // Taken before staging, so it holds the index as it was, or its absence.
    auto snapshot = IndexSnapshot::take({index, git / "HEAD", git});
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    stage(index);
    snapshot->note_staged();
    // A new file with the same content as staged: still put back, so restore judges by content,
    // not by which file stands there.
    if (c.meanwhile == Meanwhile::Rewritten) stage(index);
    if (c.meanwhile == Meanwhile::Removed) fs::remove(index);
    if (c.meanwhile == Meanwhile::LinkToNothing) {
      fs::remove(index);
      fs::create_symlink("nowhere", index);
    }
    if (c.meanwhile == Meanwhile::Restaged) stage(index, "theirs");
    // A lock file only has to exist for restore to refuse.
    if (c.meanwhile == Meanwhile::LockHeld) write_text(lock, "theirs");
    if (c.meanwhile == Meanwhile::Committed) write_text(branch, "2222\n");
    if (c.meanwhile == Meanwhile::DetachedHeadMoved) write_text(git / "HEAD", "2222\n");

    const auto restored = snapshot->restore();
    if (c.refused != nullptr) {
      ASSERT_FALSE(restored.has_value());
      EXPECT_NE(restored.error().find(c.refused), std::string::npos) << restored.error();
      if (c.meanwhile == Meanwhile::LinkToNothing) {
        EXPECT_EQ(fs::read_symlink(index), "nowhere");
      } else {
        EXPECT_EQ(read_text(index), c.meanwhile == Meanwhile::Restaged ? "theirs" : "staged");
      }
      // Another's lock is theirs to remove.
      EXPECT_EQ(fs::exists(lock), c.meanwhile == Meanwhile::LockHeld);
      continue;
    }
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_FALSE(fs::exists(lock));
    if (c.had_index) {
      EXPECT_EQ(read_text(index), "as it was");
      EXPECT_EQ(mode_of(index), 0640u);
    } else {
      EXPECT_FALSE(fs::exists(index));
    }
    // Nothing else is left in the git directory.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(git)) ++entries;
    // HEAD and refs, plus the index when there was one: restore leaves no lock or temporary file
    // behind.
    EXPECT_EQ(entries, c.had_index ? 3u : 2u);
  }
}

}  // namespace
}  // namespace velk::cli
