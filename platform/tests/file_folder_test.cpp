// Folders held open: what is reached beneath one stays beneath it, and a
// file written from one lands in that folder, wherever its path leads by
// then.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/temp_dir.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

using velk::testing::read_text;
using velk::testing::write_text;

// Lists every entry below dir at any depth, relative to dir and sorted, so a test can compare a
// whole tree or see that a folder stayed empty.
std::vector<std::string> names_below(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(e.path(), dir).string());
  }
  std::ranges::sort(names);
  return names;
}

using OpenBeneath =
    std::function<std::expected<Folder, IoError>(const Folder&, const fs::path&, bool)>;

// One way of opening a folder beneath another, together with what the tests expect of it.
struct Road {
  const char* name;
  OpenBeneath open;
  int link_out_code;  // how a link that leads out is refused
  // Whether a path through a link that stays inside the folder opens: true for openat2, false for
  // the walk.
  bool follows_inner_links;
};

// Both roads: openat2, and the walk used where openat2 is missing.
const Road k_roads[] = {
    {"openat2", [](const Folder& f, const fs::path& r, bool c) { return f.open_beneath(r, c); },
     EXDEV, true},
    {"walk", detail::open_beneath_by_walk, ELOOP, false},
};

// Each road gets a fresh tree: ws holding a/b, a sibling folder out, link_out leading to it by a
// relative path, abs_out by an absolute one, and link_in leading to a inside ws.
TEST(FolderOpenBeneath, NeverLeavesTheFolder) {
  for (const Road& road : k_roads) {
    SCOPED_TRACE(road.name);
    TempDir dir;
    const fs::path ws = dir.path() / "ws";
    const fs::path out = dir.path() / "out";
    fs::create_directories(ws / "a" / "b");
    fs::create_directories(out);
    fs::create_directory_symlink("../out", ws / "link_out");
    fs::create_directory_symlink(out, ws / "abs_out");
    fs::create_directory_symlink("a", ws / "link_in");
    auto base = Folder::open(ws);
    ASSERT_TRUE(base.has_value());

    // A plain descent opens, and the empty path opens the base folder itself.
    auto ab = road.open(*base, "a/b", false);
    ASSERT_TRUE(ab.has_value()) << ab.error().message;
    EXPECT_EQ(ab->path(), ws / "a" / "b");
    auto self = road.open(*base, "", false);
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->path(), ws);

    // Without create, a missing part fails with ENOENT and nothing is made. With create, both
    // missing levels are made.
    auto missing = road.open(*base, "n/m", false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_FALSE(fs::exists(ws / "n"));
    auto made = road.open(*base, "n/m", true);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(made->path(), ws / "n" / "m");
    EXPECT_TRUE(fs::is_directory(ws / "n" / "m"));

    // Each path through a link that leads out is refused with the road's own code, even with
    // create on. The check after the loop shows nothing was made in out.
    for (const char* out_road : {"link_out", "link_out/new", "abs_out/new"}) {
      auto refused = road.open(*base, out_road, true);
      ASSERT_FALSE(refused.has_value()) << out_road;
      EXPECT_EQ(refused.error().code, road.link_out_code)
          << out_road << ": " << refused.error().message;
    }
    EXPECT_TRUE(names_below(out).empty());

    // link_in stays inside ws, yet only openat2 follows it.
    auto inner = road.open(*base, "link_in/b", false);
    EXPECT_EQ(inner.has_value(), road.follows_inner_links);

    // a/../.. climbs above the base. Both roads refuse it with EINVAL rather than a link code.
    auto up = road.open(*base, "a/../..", false);
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error().code, EINVAL);
  }
}

// A file written from a folder lands in that folder even when its path
// has been swapped for a link meanwhile; its temporary file too.
TEST(ReplaceFileContentsIn, WritesInTheFolderItWasGiven) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "sub");
  fs::create_directories(d / "out");
  write_text(d / "sub" / "old", "old");
  auto base = Folder::open(d);
  ASSERT_TRUE(base.has_value());
  // sub is opened before its name is moved away and replaced by a link to out. A write that went
  // by path would then land in out.
  auto sub = base->open_beneath("sub", false);
  ASSERT_TRUE(sub.has_value());
  fs::rename(d / "sub", d / "moved");
  fs::create_directory_symlink("out", d / "sub");

  // Both a new file and an existing one are written through the held folder. They land in moved
  // and out stays empty, so the temporary file was made there too.
  ASSERT_TRUE(replace_file_contents_in(*sub, "new", "made").has_value());
  ASSERT_TRUE(replace_file_contents_in(*sub, "old", "changed").has_value());
  EXPECT_EQ(read_text(d / "moved" / "new"), "made");
  EXPECT_EQ(read_text(d / "moved" / "old"), "changed");
  EXPECT_EQ(read_file_in(*sub, "old").value(), "changed");
  EXPECT_TRUE(names_below(d / "out").empty());
  EXPECT_EQ(names_below(d / "moved"), (std::vector<std::string>{"new", "old"}));
}

TEST(ReplaceFileContentsIn, RefusesALinkAndOnRequestAHardLink) {
  TempDir dir;
  const fs::path d = dir.path();
  write_text(d / "target", "keep");
  fs::create_symlink("target", d / "link");
  write_text(d / "other", "keep");
  // twin becomes a second hard link to other's file, which then has two links.
  ASSERT_EQ(::link((d / "other").c_str(), (d / "twin").c_str()), 0);
  auto folder = Folder::open(d);
  ASSERT_TRUE(folder.has_value());

  // A link is refused even when the caller would follow one.
  auto link =
      replace_file_contents_in(*folder, "link", "lost", {.previous = {}, .follow_last_link = true});
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().code, ELOOP);
  EXPECT_EQ(read_text(d / "target"), "keep");
  // read_file_in refuses the link too, with a message naming its path.
  auto read_link = read_file_in(*folder, "link");
  ASSERT_FALSE(read_link.has_value());
  EXPECT_EQ(read_link.error().message,
            (d / "link").string() + ": is a symbolic link; not followed here");

  // With single_link on, a file with more than one hard link is refused with EMLINK, and other
  // keeps its text.
  auto twin = replace_file_contents_in(
      *folder, "twin", "lost", {.previous = {}, .follow_last_link = true, .single_link = true});
  ASSERT_FALSE(twin.has_value());
  EXPECT_EQ(twin.error().code, EMLINK);
  EXPECT_EQ(read_text(d / "other"), "keep");
  // Without the request a hard-linked file is written in place, as ever.
  ASSERT_TRUE(replace_file_contents_in(*folder, "twin", "both").has_value());
  EXPECT_EQ(read_text(d / "other"), "both");

  // A file with one link keeps its mode.
  write_text(d / "plain", "old");
  ::chmod((d / "plain").c_str(), 0640);
  // A file with one link passes the single_link check, and its mode, 0640, is kept. The mask 07777
  // also covers the setuid, setgid and sticky bits.
  ASSERT_TRUE(
      replace_file_contents_in(*folder, "plain", "new",
                               {.previous = {}, .follow_last_link = true, .single_link = true})
          .has_value());
  EXPECT_EQ(read_text(d / "plain"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((d / "plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace velk::platform
