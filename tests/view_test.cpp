// SPDX-License-Identifier: MIT
// torm-devd's view: the ACL files' process keys against a table of
// processes and one of rejected files; the calling process's facts from
// /proc and from login records the test writes; then, as root with
// /dev/fuse, the view itself, mounted over a tree made here in a private
// mount namespace, used by real processes of two other users: what each
// lists and opens, a hidden device raced for by one that may see it, the
// executable and session keys, changes refused, and a dead mount replaced.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <regex.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <libtorm/fd.h>

#include "acl_files.h"
#include "process_facts.h"
#include "support/support.h"
#include "view.h"

namespace {

using torm_test::TempDir;
using torm_test::write_text;

void mkdir_p(const std::string& path) {
  for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) mkdir(path.substr(0, at).c_str(), 0755);
  mkdir(path.c_str(), 0755);
}

uid_t user_id(const char* name) {
  struct passwd* pw = getpwnam(name);
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

// ---- the process keys ----

// A process as a test describes it; what it cannot tell is nullopt, and
// every fact read is counted.
struct FakeProcess : devd::ProcessIdentity {
  std::optional<uid_t> uid_;
  std::optional<std::vector<gid_t>> groups_;
  std::optional<bool> session_;
  std::optional<std::string> exe_;
  int reads = 0;

  std::optional<uid_t> uid() override { return reads++, uid_; }
  std::optional<gid_t> gid() override {
    reads++;
    if (!groups_ || groups_->empty()) return std::nullopt;
    return groups_->front();
  }
  const std::vector<gid_t>* groups() override { return reads++, groups_ ? &*groups_ : nullptr; }
  std::optional<bool> has_session() override { return reads++, session_; }
  const std::string* executable() override { return reads++, exe_ ? &*exe_ : nullptr; }
};

FakeProcess process(std::optional<uid_t> uid, std::vector<gid_t> groups, std::optional<bool> session,
                    std::optional<std::string> exe) {
  FakeProcess p;
  p.uid_ = uid;
  if (uid) p.groups_ = groups;
  p.session_ = session;
  p.exe_ = exe;
  return p;
}

class AclProcessKeys : public torm_test::TormTest {
 protected:
  void acl_file(const std::string& name, const std::string& text) {
    mkdir_p(dir / "acls");
    write_text(dir / ("acls/" + name), text);
  }
  devd::DeviceFacts device(const std::string& subsystem, const std::string& devname) {
    return {"/devices/virtual/" + subsystem + "/" + devname, subsystem, devname, ""};
  }

  TempDir dir;
  devd::AclFiles acls;
};

// Every process key of a section must match, a later section overrides an
// earlier one, and facts that cannot be read match no key.
TEST_F(AclProcessKeys, SectionsJudgeTheCallingProcessInOrder) {
  const uid_t daemon_uid = user_id("daemon");
  ASSERT_NE(daemon_uid, static_cast<uid_t>(-1)) << "no user daemon";
  acl_file("10-sound",
           "[acl]\nsubsystem = sound\nvisible = false\n"
           "[acl]\nsubsystem = sound\nusers = daemon, 4000\nvisible = true\n"
           "[acl]\nsubsystem = sound\ngroups = 2001 3001\nsession = true\nvisible = true\n");
  acl_file("20-video",
           "[acl]\ndevname = ^video\nprograms = ^/usr/bin/cam$   ^/opt/[a-z]+/cam$\nvisible = false\n"
           "[acl]\ndevname = ^video1$\nmode = 0600   ; owners and modes still apply to every process\n"
           "[acl]\nsubsystem = sound\nusers = 4000\nsession = false\nvisible = false\n");
  ASSERT_EQ(acls.load(dir / "acls"), "");
  EXPECT_TRUE(acls.judges_visibility());

  using devd::Sight;
  struct Case {
    const char* what;
    devd::DeviceFacts device;
    FakeProcess process;
    Sight expected;
  };
  Case cases[] = {
      {"a user named by name", device("sound", "pcm"), process(daemon_uid, {1}, true, "/bin/x"), Sight::shown},
      {"a user named by number", device("sound", "pcm"), process(4000, {4000}, true, "/bin/x"), Sight::shown},
      {"and overridden later", device("sound", "pcm"), process(4000, {4000}, false, "/bin/x"), Sight::hidden},
      {"another user", device("sound", "pcm"), process(5, {5}, true, "/bin/x"), Sight::hidden},
      {"a supplementary group and a session", device("sound", "pcm"), process(5, {5, 3001}, true, "/x"),
       Sight::shown},
      {"the file system group", device("sound", "pcm"), process(5, {2001}, true, "/x"), Sight::shown},
      {"the group without a session", device("sound", "pcm"), process(5, {5, 3001}, false, "/x"), Sight::hidden},
      {"the session records unreadable", device("sound", "pcm"), process(5, {5, 3001}, std::nullopt, "/x"),
       Sight::hidden},
      {"a process gone", device("sound", "pcm"), process(std::nullopt, {}, std::nullopt, std::nullopt),
       Sight::hidden},
      {"a process gone, no sections for it", device("mem", "null"),
       process(std::nullopt, {}, std::nullopt, std::nullopt), Sight::shown},
      {"the first program", device("video4linux", "video0"), process(5, {5}, true, "/usr/bin/cam"), Sight::hidden},
      {"the second program", device("video4linux", "video1"), process(5, {5}, true, "/opt/abc/cam"), Sight::hidden},
      {"an anchored pattern", device("video4linux", "video0"), process(5, {5}, true, "/usr/bin/camera"),
       Sight::shown},
      {"the executable unreadable", device("video4linux", "video0"), process(5, {5}, true, std::nullopt),
       Sight::shown},
  };
  for (Case& c : cases) EXPECT_EQ(acls.judge(c.device, c.process), c.expected) << c.what;

  // The last section that applies decides, so the judgement reads from the
  // last back to it, and no further than a key that fails: here the users
  // of 20-video, the group and groups (not the session) of the third
  // section and the users of the second. A device that no section hides
  // reads nothing.
  FakeProcess named = process(daemon_uid, {1}, true, "/bin/x");
  EXPECT_EQ(acls.judge(device("sound", "pcm"), named), Sight::shown);
  EXPECT_EQ(named.reads, 4);
  FakeProcess anyone = process(5, {5}, true, "/bin/x");
  EXPECT_EQ(acls.judge(device("mem", "null"), anyone), Sight::shown);
  EXPECT_EQ(anyone.reads, 0);

  acl_file("20-video", "[acl]\nmode = 0600\n");
  acl_file("10-sound", "[acl]\nsubsystem = sound\nmode = 0660\n");
  ASSERT_EQ(acls.load(dir / "acls"), "");
  EXPECT_FALSE(acls.judges_visibility());
}

// The shipped ACL files load, and their commented example, taken in, shows
// the sound devices to the processes of a logged-in user only.
TEST_F(AclProcessKeys, TheShippedExampleLoadsAndItsCommentedOneWorks) {
  const std::string shipped = std::string(TORM_TEST_SOURCE_DIR) + "/../devd/acls";
  ASSERT_EQ(acls.load(shipped), "");
  EXPECT_FALSE(acls.judges_visibility()) << "the example is commented out";
  std::string text = torm_test::read_text(shipped + "/10-example");
  size_t example = text.find("; [acl]\n; subsystem = sound\n; visible = false");
  ASSERT_NE(example, std::string::npos);
  std::string taken;
  std::istringstream lines(text.substr(example));
  for (std::string line; std::getline(lines, line);) taken += (line.starts_with("; ") ? line.substr(2) : "") + "\n";
  acl_file("10-example", taken);
  ASSERT_EQ(acls.load(dir / "acls"), "");
  FakeProcess logged_in = process(5, {5}, true, "/bin/x"), not_logged_in = process(5, {5}, false, "/bin/x");
  EXPECT_EQ(acls.judge(device("sound", "pcmC0D0p"), logged_in), devd::Sight::shown);
  EXPECT_EQ(acls.judge(device("sound", "pcmC0D0p"), not_logged_in), devd::Sight::hidden);
  EXPECT_EQ(acls.judge(device("mem", "null"), not_logged_in), devd::Sight::shown);
}

struct BadKeys {
  const char* name;
  const char* text;
  std::string expected;  // after "PATH:"
};

void PrintTo(const BadKeys& c, std::ostream* os) { *os << c.name; }

class AclProcessKeyRejection : public AclProcessKeys, public ::testing::WithParamInterface<BadKeys> {};

TEST_P(AclProcessKeyRejection, NamesTheFileAndLine) {
  acl_file("50-bad", GetParam().text);
  EXPECT_EQ(acls.load(dir / "acls"), dir / "acls/50-bad:" + GetParam().expected);
  EXPECT_EQ(acls.sections(), 0u);
}

std::string regex_error(const char* pattern) {
  regex_t compiled;
  int rc = regcomp(&compiled, pattern, REG_EXTENDED | REG_NEWLINE | REG_NOSUB);
  if (rc == 0) {
    regfree(&compiled);
    return "(compiles)";
  }
  char message[256];
  regerror(rc, &compiled, message, sizeof message);
  return message;
}

const std::string kSameForAll = "a section with process keys sets only visible "
                                "(owners and modes are the same for every process)";

INSTANTIATE_TEST_SUITE_P(
    Table, AclProcessKeyRejection,
    ::testing::Values(
        BadKeys{"mode_beside_users", "[acl]\nusers = 0\nvisible = true\nmode = 0600\n", "4: 'mode': " + kSameForAll},
        BadKeys{"programs_beside_owner", "[acl]\nowner = 0\nprograms = ^/bin/\n", "3: 'programs': " + kSameForAll},
        BadKeys{"group_beside_session", "[acl]\nsession = yes\ngroup = 0\nvisible = 1\n", "3: 'group': " + kSameForAll},
        BadKeys{"unknown_user", "[acl]\nusers = 0, no-such-user-here\nvisible = false\n",
                "2: users = 'no-such-user-here': no such user"},
        BadKeys{"unknown_group", "[acl]\ngroups = no-such-group-here\nvisible = false\n",
                "2: groups = 'no-such-group-here': no such group"},
        BadKeys{"user_number_too_large", "[acl]\nusers = 4294967295\nvisible = false\n",
                "2: users = '4294967295': not a user number (0 to 4294967294)"},
        BadKeys{"no_users", "[acl]\nusers = , ,\nvisible = false\n", "2: users = ', ,': no user named"},
        BadKeys{"session_not_boolean", "[acl]\nsession = sometimes\nvisible = true\n",
                "2: session = 'sometimes': not a boolean (true, false, yes, no, 1 or 0)"},
        BadKeys{"visible_not_boolean", "[acl]\nvisible = maybe\n",
                "2: visible = 'maybe': not a boolean (true, false, yes, no, 1 or 0)"},
        BadKeys{"bad_program", "[acl]\nprograms = ^/bin/ (\nvisible = true\n",
                "2: programs = '(': the pattern does not compile: " + regex_error("(")},
        BadKeys{"no_program", "[acl]\nprograms =\nvisible = true\n", "2: programs = '': no pattern given"},
        BadKeys{"process_keys_only", "[acl]\nusers = 0\n\n[acl]\nvisible = false\n",
                "1: [acl] sets nothing (no owner, group, mode or visible)"},
        BadKeys{"visible_twice", "[acl]\nvisible = true\nvisible = false\n", "3: 'visible' given twice in the section"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the calling process's facts ----

std::string utmp_record(short type, const char* user, pid_t pid) {
  struct utmp u;
  memset(&u, 0, sizeof u);
  u.ut_type = type;
  u.ut_pid = pid;
  strncpy(u.ut_user, user, sizeof u.ut_user);
  strncpy(u.ut_line, "pts/7", sizeof u.ut_line);
  return std::string(reinterpret_cast<const char*>(&u), sizeof u);
}

// Replaced whole, as login programs' records change: another inode.
void write_records(const std::string& path, const std::string& records) {
  write_text(path + ".new", records);
  rename((path + ".new").c_str(), path.c_str());
}

class ProcessFactsTest : public torm_test::TormTest {
 protected:
  TempDir dir;
};

// Groups and the executable of a live process; nothing of one gone, and no
// groups of a number whose ids are not the request's.
TEST_F(ProcessFactsTest, AreReadFromProcForTheRequestsIds) {
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  devd::ProcessFacts self(getpid(), geteuid(), getegid(), nullptr);
  ASSERT_NE(self.groups(), nullptr);
  std::vector<gid_t> expected = {getegid()};
  expected.insert(expected.end(), groups.begin(), groups.end());
  EXPECT_EQ(*self.groups(), expected);
  EXPECT_EQ(self.uid(), geteuid());
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  ASSERT_NE(self.executable(), nullptr);
  EXPECT_EQ(*self.executable(), exe);
  EXPECT_EQ(self.has_session(), std::nullopt) << "no records given";

  // Its status does not show the ids of this request: no groups of its.
  devd::ProcessFacts other_ids(getpid(), geteuid() + 1, getegid(), nullptr);
  EXPECT_EQ(other_ids.groups(), nullptr);
  EXPECT_EQ(other_ids.uid(), geteuid() + 1) << "the uid is the request's";

  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  devd::LoginRecords logins(dir / "utmp");
  devd::ProcessFacts reaped(gone, geteuid(), getegid(), &logins);
  EXPECT_EQ(reaped.uid(), std::nullopt);
  EXPECT_EQ(reaped.groups(), nullptr);
  EXPECT_EQ(reaped.executable(), nullptr);
  EXPECT_EQ(reaped.has_session(), std::nullopt);
}

// Only a user process's record with a user counts, and a file replaced is
// read again.
TEST_F(ProcessFactsTest, LoginRecordsAreReadAgainWhenTheyChange) {
  const uid_t daemon_uid = user_id("daemon"), nobody_uid = user_id("nobody"), root_uid = 0;
  ASSERT_NE(daemon_uid, static_cast<uid_t>(-1)) << "no user daemon";
  ASSERT_NE(nobody_uid, static_cast<uid_t>(-1)) << "no user nobody";
  const std::string records = dir / "utmp";
  devd::LoginRecords logins(records);
  EXPECT_EQ(logins.has_session(daemon_uid), false) << "no file: nobody is logged in";

  write_records(records, utmp_record(USER_PROCESS, "daemon", 10) + utmp_record(DEAD_PROCESS, "nobody", 11) +
                             utmp_record(LOGIN_PROCESS, "LOGIN", 12) + utmp_record(USER_PROCESS, "", 13) +
                             utmp_record(USER_PROCESS, "no-such-user-here", 14));
  EXPECT_EQ(logins.has_session(daemon_uid), true);
  EXPECT_EQ(logins.has_session(nobody_uid), false);
  EXPECT_EQ(logins.has_session(root_uid), false);

  write_records(records, utmp_record(DEAD_PROCESS, "daemon", 10) + utmp_record(USER_PROCESS, "nobody", 11));
  EXPECT_EQ(logins.has_session(daemon_uid), false);
  EXPECT_EQ(logins.has_session(nobody_uid), true);

  devd::LoginRecords unreadable(dir.path());  // a directory
  EXPECT_EQ(unreadable.has_session(daemon_uid), std::nullopt);
}

// ---- the view ----

struct Id {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// A running probe: its standard input and output.
struct Running {
  pid_t pid = -1;
  int in = -1, out = -1;
};

// The probe `program` started as `id` with `steps` (see prog_view_probe).
// Raw system calls between fork and exec: the process forking serves the
// view on other threads, and the C library's set*id would signal them.
Running start_as(const Id& id, const std::string& program, const std::vector<std::string>& steps) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), steps.begin(), steps.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return {};
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (syscall(SYS_setgroups, id.groups.size(), id.groups.data()) != 0 ||
        syscall(SYS_setresgid, id.gid, id.gid, id.gid) != 0 || syscall(SYS_setresuid, id.uid, id.uid, id.uid) != 0)
      _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  return {pid, in[1], out[0]};
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Ends the probe's input, and returns the rest of its output.
std::string finish(Running& r) {
  close(r.in);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(r.out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(r.out);
  int status = 0;
  waitpid(r.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "(exit status " + std::to_string(status) + ")\n";
  return text;
}

std::string run_as(const Id& id, const std::string& program, const std::vector<std::string>& steps) {
  Running r = start_as(id, program, steps);
  if (r.pid < 0) return "(not started)";
  return finish(r);
}

// The lines of a probe's output, each "STEP -> RESULT", so that a failure
// names the step.
std::string labelled(const std::vector<std::string>& steps, const std::string& output) {
  std::istringstream lines(output);
  std::string text, line;
  for (const std::string& s : steps) {
    if (!std::getline(lines, line)) line = "(nothing)";
    text += s + " -> " + line + "\n";
  }
  while (std::getline(lines, line)) text += "(more) " + line + "\n";
  return text;
}

// A tree as the daemon writes it, the view mounted over it in a private
// mount namespace of a child, as the daemon mounts it over its mount point
// after opening it. Needs root and /dev/fuse.
class ViewTest : public torm_test::TormTest {
 protected:
  void SetUp() override {
    TormTest::SetUp();
#ifndef TORM_HAVE_FUSE
    GTEST_SKIP() << "built without FUSE (libfuse 3, pkg-config fuse3): there is no view to test";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "the view needs root (device files, mounts, other users)";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "the view needs /dev/fuse: " << strerror(errno);
    user = {user_id("daemon"), 0, {}};
    other = {user_id("nobody"), 0, {}};
    if (user.uid == static_cast<uid_t>(-1) || other.uid == static_cast<uid_t>(-1))
      GTEST_SKIP() << "the view tests run as the users daemon and nobody, and one is missing";
    user.gid = getpwnam("daemon")->pw_gid;
    user.groups = {kAudio};
    other.gid = getpwnam("nobody")->pw_gid;
    chmod(dir.path().c_str(), 0755);  // other users reach the tree and the probe
    tree = dir / "tree";
    mkdir_p(tree + "/metadata");
    mkdir_p(dir / "acls");
    write_text(tree + "/metadata/daemon", "pid 1\n");
    node("null", S_IFCHR, makedev(1, 3), 0, 0, 0666, "mem");
    node("zero", S_IFCHR, makedev(1, 5), user.uid, 0, 0600, "mem");
    node("loop0", S_IFBLK, makedev(7, 0), 0, 0, 0600, "block");
    node("snd/pcmC0D0p", S_IFCHR, makedev(1, 3), 0, kAudio, 0660, "sound");
    node("snd/controlC0", S_IFCHR, makedev(1, 5), 0, kAudio, 0660, "sound");
    // Two events handed on to listeners, as the files channel keeps them.
    mkdir_p(tree + "/metadata/events");
    write_text(tree + "/metadata/events/00000000000000000001",
               "ACTION=add\nDEVPATH=/devices/virtual/mem/null\nSUBSYSTEM=mem\nDEVNAME=null\nTORM_SEQUENCE=1\n");
    write_text(tree + "/metadata/events/00000000000000000002",
               "ACTION=add\nDEVPATH=/devices/virtual/sound/snd/pcmC0D0p\nSUBSYSTEM=sound\nDEVNAME=snd/pcmC0D0p\n"
               "TORM_SEQUENCE=2\n");
    probe = dir / "probe";
    copy_probe(probe);
  }

  void node(const std::string& devname, mode_t type, dev_t dev, uid_t uid, gid_t gid, mode_t mode,
            const std::string& subsystem) {
    std::string path = tree + "/" + devname;
    mkdir_p(path.substr(0, path.rfind('/')));
    ASSERT_EQ(mknod(path.c_str(), type | mode, dev), 0) << path << ": " << strerror(errno);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    mkdir_p(tree + "/metadata/dev/" + devname);
    write_text(tree + "/metadata/dev/" + devname + "/properties",
               "ACTION=add\nDEVPATH=/devices/virtual/" + subsystem + "/" + devname + "\nSUBSYSTEM=" + subsystem +
                   "\nDEVNAME=" + devname + "\n");
  }

  void copy_probe(const std::string& to) {
    mkdir_p(to.substr(0, to.rfind('/')));
    write_text(to, torm_test::read_text(torm_test::test_program("view_probe")), 0755);
  }

  void acl_file(const std::string& text) { write_text(dir / "acls/10-test", text); }

  // Runs `body` with the view mounted; what it reports, or "" with
  // `skipped` set when the machine cannot mount.
  // With `mounted` false the body mounts what it likes.
  std::string with_view(const std::function<void(int report)>& body,
                        const std::vector<std::string>& options = {}, bool mounted = true) {
    torm_test::ChildResult r = torm_test::run_in_child([&](int report) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        torm_test::report(report, std::string("no private mount namespace: ") + strerror(errno));
        return 77;
      }
      devd::AclFiles acls;
      if (std::string error = acls.load(dir / "acls"); !error.empty()) {
        torm_test::report(report, error);
        return 1;
      }
      torm::Fd tree_dir(open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      underneath = "/proc/self/fd/" + std::to_string(tree_dir.get());
      devd::View view;
      devd::ViewSetup setup{tree_dir.get(), tree, dir / "sys", &acls, options, ""};
      if (int rc = mounted ? view.mount(setup) : 0) {
        torm_test::report(report, "mount rc = " + std::to_string(rc));
        return rc == -EPERM ? 77 : 1;
      }
      body(report);
      view.unmount();
      return 0;
    });
    if (r.exited_with(77)) skipped = r.output;
    EXPECT_TRUE(r.exited_with(0) || r.exited_with(77)) << r.output;
    return r.output;
  }

  static constexpr gid_t kAudio = 2001;
  TempDir dir;
  std::string tree, probe;
  std::string underneath;  // in the body: the tree below the view, as the daemon reaches it
  Id user, other;
  Id root = {0, 0, {}};
  std::string skipped;
};

// The mount line of `path` in this process's namespace.
std::string mount_line(const std::string& path) {
  std::istringstream lines(torm_test::read_text("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);)
    if (line.find(" " + path + " ") != std::string::npos) return line;
  return "";
}

// Each user lists, looks up and opens what its ACLs grant: the sound
// devices only with the audio group (a supplementary one), zero not for
// nobody, and the events of a device only with the device; what is shown,
// the kernel opens as its modes allow.
TEST_F(ViewTest, EachUserSeesWhatItsAclsGrantAndOpensWhatTheModesAllow) {
  acl_file("[acl]\nsubsystem = sound\nvisible = false\n"
           "[acl]\nsubsystem = sound\ngroups = 2001\nvisible = true\n"
           "[acl]\ndevname = ^zero$\nusers = nobody\nvisible = false\n");
  const std::vector<std::string> steps = {
      "list:" + tree,
      "list:" + tree + "/snd",
      "list:" + tree + "/metadata/dev",
      "stat:" + tree + "/zero",
      "stat:" + tree + "/snd/pcmC0D0p",
      "stat:" + tree + "/metadata/dev/zero/properties",
      "stat:" + tree + "/metadata/dev/snd",
      "open:" + tree + "/null",
      "openw:" + tree + "/null",
      "read:" + tree + "/zero",
      "open:" + tree + "/snd/pcmC0D0p",
      "open:" + tree + "/loop0",
      "read:" + tree + "/metadata/dev/null/properties",
      "read:" + tree + "/metadata/daemon",
      "list:" + tree + "/metadata/events",
      "read:" + tree + "/metadata/events/00000000000000000002",
  };
  std::string seen = with_view(
      [&](int report) {
        torm_test::report(report, "mount: " + mount_line(tree) + "\n");
        torm_test::report(report, "user:\n" + labelled(steps, run_as(user, probe, steps)));
        torm_test::report(report, "other:\n" + labelled(steps, run_as(other, probe, steps)));
      },
      {"-f", "-s", "-o", "fsname=torm-test"});
  if (!skipped.empty()) GTEST_SKIP() << skipped;

  const std::string mount = seen.substr(0, seen.find('\n'));
  EXPECT_NE(mount.find(" ro,nosuid,"), std::string::npos) << mount;
  EXPECT_EQ(mount.find("nodev"), std::string::npos) << mount;
  EXPECT_NE(mount.find(" - fuse.torm-devd torm-test "), std::string::npos) << mount;
  EXPECT_NE(mount.find("default_permissions"), std::string::npos) << mount;
  EXPECT_NE(mount.find("allow_other"), std::string::npos) << mount;

  const std::string user_sees = labelled(steps, "ok loop0 metadata null snd zero\n"
                                                "ok controlC0 pcmC0D0p\n"
                                                "ok loop0 null snd zero\n"
                                                "ok 20600 1:5\n"
                                                "ok 20660 1:3\n"
                                                "ok 100644 0:0\n"
                                                "ok 40755 0:0\n"
                                                "ok\nok\nok 16\nok\nEACCES\nok 16\nok 6\n"
                                                "ok 00000000000000000001 00000000000000000002\nok 16\n");
  const std::string other_sees = labelled(steps, "ok loop0 metadata null\n"
                                                 "ENOENT\n"
                                                 "ok loop0 null\n"
                                                 "ENOENT\nENOENT\nENOENT\nENOENT\n"
                                                 "ok\nok\nENOENT\nENOENT\nEACCES\nok 16\nok 6\n"
                                                 "ok 00000000000000000001\nENOENT\n");
  EXPECT_EQ(seen.substr(seen.find('\n') + 1), "user:\n" + user_sees + "other:\n" + other_sees);
}

// While a process that may see a device opens it in a loop, the one it is
// hidden from reaches it by no path: not by its name thousands of times,
// not through "..", a symbolic link or a directory descriptor of the view.
TEST_F(ViewTest, AHiddenDeviceCannotBeReachedWhileAnotherOpensIt) {
  acl_file("[acl]\nsubsystem = sound\nvisible = false\n"
           "[acl]\nsubsystem = sound\ngroups = 2001\nvisible = true\n");
  const std::string pcm = tree + "/snd/pcmC0D0p", link = dir / "link";
  ASSERT_EQ(symlink(pcm.c_str(), link.c_str()), 0);
  const std::vector<std::string> tries = {
      "race:" + pcm + ":5000",
      "open:" + tree + "/snd/../snd/pcmC0D0p",
      "open:" + tree + "/metadata/../snd/pcmC0D0p",
      "open:" + link,
      "openat:" + tree + ":snd/pcmC0D0p",
      "openat:" + tree + "/metadata:../snd/pcmC0D0p",
      "race:" + pcm + ":5000",
  };
  std::string seen = with_view([&](int report) {
    Running looping = start_as(user, probe, {"loop:" + pcm});
    std::string first = read_line(looping.out);
    std::string hidden = labelled(tries, run_as(other, probe, tries));
    std::string last = finish(looping);
    bool opened = last.starts_with("opened ") && last != "opened 0\n";
    torm_test::report(report, first + "\n" + hidden + (opened ? "the user opened it all along\n" : last));
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(seen, "looping\n" + labelled(tries, "opened 0\nENOENT\nENOENT\nENOENT\nENOENT\nENOENT\nopened 0\n") +
                      "the user opened it all along\n");
}

// Two copies of one program at two paths: only one sees the device, and a
// process that executes the other copy is judged as that one at once.
TEST_F(ViewTest, TheProgramsKeyJudgesTheExecutableAtEachRequest) {
  const std::string a = dir / "a/probe", b = dir / "b/probe";
  copy_probe(a);
  copy_probe(b);
  acl_file("[acl]\ndevname = ^zero$\nvisible = false\n"
           "[acl]\ndevname = ^zero$\nprograms = ^/nowhere/ ^" + dir.path() + "/a/\nvisible = true\n");
  const std::string zero = "stat:" + tree + "/zero";
  std::string seen = with_view([&](int report) {
    torm_test::report(report, run_as(user, a, {zero}) + run_as(user, b, {zero}));
    torm_test::report(report, run_as(user, a, {zero, "exec:" + b, zero, "exec:" + a, zero}));
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(seen, "ok 20600 1:5\nENOENT\nok 20600 1:5\nENOENT\nok 20600 1:5\n");
}

// The session key follows the login records, the system's own as the view
// finds them, here a file of the test's in its private mount namespace: the
// sound devices shown only to a logged-in user's processes, as the shipped
// example has it.
TEST_F(ViewTest, TheSessionKeyFollowsTheLoginRecords) {
  acl_file("[acl]\nsubsystem = sound\nvisible = false\n"
           "[acl]\nsubsystem = sound\nsession = true\nvisible = true\n");
  const std::vector<std::string> steps = {"list:" + tree + "/snd"};
  const std::string records = _PATH_UTMP;
  const std::string records_dir = records.substr(0, records.rfind('/'));
  std::string seen = with_view([&](int report) {
    if (mount("tmpfs", records_dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      torm_test::report(report, "no records of the test's own: " + std::string(strerror(errno)));
      return;
    }
    torm_test::report(report, run_as(user, probe, steps) + run_as(other, probe, steps));
    write_records(records, utmp_record(USER_PROCESS, "daemon", 1));
    torm_test::report(report, run_as(user, probe, steps) + run_as(other, probe, steps));
    write_records(records, utmp_record(DEAD_PROCESS, "daemon", 1) + utmp_record(USER_PROCESS, "nobody", 2));
    torm_test::report(report, run_as(user, probe, steps) + run_as(other, probe, steps));
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(seen, "ENOENT\nENOENT\nok controlC0 pcmC0D0p\nENOENT\nENOENT\nok controlC0 pcmC0D0p\n");
}

// The facts a device is judged by are its properties file's as the
// request finds it: replaced whole (as the tree writes it) or rewritten in
// place, the next request sees the change.
TEST_F(ViewTest, ADevicesChangedPropertiesCountAtTheNextRequest) {
  acl_file("[acl]\nsubsystem = sound\nvisible = false\n");
  auto as = [&](const char* subsystem) {
    return std::string("DEVPATH=/devices/virtual/x/zero\nSUBSYSTEM=") + subsystem + "\n";
  };
  const std::vector<std::string> steps = {"stat:" + tree + "/zero"};
  std::string seen = with_view([&](int report) {
    const std::string properties = underneath + "/metadata/dev/zero/properties";
    torm_test::report(report, run_as(user, probe, steps));
    write_records(properties, as("sound"));
    torm_test::report(report, run_as(user, probe, steps));
    write_records(properties, as("mem"));
    torm_test::report(report, run_as(user, probe, steps));
    write_text(properties, as("sound"));  // the same file
    torm_test::report(report, run_as(user, probe, steps));
    unlink(properties.c_str());
    torm_test::report(report, run_as(user, probe, steps));
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(seen, "ok 20600 1:5\nENOENT\nok 20600 1:5\nENOENT\nENOENT\n");
}

// Every change through the view fails, for root too; the device files
// themselves stay usable (written to above).
TEST_F(ViewTest, EveryChangeFails) {
  const std::string t = tree + "/";
  const std::vector<std::string> changes = {
      "mkdir:" + t + "new",           "rmdir:" + t + "metadata/dev/null",
      "unlink:" + t + "null",         "create:" + t + "new",
      "mknod:" + t + "new",           "truncate:" + t + "metadata/daemon",
      "openw:" + t + "metadata/daemon", "chmod:" + t + "null",
      "chown:" + t + "metadata/daemon", "utime:" + t + "null",
      "setxattr:" + t + "metadata/daemon", "symlink:" + t + "new",
      "link:" + t + "null:" + t + "new", "rename:" + t + "null:" + t + "new",
      "rename:" + t + "metadata/daemon:" + t + "metadata/new",
  };
  std::string seen = with_view([&](int report) { torm_test::report(report, run_as(root, probe, changes)); });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  std::istringstream lines(seen);
  std::string line;
  for (const std::string& change : changes) {
    ASSERT_TRUE(std::getline(lines, line)) << seen;
    EXPECT_TRUE(line == "EROFS" || line == "EPERM") << change << " -> " << line;
  }
  struct stat st;
  EXPECT_EQ(lstat((dir / "tree/null").c_str(), &st), 0) << "the tree is as it was";
}

// A view whose server died leaves a mount that fails cleanly; the next
// mount replaces it.
TEST_F(ViewTest, ADeadMountIsReplacedByTheNextMount) {
  std::string seen = with_view([&](int report) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_t server = fork();
    if (server == 0) {
      devd::AclFiles none;
      torm::Fd tree_dir(open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      devd::View view;
      devd::ViewSetup setup{tree_dir.get(), tree, dir / "sys", &none, {}, ""};
      char rc = static_cast<char>(view.mount(setup));
      (void)!write(ready[1], &rc, 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char rc = 1;
    (void)!read(ready[0], &rc, 1);
    close(ready[0]);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    struct stat st;
    errno = 0;
    torm_test::report(report, "first: " + std::to_string(rc) + ", dead: " +
                                  (stat(tree.c_str(), &st) == 0 ? "ok" : strerrorname_np(errno)));
    // Without a descriptor of the tree, the view takes the mount point's
    // once the dead mount is gone.
    devd::AclFiles none;
    devd::View view;
    devd::ViewSetup setup{-1, tree, dir / "sys", &none, {}, ""};
    int again = view.mount(setup);
    torm_test::report(report, ", again: " + std::to_string(again) +
                                  ", through it: " + run_as(other, probe, {"stat:" + tree + "/metadata/daemon"}));
  }, {}, false);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(seen, "first: 0, dead: ENOTCONN, again: 0, through it: ok 100644 0:0\n");
}

#if defined(TORM_DEVD_BIN)

// ---- the view as torm-devd serves it ----

// torm-devd in the foreground with `words`; its standard output on a pipe
// read up to the line that it listens, its standard error in `err`.
struct ServingDevd {
  pid_t pid = -1;
  int out = -1;
  std::string printed;

  bool start(const std::vector<std::string>& words, const std::string& err) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(pipe_fds[1], 1);
      dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 2);
      std::vector<char*> argv{const_cast<char*>(TORM_DEVD_BIN)};
      for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
      argv.push_back(nullptr);
      execv(TORM_DEVD_BIN, argv.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    out = pipe_fds[0];
    return read_to("listening for device events");
  }
  bool read_to(const std::string& text) {
    char c;
    while (read(out, &c, 1) == 1) {
      printed.push_back(c);
      if (c == '\n' && printed.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // `sig`, then its wait status once it ended.
  int end(int sig) {
    kill(pid, sig);
    read_to("\x01");
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

class DevdViewTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    if (IsSkipped()) return;
    mnt = dir / "vmnt";
    mkdir_p(mnt);
    mkdir_p(dir / "vacls");
    mkdir_p(dir / "vactions");
    write_text(dir / "torm.conf", "[torm-config]\nacls = " + dir / "vacls" + "\nactions = " + dir / "vactions" +
                                      "\nhelpers = " + TORM_RUNNER_DIR + "\nloglevel = error\n[torm-OS]\nfuse = true\n"
                                      "tree = " + dir / "vtree" + "\n");
  }
  std::vector<std::string> words() { return {"-f", "-H", "-c", dir / "torm.conf", mnt}; }

  // Runs `body` in a private mount namespace of a child; what it reports.
  std::string in_namespace(const std::function<void(int report)>& body) {
    torm_test::ChildResult r = torm_test::run_in_child([&](int report) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        torm_test::report(report, std::string("no private mount namespace: ") + strerror(errno));
        return 77;
      }
      body(report);
      return 0;
    });
    if (r.exited_with(77)) skipped = r.output;
    EXPECT_TRUE(r.exited_with(0) || r.exited_with(77)) << r.output;
    return r.output;
  }
  std::string mnt;
};

// The event file of `devname`'s processed `action` in the tree, once there.
bool wait_for_event(const std::string& events_dir, const std::string& action, const std::string& devname) {
  // A name in the directory, so that its changes wake the wait.
  return torm_test::wait_for_file(events_dir + "/.wait", [&](const std::string&) {
    DIR* d = opendir(events_dir.c_str());
    bool found = false;
    while (struct dirent* e = d ? readdir(d) : nullptr) {
      std::string text = e->d_name[0] == '.' ? "" : torm_test::read_text(events_dir + "/" + e->d_name);
      found = found || (text.find("ACTION=" + action + "\n") != std::string::npos &&
                        text.find("\nDEVNAME=" + devname + "\n") != std::string::npos);
    }
    if (d) closedir(d);
    return found;
  });
}

// A loop device attached at hot-plug appears in the view, with the ACL
// files' owner and mode, for the process its ACLs let see it and for no
// other, and goes at its removal; the stop unmounts the view.
TEST_F(DevdViewTest, ALoopDeviceAppearsForTheAllowedProcessAndGoes) {
  if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/loop-control: " << strerror(errno);
  write_text(dir / "vacls/10-loop",
             "[acl]\nsubsystem = block\ndevname = ^loop[0-9]+$\nowner = " + std::to_string(user.uid) +
                 "\ngroup = 6\nmode = 0640\n"
                 "[acl]\ndevname = ^loop[0-9]+$\nvisible = false\n"
                 "[acl]\ndevname = ^loop[0-9]+$\nusers = daemon\nvisible = true\n");
  std::string seen = in_namespace([&](int report) {
    ServingDevd devd;
    if (!devd.start(words(), dir / "err")) return torm_test::report(report, "not started: " + devd.printed);
    // torm-monitor, given the daemon's words, follows the event files in
    // the tree directory, where inotify sees them.
    pid_t monitor = fork();
    if (monitor == 0) {
      dup2(open((dir / "monitor.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 1);
      std::vector<std::string> w = {"-c", dir / "torm.conf", mnt};
      execl(TORM_MONITOR_BIN, TORM_MONITOR_BIN, w[0].c_str(), w[1].c_str(), w[2].c_str(), nullptr);
      _exit(127);
    }
    bool following = torm_test::wait_for_text(dir / "monitor.out", "torm-monitor: following");
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    int index = -1;
    for (int n = 300 + getpid() % 400; n < 1000 && index < 0; n++) index = ioctl(control, LOOP_CTL_ADD, n);
    std::string name = "loop" + std::to_string(index), events = dir / "vtree/metadata/events";
    std::string path = mnt + "/" + name;
    bool added = index >= 0 && wait_for_event(events, "add", name);
    std::vector<std::string> steps = {"owner:" + path, "stat:" + path, "list:" + mnt};
    std::string as_user = run_as(user, probe, steps), as_other = run_as(other, probe, {"stat:" + path});
    bool listed_for_other = run_as(other, probe, {"list:" + mnt}).find(" " + name) != std::string::npos;
    if (index >= 0) ioctl(control, LOOP_CTL_REMOVE, index);  // always
    close(control);
    bool removed = index >= 0 && wait_for_event(events, "remove", name);
    bool monitored = torm_test::wait_for_text(dir / "monitor.out", " remove /devices/virtual/block/" + name + " block " + path + "\n");
    kill(monitor, SIGTERM);
    waitpid(monitor, nullptr, 0);
    std::string after = run_as(user, probe, {"stat:" + path});
    int status = devd.end(SIGTERM);
    std::istringstream lines(as_user);
    std::string owner, stat, list;
    std::getline(lines, owner);
    std::getline(lines, stat);
    std::getline(lines, list);
    std::string text = std::string(added ? "" : "no add event\n") + (removed ? "" : "no remove event\n");
    if (!following || !monitored) text += "torm-monitor: " + torm_test::read_text(dir / "monitor.out");
    if (owner != "ok " + std::to_string(user.uid) + ":6") text += "owner: " + owner + "\n";
    if (stat.rfind("ok 60640 7:", 0) != 0) text += "stat: " + stat + "\n";
    if (list.find(" " + name) == std::string::npos) text += "not listed for the user: " + list + "\n";
    if (as_other != "ENOENT\n") text += "for the other user: " + as_other;
    if (listed_for_other) text += "listed for the other user\n";
    if (after != "ENOENT\n") text += "after the removal: " + after;
    if (!mount_line(mnt).empty()) text += "still mounted after the stop\n";
    torm_test::report(report, text + "status " + std::to_string(status) + "\n");
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(seen, "status 0\n") << torm_test::read_text(dir / "err");
}

// A daemon killed leaves a mount that fails at once with an error, and the
// next start mounts the view again.
TEST_F(DevdViewTest, AKilledDaemonsMountFailsAndTheNextStartMountsAgain) {
  std::string daemon_file = mnt + "/metadata/daemon";
  std::string seen = in_namespace([&](int report) {
    ServingDevd first, second;
    if (!first.start(words(), dir / "err")) return torm_test::report(report, "not started: " + first.printed);
    std::string before = run_as(other, probe, {"stat:" + daemon_file});
    int killed = first.end(SIGKILL);
    struct stat st;
    errno = 0;
    std::string dead = stat(daemon_file.c_str(), &st) == 0 ? "ok" : strerrorname_np(errno);
    std::string again = second.start(words(), dir / "err") ? run_as(other, probe, {"stat:" + daemon_file}) : "not started\n";
    int status = second.end(SIGTERM);
    torm_test::report(report, "before: " + before + "killed: " + std::to_string(WIFSIGNALED(killed) ? WTERMSIG(killed) : -1) +
                                  ", dead: " + dead + ", again: " + again + "status " + std::to_string(status) + "\n");
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(seen, "before: ok 100644 0:0\nkilled: 9, dead: ENOTCONN, again: ok 100644 0:0\nstatus 0\n") << torm_test::read_text(dir / "err");
}

#endif  // TORM_DEVD_BIN

}  // namespace
