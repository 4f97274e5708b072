#include "platform/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zr::platform::files {
namespace {

namespace stdfs = std::filesystem;
constexpr uid_t kNobody = 65534;

std::string MakeTemp(const std::string& base) {
  std::string tmpl = base + "/zr-files-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Files, SplitPath) {
  struct Case {
    std::string path, dir, base;
  } cases[] = {{"/a/b", "/a", "b"}, {"/a/b/", "/a", "b"}, {"/b", "/", "b"},
               {"b", ".", "b"},     {"/", "/", ""},       {"a/b//", "a", "b"}};
  for (const auto& c : cases) {
    EXPECT_EQ(SplitPath(c.path), std::make_pair(c.dir, c.base)) << c.path;
  }
}

TEST(Files, WritableByOthers) {
  struct stat st {};
  st.st_uid = ::geteuid();
  st.st_mode = S_IFDIR | 0755;
  EXPECT_FALSE(WritableByOthers(st));
  st.st_mode = S_IFDIR | 01777;
  EXPECT_TRUE(WritableByOthers(st));
  st.st_mode = S_IFDIR | 0775;
  EXPECT_TRUE(WritableByOthers(st));
  st.st_mode = S_IFDIR | 0755;
  st.st_uid = 0;
  EXPECT_FALSE(WritableByOthers(st));
  st.st_uid = ::geteuid() + 1000;
  EXPECT_TRUE(WritableByOthers(st));
  EXPECT_FALSE(WritableByOthers(st, ::geteuid() + 1000));
}

// What another user may have left where the file is to be appended to.
class OpenGuardedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTemp(stdfs::temp_directory_path().string());
    shared_ = dir_ + "/shared";
    private_ = dir_ + "/private";
    ::mkdir(shared_.c_str(), 0755);
    ::mkdir(private_.c_str(), 0755);
    ::chmod(shared_.c_str(), 01777);
    target_ = dir_ + "/target";
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  static Opened Append(const std::string& path) { return OpenGuarded(path, O_WRONLY | O_APPEND | O_CREAT, 0640); }
  static bool Write(const Opened& o, const std::string& text) {
    if (o.fd < 0) return false;
    const bool ok = ::write(o.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(o.fd);
    return ok;
  }
  std::string dir_, shared_, private_, target_;
};

TEST_F(OpenGuardedTest, SharedDirectoryRefusesWhatOthersPlanted) {
  const std::string refusal = " in a directory writable by other users";
  // A link to a file that does not exist yet, as to /etc/nologin: nothing is created there.
  ASSERT_EQ(::symlink(target_.c_str(), (shared_ + "/dangling").c_str()), 0);
  auto o = Append(shared_ + "/dangling");
  EXPECT_EQ(o.fd, -1);
  EXPECT_EQ(o.refused, "refusing a symbolic link" + refusal);
  EXPECT_FALSE(stdfs::exists(target_));
  // A link to an existing file is not appended to.
  std::ofstream(target_) << "kept";
  ASSERT_EQ(::symlink(target_.c_str(), (shared_ + "/link").c_str()), 0);
  EXPECT_EQ(Append(shared_ + "/link").refused, "refusing a symbolic link" + refusal);
  // A second name of a file: a hard link.
  ASSERT_EQ(::link(target_.c_str(), (shared_ + "/hard").c_str()), 0);
  EXPECT_EQ(Append(shared_ + "/hard").refused, "refusing a file with 2 links" + refusal);
  EXPECT_EQ(Read(target_), "kept");
  // A FIFO without a reader neither blocks the open nor is taken.
  ASSERT_EQ(::mkfifo((shared_ + "/fifo").c_str(), 0666), 0);
  o = Append(shared_ + "/fifo");
  EXPECT_EQ(o.fd, -1);
  EXPECT_TRUE(o.err == ENXIO || o.refused == "refusing a file that is not a regular file" + refusal)
      << o.err << " " << o.refused;
  // A directory given as the directory itself is refused as a link when it is one.
  ASSERT_EQ(::symlink(private_.c_str(), (shared_ + "/dirlink").c_str()), 0);
  EXPECT_EQ(OpenGuarded(shared_ + "/dirlink", O_PATH | O_DIRECTORY).refused, "refusing a symbolic link" + refusal);
  EXPECT_EQ(OpenGuarded(shared_ + "/dirlink", O_RDONLY | O_DIRECTORY).refused, "refusing a symbolic link" + refusal);
  // A new file and one of our own are opened; the descriptor blocks as usual.
  o = Append(shared_ + "/new");
  ASSERT_GE(o.fd, 0) << o.err << o.refused;
  EXPECT_FALSE(::fcntl(o.fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(o.fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(Write(o, "a"));
  EXPECT_TRUE(Write(Append(shared_ + "/new"), "b"));
  EXPECT_EQ(Read(shared_ + "/new"), "ab");
  auto dir = OpenGuarded(shared_, O_PATH | O_DIRECTORY);
  EXPECT_GE(dir.fd, 0);
  ::close(dir.fd);
}

TEST_F(OpenGuardedTest, SharedDirectoryRefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  std::ofstream(shared_ + "/theirs") << "x";
  ASSERT_EQ(::chown((shared_ + "/theirs").c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(Append(shared_ + "/theirs").refused, "refusing a file of uid 65534 in a directory writable by other users");
  // A directory that another user owns counts as shared whatever its mode.
  ASSERT_EQ(::chmod(shared_.c_str(), 0755), 0);
  ASSERT_EQ(::chown(shared_.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(Append(shared_ + "/theirs").refused, "refusing a file of uid 65534 in a directory writable by other users");
  ASSERT_EQ(::symlink(target_.c_str(), (shared_ + "/link").c_str()), 0);
  EXPECT_EQ(Append(shared_ + "/link").refused, "refusing a symbolic link in a directory writable by other users");
  EXPECT_FALSE(stdfs::exists(target_));
}

TEST_F(OpenGuardedTest, PrivateDirectoryFollowsLinksAsBefore) {
  ASSERT_EQ(::symlink(target_.c_str(), (private_ + "/link").c_str()), 0);
  EXPECT_TRUE(Write(Append(private_ + "/link"), "x"));
  EXPECT_EQ(Read(target_), "x");
  auto o = Append(private_ + "/missing/file");
  EXPECT_EQ(o.fd, -1);
  EXPECT_EQ(o.err, ENOENT);
  EXPECT_EQ(Append(dir_ + "/no-such-dir/file").err, ENOENT);
}

// The directories of a chain, made under base: which of them no one but root, us and the given
// user may write, all the way up.
TEST(Files, StatUnsharedDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make directories of another user";
  // A base whose whole chain is unshared: the build tree, unless it lies in a shared directory.
  const std::string base = MakeTemp(ZR_BINARY_DIR);
  struct Cleanup {
    std::string p;
    ~Cleanup() { stdfs::remove_all(p); }
  } cleanup{base};
  if (!StatUnsharedDirectory(base, 0)) GTEST_SKIP() << ZR_BINARY_DIR << " lies below a shared directory";
  auto mk = [](const std::string& p, mode_t mode, uid_t uid) {
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  mk(base + "/peer", 0755, kNobody);
  mk(base + "/open", 01777, 0);
  mk(base + "/open/peer", 0755, kNobody);
  mk(base + "/group", 0775, 0);
  mk(base + "/group/peer", 0755, kNobody);
  mk(base + "/third", 0755, kNobody - 1);
  mk(base + "/third/peer", 0755, kNobody);
  mk(base + "/peer/sub", 0755, kNobody);
  ASSERT_EQ(::symlink((base + "/peer").c_str(), (base + "/abs-link").c_str()), 0);
  ASSERT_EQ(::symlink("peer/sub/..", (base + "/rel-link").c_str()), 0);
  ASSERT_EQ(::symlink((base + "/peer").c_str(), (base + "/open/planted").c_str()), 0);
  ASSERT_EQ(::symlink("../open/peer", (base + "/peer/to-open").c_str()), 0);
  struct Case {
    std::string dir;
    uid_t also;
    bool ok;
  } cases[] = {
      {base + "/peer", kNobody, true},
      {base + "/peer/sub", kNobody, true},
      {base + "/peer", 0, false},  // another user's directory
      {base + "/open/peer", kNobody, false},
      {base + "/group/peer", kNobody, false},
      {base + "/third/peer", kNobody, false},
      {base + "/abs-link", kNobody, true},
      {base + "/rel-link", kNobody, true},
      {base + "/open/planted", kNobody, false},  // the link lies in a shared directory
      {base + "/peer/to-open", kNobody, false},  // the link leads into one
      {base + "/peer/missing", kNobody, false},
  };
  for (const auto& c : cases) {
    const auto st = StatUnsharedDirectory(c.dir, c.also);
    EXPECT_EQ(st.has_value(), c.ok) << c.dir;
    if (st && c.also != 0) {
      EXPECT_EQ(st->st_uid, c.also) << c.dir;
    }
  }
}

}  // namespace
}  // namespace zr::platform::files
