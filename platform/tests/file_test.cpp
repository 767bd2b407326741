/*
 * Tests the whole-file reads and writes of the file layer. Writes go through a temporary file and
 * a rename, either all at once or in pieces through AtomicFileWriter with commit or commit_new.
 * replace_file_contents must keep links, hard links, mode, owner and extended attributes, and
 * refuse special files, folders and paths holding a NUL byte. Other tests cover FolderLock's
 * bounded wait and read_file's size limit and sparse scanning. Helpers make special files, run
 * code as an unprivileged user and watch a FIFO for a blocked open, and each test works in its own
 * TempDir.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/tests/special_files.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/unprivileged.h"

namespace velk::platform {
namespace {

// The second text is shorter than the first, so reading back exactly "second" shows the file was
// replaced whole rather than overwritten from the start. One entry in the folder shows the
// temporary file is gone.
TEST(File, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  const auto path = dir.path() / "session.json";
  ASSERT_TRUE(write_file_atomic(path, "first version, long").has_value());
  ASSERT_TRUE(write_file_atomic(path, "second").has_value());
  EXPECT_EQ(read_file(path).value(), "second");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// An explicit 0600 with apply_umask off gives exactly 0600. With default options the mode a file
// already has is kept, so the chmod to 0640 survives the next write.
TEST(File, AtomicWriteModes) {
  TempDir dir;
  const auto secret = dir.path() / "secret";
  ASSERT_TRUE(write_file_atomic(secret, "x", {.mode = 0600, .apply_umask = false,
                                              .keep_existing_mode = false}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto plain = dir.path() / "plain";
  ASSERT_TRUE(write_file_atomic(plain, "x").has_value());
  ::chmod(plain.c_str(), 0640);
  ASSERT_TRUE(write_file_atomic(plain, "y").has_value());
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(File, AtomicWriterInPiecesCommitsOrLeavesTheOldFile) {
  TempDir dir;
  const auto path = dir.path() / "session.json";
  ASSERT_TRUE(write_file_atomic(path, "old").has_value());
  auto entries = [&] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
    return n;
  };
  {
    // While the writer is open its temporary file sits beside the target, making two entries.
    // Dropping it without commit removes the temporary and leaves the old text.
    auto dropped = AtomicFileWriter::open(path);
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE(dropped->write("never ").has_value());
    EXPECT_EQ(entries(), 2);
  }
  EXPECT_EQ(read_file(path).value(), "old");
  EXPECT_EQ(entries(), 1);

  auto file = AtomicFileWriter::open(path);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write("new ").has_value());
  // An empty piece is accepted, and the pieces join in order into "new text".
  ASSERT_TRUE(file->write("").has_value());
  ASSERT_TRUE(file->write("text").has_value());
  // Nothing reaches the target before commit.
  EXPECT_EQ(read_file(path).value(), "old");
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_EQ(read_file(path).value(), "new text");
  EXPECT_EQ(entries(), 1);
  // A committed writer is spent: a later write or commit fails and leaves the committed text
  // alone.
  EXPECT_FALSE(file->write("late").has_value());
  EXPECT_FALSE(file->commit().has_value());
  EXPECT_EQ(read_file(path).value(), "new text");

  // A missing parent folder is reported as not found when the writer opens, before any write.
  auto no_parent = AtomicFileWriter::open(dir.path() / "a" / "b");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_TRUE(no_parent.error().not_found());
}

// A new name is taken only where nothing has it (a dangling link counts);
// the writer then stays ready for the next, and its stamp is the placed
// file's. The same whether the writer holds a folder or a whole path.
TEST(File, AtomicWriterCommitsUnderAFreeNameOnly) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path() / "taken", "someone's").has_value());
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder.has_value());
  // Two rounds, one writer opened by path and one through the held folder. The loop variable names
  // both the round and the free name the file is finally placed under.
  for (const std::string free : {"by-path", "in-folder"}) {
    auto file = free == "by-path" ? AtomicFileWriter::open(dir.path() / "first")
                                  : AtomicFileWriter::open_in(*folder, "first");
    ASSERT_TRUE(file.has_value()) << free;
    ASSERT_TRUE(file->write("mine").has_value());
    // finish yields the stamp of the written file; it is compared below with the stamp of the file
    // once placed.
    auto stamp = file->finish();
    ASSERT_TRUE(stamp.has_value()) << free;
    for (const char* name : {"taken", "dangling"}) {
      // Both names are in use, the dangling link included, so commit_new succeeds with false,
      // changes nothing and leaves the writer ready to try again.
      auto placed = file->commit_new(name);
      ASSERT_TRUE(placed.has_value()) << free << " " << name;
      EXPECT_FALSE(*placed) << free << " " << name;
    }
    auto placed = file->commit_new(free);
    ASSERT_TRUE(placed.has_value()) << free;
    EXPECT_TRUE(*placed) << free;
    EXPECT_EQ(read_file(dir.path() / free).value(), "mine");
    EXPECT_EQ(file_stamp(dir.path() / free).value(), *stamp) << free;
    // Once placed, the writer cannot place the file a second time.
    EXPECT_FALSE(file->commit_new("again").has_value()) << free;
  }
  EXPECT_EQ(read_file(dir.path() / "taken").value(), "someone's");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "dangling"));
  // Four entries remain: taken, dangling, by-path and in-folder. The target name "first" never
  // appears, and no temporary file is left over.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 4);
  // A missing path gives a successful result holding nullopt, not an error.
  EXPECT_EQ(file_stamp(dir.path() / "nowhere").value(), std::nullopt);
}

// A folder lock never holds its taker up past the wait, and is free again
// once its holder lets go.
TEST(File, FolderLockWaitsABoundedTime) {
  TempDir dir;
  {
    // A zero wait takes a free lock at once.
    const FolderLock first = FolderLock::acquire(dir.path(), std::chrono::milliseconds(0));
    ASSERT_TRUE(first.held());
    // While first is held, a second taker gives up once the 50 ms wait runs out.
    EXPECT_FALSE(FolderLock::acquire(dir.path(), std::chrono::milliseconds(50)).held());
  }
  // first's scope has ended, so the lock is free again.
  EXPECT_TRUE(FolderLock::acquire(dir.path(), std::chrono::milliseconds(0)).held());
  // A folder that does not exist cannot be locked, however long the wait.
  EXPECT_FALSE(FolderLock::acquire(dir.path() / "missing", std::chrono::seconds(30)).held());
}

TEST(File, ErrorsTellNotFoundApart) {
  TempDir dir;
  auto missing = read_file(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  // A folder is refused too, but it is not reported as not found.
  auto is_dir = read_file(dir.path());
  ASSERT_FALSE(is_dir);
  EXPECT_FALSE(is_dir.error().not_found());
  auto no_parent = write_file_atomic(dir.path() / "a" / "b", "x");
  ASSERT_FALSE(no_parent);

  // The first byte that is not UTF-8 is named by line and column.
  ASSERT_TRUE(write_file_atomic(dir.path() / "bad", "{\n  \"\xC3\xA9\xB9\": 1}").has_value());
  // The bytes are written raw by write_file_atomic; read_utf8_file checks them, and the error is
  // InvalidData with the position in the message.
  auto bad = read_utf8_file(dir.path() / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoError::Kind::InvalidData);
  EXPECT_EQ(bad.error().message,
            (dir.path() / "bad").string() + ": stream did not contain valid UTF-8 at line 2 column 5");
}

namespace fs = std::filesystem;

// Binary mode, so the text is written byte for byte.
void put(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Reads the whole file as bytes; a missing file gives an empty string.
std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat describes a link itself, not its target. On failure the zeroed struct is returned.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A FIFO, a socket file and, where it can be made, a null device in `d`;
// none when the first two cannot be made.
std::vector<fs::path> special_files(const fs::path& d) {
  // Both the FIFO and the socket are needed; the null device is added only when make_null_device
  // succeeds.
  if (!make_fifo(d / "fifo") || !make_socket_file(d / "sock")) return {};
  std::vector<fs::path> specials = {d / "fifo", d / "sock"};
  if (make_null_device(d / "null")) specials.push_back(d / "null");
  return specials;
}

TEST(ReplaceFileContents, KeepsWhatTheFileIs) {
  TempDir dir;
  const fs::path d = dir.path();

  // A plain file of ours is replaced whole by rename, its mode kept.
  put(d / "plain", "old");
  ::chmod((d / "plain").c_str(), 0640);
  // The inode is recorded so a different inode afterwards proves the file was replaced by rename,
  // not written in place.
  const ino_t plain_inode = stat_of(d / "plain").st_ino;
  ASSERT_TRUE(replace_file_contents(d / "plain", "new"));
  EXPECT_EQ(get(d / "plain"), "new");
  EXPECT_EQ(stat_of(d / "plain").st_mode & 07777, 0640u);
  EXPECT_NE(stat_of(d / "plain").st_ino, plain_inode);

  // Both names of a hard-linked file see the new text.
  put(d / "linked", "old");
  // After writing, both names still share one inode with a link count of 2, so this file was
  // written in place; a rename would have split the names.
  ASSERT_EQ(::link((d / "linked").c_str(), (d / "other-name").c_str()), 0);
  ASSERT_TRUE(replace_file_contents(d / "linked", "new"));
  EXPECT_EQ(get(d / "other-name"), "new");
  EXPECT_EQ(stat_of(d / "linked").st_ino, stat_of(d / "other-name").st_ino);
  EXPECT_EQ(stat_of(d / "linked").st_nlink, 2u);

  // A symbolic link is written through and stays a link, also when what it
  // points to does not exist yet.
  put(d / "target", "old");
  // The relative target resolves beside the link, and the link itself is left as a link.
  fs::create_symlink("target", d / "link");
  ASSERT_TRUE(replace_file_contents(d / "link", "new"));
  EXPECT_TRUE(fs::is_symlink(d / "link"));
  EXPECT_EQ(get(d / "target"), "new");
  // The dangling link's target "later" is created through it.
  fs::create_symlink("later", d / "dangling");
  ASSERT_TRUE(replace_file_contents(d / "dangling", "made"));
  EXPECT_TRUE(fs::is_symlink(d / "dangling"));
  EXPECT_EQ(get(d / "later"), "made");

  // Extended attributes (ACLs live there too) stay.
  put(d / "tagged", "old");
  // This runs only where the file system takes user attributes. getxattr returning 1 shows the
  // one-byte value survived the replacement.
  if (::setxattr((d / "tagged").c_str(), "user.velk", "x", 1, 0) == 0) {
    ASSERT_TRUE(replace_file_contents(d / "tagged", "new"));
    EXPECT_EQ(get(d / "tagged"), "new");
    char value[4] = {};
    EXPECT_EQ(::getxattr((d / "tagged").c_str(), "user.velk", value, sizeof value), 1);
  }

  // Another user's file, and a file of another group, keep owner and group.
  if (running_as_root()) {
    // Changing the owner needs root. Afterwards owner and group must still be the unprivileged id.
    put(d / "theirs", "old");
    ASSERT_EQ(::chown((d / "theirs").c_str(), k_unprivileged_id, k_unprivileged_id), 0);
    ASSERT_TRUE(replace_file_contents(d / "theirs", "new"));
    EXPECT_EQ(get(d / "theirs"), "new");
    EXPECT_EQ(stat_of(d / "theirs").st_uid, k_unprivileged_id);
    EXPECT_EQ(stat_of(d / "theirs").st_gid, k_unprivileged_id);
  }

  // A new file is created with the usual mode.
  ASSERT_TRUE(replace_file_contents(d / "fresh", "text"));
  EXPECT_EQ(get(d / "fresh"), "text");
  // The umask can only be read by setting it, so 022 is set briefly and the old mask put back.
  // With a mask of 022 the expected mode is 0666 & ~022 = 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(stat_of(d / "fresh").st_mode & 0777, 0666u & ~mask);

  // Nothing else is left behind.
  std::vector<std::string> names;
  // Temporary names hold ".tmp.", so none may be left in the folder.
  for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename());
  for (const auto& name : names) EXPECT_FALSE(contains(name, ".tmp.")) << name;
}

// A caller that resolved the path itself and checked where it leads: a link
// found there now is not followed.
TEST(ReplaceFileContents, CanRefuseToFollowALink) {
  // With follow_last_link off, finding a link at the path is an ELOOP error, and the target keeps
  // "old".
  TempDir dir;
  const fs::path d = dir.path();
  put(d / "target", "old");
  fs::create_symlink("target", d / "link");
  auto written = replace_file_contents(d / "link", "new", {.previous = {}, .follow_last_link = false});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, ELOOP);
  EXPECT_EQ(written.error().message, (d / "link").string() + ": became a symbolic link; nothing was written");
  EXPECT_EQ(get(d / "target"), "old");
  EXPECT_TRUE(fs::is_symlink(d / "link"));
}

TEST(ReplaceFileContents, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const fs::path d = dir.path();
  std::vector<fs::path> specials = special_files(d);
  ASSERT_FALSE(specials.empty());
  // A link to the FIFO must be refused as well, judged by what it leads to.
  fs::create_symlink("fifo", d / "to-fifo");
  specials.push_back(d / "to-fifo");

  for (const fs::path& path : specials) {
    const mode_t type = stat_of(path).st_mode & S_IFMT;
    // stop() is expected to return false; a true result is reported as the call having blocked on
    // the FIFO.
    FifoWatchdog watchdog(d / "fifo");
    auto written = replace_file_contents(path, "data");
    EXPECT_FALSE(watchdog.stop()) << path << " blocked";
    ASSERT_FALSE(written) << path;
    EXPECT_TRUE(contains(written.error().message, "not a regular file")) << written.error().message;
    // A refused path keeps its file type, so it was not replaced by a regular file.
    EXPECT_EQ(stat_of(path).st_mode & S_IFMT, type) << path;
  }

  fs::create_directory(d / "folder");
  // A folder is refused with the system's own "Is a directory" message and is left standing.
  auto folder = replace_file_contents(d / "folder", "data");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(contains(folder.error().message, "Is a directory"));
  EXPECT_TRUE(fs::is_directory(d / "folder"));
}

// What a user without privileges may and may not do: a read-only file is
// not overwritten, and a writable file in a read-only folder can be.
TEST(ReplaceFileContents, FollowsTheUsersPermissions) {
  // The test is skipped when no temporary parent exists that the unprivileged user can reach.
  const auto parent = unprivileged_temp_parent();
  if (!parent) GTEST_SKIP() << k_no_unprivileged_temp;
  TempDir dir(*parent);
  const fs::path d = dir.path();
  // The tree is opened up and each file and folder handed to the unprivileged user before sealed
  // is made read-only.
  ASSERT_TRUE(open_for_unprivileged(d));
  fs::create_directory(d / "work");
  put(d / "work" / "readonly", "keep");
  ::chmod((d / "work" / "readonly").c_str(), 0444);
  fs::create_directory(d / "sealed");
  put(d / "sealed" / "writable", "old");
  for (const auto& path : {d / "work", d / "work" / "readonly", d / "sealed",
                           d / "sealed" / "writable"}) {
    ASSERT_TRUE(give_to_unprivileged(path));
  }
  ::chmod((d / "sealed").c_str(), 0555);

  // as_unprivileged returns the lambda's result; 0 stands for the expected outcome and 1 for
  // anything else.
  const int readonly = as_unprivileged([&] {
    auto written = replace_file_contents(d / "work" / "readonly", "lost");
    return !written && contains(written.error().message, "Permission denied") ? 0 : 1;
  });
  EXPECT_EQ(readonly, 0);
  EXPECT_EQ(get(d / "work" / "readonly"), "keep");

  // sealed allows no new entries, so no temporary file can be made beside the file, yet the
  // writable file is still updated.
  const int sealed = as_unprivileged([&] {
    return replace_file_contents(d / "sealed" / "writable", "new") ? 0 : 1;
  });
  EXPECT_EQ(sealed, 0);
  EXPECT_EQ(get(d / "sealed" / "writable"), "new");
  ::chmod((d / "sealed").c_str(), 0755);
}

TEST(ReadFile, TakesRegularFilesOnlyAndNeverBlocks) {
  TempDir dir;
  const fs::path d = dir.path();
  std::vector<fs::path> specials = special_files(d);
  ASSERT_FALSE(specials.empty());
  for (const fs::path& path : specials) {
    FifoWatchdog watchdog(d / "fifo");
    auto read = read_file(path);
    EXPECT_FALSE(watchdog.stop()) << path << " blocked";
    ASSERT_FALSE(read) << path;
    // Each special file, reached by its own path, is refused with exactly this message and without
    // blocking.
    EXPECT_EQ(read.error().message, path.string() + ": not a regular file");
  }

  put(d / "ten", "0123456789");
  // A limit equal to the size, 10, is accepted. A limit of 9 is one byte short and fails with
  // EFBIG.
  EXPECT_EQ(read_file(d / "ten", 10).value(), "0123456789");
  auto large = read_file(d / "ten", 9);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().code, EFBIG);
}

TEST(ReadFile, SparseFilesAreScannedByTheirData) {
  TempDir dir;
  const fs::path path = dir.path() / "sparse";
  // The hole is 64 MiB. ftruncate makes the file 72 MiB long, with data only in the 4 bytes at 0
  // and the 4 bytes at 64 MiB.
  const off_t hole = off_t{64} << 20;
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, hole), 4);
    ASSERT_EQ(::ftruncate(fd, hole + (off_t{8} << 20)), 0);
    ::close(fd);
  }
  auto file = RegularFile::open(path);
  ASSERT_TRUE(file);
  std::string seen;
  std::uint64_t zeros = 0;
  std::uint64_t total = 0;
  // Each piece gives either a run of zeros or data. Every byte is counted, and the nonzero
  // characters of data pieces are collected to find the two words.
  ASSERT_TRUE(file->scan([&](FilePiece piece) {
    zeros += piece.zeros;
    total += piece.zeros + piece.data.size();
    if (piece.zeros == 0) {
      for (char c : piece.data)
        if (c != '\0') seen.push_back(c);
    }
    return true;
  }));
  EXPECT_EQ(seen, "headtail");
  EXPECT_EQ(total, file->size());
  // Where the file system keeps holes, they are not read at all.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Under 1 MiB allocated for a 72 MiB file means the holes were kept as holes. Zeros beyond 64
  // MiB then show they were reported as zero runs.
  if (static_cast<std::uint64_t>(st.st_blocks) * 512 < (1u << 20)) {
    EXPECT_GT(zeros, 64u << 20);
  }

  // read_file returns the full length, with the holes filled as zero bytes.
  auto bytes = read_file(path);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), file->size());
  EXPECT_EQ(bytes->substr(0, 4), "head");
  EXPECT_EQ(bytes->substr(static_cast<std::size_t>(hole), 4), "tail");
}

TEST(File, NulInAPathIsRefused) {
  TempDir dir;
  put(dir.path() / "a", "keep");
  // A C string of this path would end at "a", the existing file, so every call must refuse the
  // path rather than act on "a".
  const fs::path with_nul(dir.path().string() + "/a" + std::string(1, '\0') + "b");
  auto read = read_file(with_nul);
  ASSERT_FALSE(read);
  // The NUL byte is written as \0 in the message.
  EXPECT_TRUE(contains(read.error().message, "/a\\0b: path contains a NUL byte"));
  EXPECT_FALSE(replace_file_contents(with_nul, "lost"));
  EXPECT_FALSE(write_file_atomic(with_nul, "lost"));
  EXPECT_FALSE(platform::create_directories(with_nul));
  EXPECT_EQ(get(dir.path() / "a"), "keep");
  // The file keeps its text, and no temporary file was made beside it.
  EXPECT_FALSE(fs::exists(dir.path() / "a.tmp"));
}

}  // namespace
}  // namespace velk::platform
