// SPDX-License-Identifier: MIT
// Tests of the config area through its C interface.
#include <libtorm/config.h>

#include <getopt.h>
#include <libtorm/util.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "support/support.h"

// ===== Configuration record =====

namespace {

using torm_test::capture_fd;
using ConfigRecordTest = torm_test::TormTest;

// The record is filled with 0xAB first, so a byte that init leaves alone reads 171 and cannot pass
// by chance. The loop walks the raw bytes, which brings padding between the fields into the check
// as well.
TEST_F(ConfigRecordTest, InitZeroesEveryByte) {
  torm_config conf;
  memset(&conf, 0xAB, sizeof conf);
  EXPECT_EQ(torm_config_init(&conf), 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&conf);
  for (size_t i = 0; i < sizeof conf; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

// The check does not stop at the first gap: with acls, actions and mountpoint all unset it writes
// three lines in that fixed order, and the result is the same -EINVAL however many items are
// missing.
TEST_F(ConfigRecordTest, SanityCheckReportsEveryMissingItemInOrder) {
  torm_config conf;
  torm_config_init(&conf);
  int rc = 0;
  std::string err = capture_fd(2, [&] { rc = torm_config_sanity_check(&conf); });
  EXPECT_EQ(rc, -EINVAL);
  EXPECT_EQ(err, "[ERROR]: missing acls\n[ERROR]: missing actions\n[ERROR]: missing mountpoint\n");

  char acts[] = "/a";
  // The record only borrows this local array, so this test must not pass the record to
  // torm_config_free, which releases the texts it finds.
  conf.acts_dir = acts;
  // With actions now set, just its line drops out and the other two keep their order.
  err = capture_fd(2, [&] { rc = torm_config_sanity_check(&conf); });
  EXPECT_EQ(rc, -EINVAL);
  EXPECT_EQ(err, "[ERROR]: missing acls\n[ERROR]: missing mountpoint\n");
}

// helpers_dir stays null here and the check still passes without output, so helpers are optional.
// The texts are local arrays, so the record is dropped without a call to torm_config_free.
TEST_F(ConfigRecordTest, SanityCheckPassesWithoutHelpers) {
  torm_config conf;
  torm_config_init(&conf);
  char acls[] = "/acls", acts[] = "/acts", mnt[] = "/mnt";
  conf.acls_dir = acls;
  conf.acts_dir = acts;
  conf.mountpoint = mnt;
  // Starting at -1 makes sure that the 0 expected below comes from the call.
  int rc = -1;
  EXPECT_EQ(capture_fd(2, [&] { rc = torm_config_sanity_check(&conf); }), "");
  EXPECT_EQ(rc, 0);
}

// Every owned text is released (the sanitizer build sees any left), the
// plain values stay, and a second call finds nothing to release.
TEST_F(ConfigRecordTest, FreeReleasesOwnedTextsAndKeepsValues) {
  torm_config conf;
  torm_config_init(&conf);
  // A record fresh from init holds only null texts, and releasing it must succeed too.
  EXPECT_EQ(torm_config_free(&conf), 0);

  // Pointers to members let the filling loop and the checking loop below run over the same eight
  // fields. A new owned text in the record has to be added here and in expect_texts_released.
  char* torm_config::*texts[] = {&torm_config::config_path,  &torm_config::preseed_path,
                                 &torm_config::acls_dir,     &torm_config::acts_dir,
                                 &torm_config::helpers_dir,  &torm_config::pidfile_path,
                                 &torm_config::logfile_path, &torm_config::mountpoint};
  // Each field gets its own heap copy, because the record owns its texts and releases them one by
  // one; one shared copy would be released eight times.
  for (auto field : texts) conf.*field = strdup("/some/path");
  conf.debug_level = 2;
  conf.error_level = 1;
  conf.foreground = true;
  conf.wait = 9;
  conf.default_mode = 0640;
  conf.OS_quirks = 77;
  // instance_str is an array inside the record, not a pointer to owned text, so it counts among
  // the values that stay.
  strcpy(conf.instance_str, "ABCD");
  EXPECT_EQ(torm_config_free(&conf), 0);
  for (auto field : texts) EXPECT_EQ(conf.*field, nullptr);
  EXPECT_EQ(conf.debug_level, 2);
  EXPECT_EQ(conf.error_level, 1);
  EXPECT_TRUE(conf.foreground);
  EXPECT_EQ(conf.wait, 9);
  EXPECT_EQ(conf.default_mode, 0640u);
  EXPECT_EQ(conf.OS_quirks, 77u);
  EXPECT_STREQ(conf.instance_str, "ABCD");
  // This works because the first call set the pointers to null; a pointer left behind would be
  // released twice.
  EXPECT_EQ(torm_config_free(&conf), 0);
}

}  // namespace

// ===== Configuration file =====

namespace {

using torm_test::capture_fd;
using torm_test::TempDir;
using torm_test::TormTest;
using torm_test::write_text;

std::string working_dir() {
  // The buffer is zeroed and one byte larger than the size given to getcwd, so the last byte stays
  // a terminator. A path that does not fit, or any other failure, gives an empty string.
  char buf[4097] = {};
  return getcwd(buf, 4096) ? buf : "";
}

// Building a std::string from a null pointer is undefined, so a field that was never set becomes
// the readable "(null)" and the comparison fails with a clear message.
std::string text_of(const char* s) { return s ? s : "(null)"; }

// The record's torm-OS entries, read straight from the tree's nodes.
void collect(const torm_params* node, std::map<std::string, std::string>& out) {
  // A null node ends the recursion, and it also covers the empty tree of a record without torm-OS
  // entries.
  if (!node) return;
  collect(node->left, out);
  out[node->key] = node->value;
  collect(node->right, out);
}

// The entries are copied into a sorted map, so a comparison does not depend on the shape of the
// tree and the result outlives the record's release.
std::map<std::string, std::string> os_entries(const torm_config& conf) {
  std::map<std::string, std::string> out;
  collect(conf.os_config, out);
  return out;
}

// A record as the command line leaves it: owned texts that a failed load
// must release too.
void as_after_command_line(torm_config& conf) {
  // These assignments replace the pointers without releasing what was there, so the four fields
  // must be null on entry: after init, after torm_config_free or after a load that released the
  // record.
  conf.config_path = strdup("/etc/torm/torm.ini");
  conf.logfile_path = strdup("/var/log/torm.log");
  conf.pidfile_path = strdup("/run/torm.pid");
  conf.mountpoint = strdup("/mnt/torm");
}

// A load that fails while reading must leave no owned text and no torm-OS tree. The list names the
// same eight fields as the test of torm_config_free, since the record is released as a whole.
void expect_texts_released(const torm_config& conf) {
  for (char* torm_config::*field :
       {&torm_config::config_path, &torm_config::preseed_path, &torm_config::acls_dir, &torm_config::acts_dir,
        &torm_config::helpers_dir, &torm_config::pidfile_path, &torm_config::logfile_path,
        &torm_config::mountpoint}) {
    EXPECT_EQ(conf.*field, nullptr);
  }
  EXPECT_EQ(conf.os_config, nullptr);
}

// One load of a configuration file: `before` prepares a zeroed record, `text` is loaded, `result`
// and `messages` are compared, and `check` looks at the record. For kFileCases `messages` is the
// whole of standard error; for kFileErrorCases it is only the beginning.
struct FileCase {
  const char* title;
  std::string text;
  std::function<void(torm_config&)> before;
  // 0 for success, otherwise the number of the line at which the reading stopped, counting from 1
  // with section headers and blank lines included.
  int result;
  std::string messages;  // the handler's lines on standard error, in order
  std::function<void(const torm_config&)> check;
};
// Test names show the case, not its bytes.
inline void PrintTo(const FileCase& c, std::ostream* os) { *os << c.title; }

// Calling an empty std::function throws, so a case with nothing to prepare names this function.
void no_setup(torm_config&) {}

// Loads that succeed, including those that skip entries with or without a message. Each entry runs
// as a test of its own with a new record, so no case sees values from another.
const FileCase kFileCases[] = {
    {"texts_copied_and_made_absolute",
     "[torm-config]\nacls = /etc/torm/acls\nactions = acts\nhelpers = lib/helpers\npidfile = /run/t.pid\n"
     "logfile = syslog\nmountpoint = mnt/x\npreseed = seed\n",
     no_setup, 0, "",
     [](const torm_config& c) {
       // Paths are completed against the working directory: "/etc/torm/acls" starts with a slash
       // and stays, while "acts" becomes the working directory plus "/acts".
       std::string cwd = working_dir();
       EXPECT_EQ(text_of(c.acls_dir), "/etc/torm/acls");
       EXPECT_EQ(text_of(c.acts_dir), cwd + "/acts");
       EXPECT_EQ(text_of(c.helpers_dir), cwd + "/lib/helpers");
       EXPECT_EQ(text_of(c.pidfile_path), "/run/t.pid");
       // The word "syslog" gets no exception when paths are completed; it is treated as any other
       // relative path.
       EXPECT_EQ(text_of(c.logfile_path), cwd + "/syslog");
       // The mountpoint is the one text here that stays relative.
       EXPECT_EQ(text_of(c.mountpoint), "mnt/x");
       EXPECT_EQ(text_of(c.preseed_path), cwd + "/seed");
     }},
    {"first_value_stays", "[torm-config]\nacls = /first\nacls = /second\n", no_setup, 0, "",
     [](const torm_config& c) { EXPECT_EQ(text_of(c.acls_dir), "/first"); }},
    {"command_line_values_stay",
     "[torm-config]\nlogfile = /file.log\nmountpoint = /file/mnt\n",
     [](torm_config& c) {
       // Texts present before the load win over the file, so "/file.log" and "/file/mnt" are not
       // taken. They must be heap copies because the record releases them in TearDown.
       c.logfile_path = strdup("cli.log");
       c.mountpoint = strdup("/cli/mnt");
       c.config_path = strdup("torm.ini");
     },
     0, "",
     [](const torm_config& c) {
       // Completion covers texts that came from before the load too: "cli.log" gains the working
       // directory, and so does config_path, which the file does not mention. The mountpoint is
       // again left as it was.
       EXPECT_EQ(text_of(c.logfile_path), working_dir() + "/cli.log");
       EXPECT_EQ(text_of(c.mountpoint), "/cli/mnt");
       EXPECT_EQ(text_of(c.config_path), working_dir() + "/torm.ini");
     }},
    {"empty_text_counts_as_relative", "[torm-config]\nactions =\n", no_setup, 0, "",
     [](const torm_config& c) { EXPECT_EQ(text_of(c.acts_dir), working_dir() + "/"); }},
    {"permissions_octal", "[torm-config]\ndefault_permissions = 0644\n", no_setup, 0, "",
     [](const torm_config& c) { EXPECT_EQ(c.default_mode, 0644u); }},
    {"permissions_empty_is_zero", "[torm-config]\ndefault_permissions =\n",
     [](torm_config& c) { c.default_mode = 0777; }, 0, "",
     [](const torm_config& c) { EXPECT_EQ(c.default_mode, 0u); }},
    {"permissions_signed", "[torm-config]\ndefault_permissions = +17\n", no_setup, 0, "",
     [](const torm_config& c) { EXPECT_EQ(c.default_mode, 017u); }},
    {"policy_allow_any_case", "[torm-config]\ndefault_policy = ALLOW\n",
     [](torm_config& c) { c.default_policy = 1; }, 0, "",
     [](const torm_config& c) { EXPECT_EQ(c.default_policy, 0); }},
    {"policy_other_word", "[torm-config]\ndefault_policy = deny\n", no_setup, 0, "",
     [](const torm_config& c) { EXPECT_EQ(c.default_policy, 1); }},
    {"loglevel_debug", "[torm-config]\nloglevel = debug\n", no_setup, 0, "",
     [](const torm_config& c) {
       // A level word sets two numbers, debug_level and error_level: debug gives 2 and 2, info 1
       // and 2, warning 0 and 2, critical 0 and 1. Letter case does not matter.
       EXPECT_EQ(c.debug_level, 2);
       EXPECT_EQ(c.error_level, 2);
     }},
    {"loglevel_info", "[torm-config]\nloglevel = INFO\n", no_setup, 0, "",
     [](const torm_config& c) {
       EXPECT_EQ(c.debug_level, 1);
       EXPECT_EQ(c.error_level, 2);
     }},
    {"loglevel_warning_overwrites", "[torm-config]\nloglevel = Warning\n",
     [](torm_config& c) { c.debug_level = 5; }, 0, "",
     [](const torm_config& c) {
       // The starting value of 5 is replaced by 0, so a level in the file wins over an earlier
       // one, unlike the texts, where the earlier value stays.
       EXPECT_EQ(c.debug_level, 0);
       EXPECT_EQ(c.error_level, 2);
     }},
    {"loglevel_warn", "[torm-config]\nloglevel = warn\n", no_setup, 0, "",
     [](const torm_config& c) { EXPECT_EQ(c.error_level, 2); }},
    {"loglevel_critical", "[torm-config]\nloglevel = Critical\n", no_setup, 0, "",
     [](const torm_config& c) {
       EXPECT_EQ(c.debug_level, 0);
       EXPECT_EQ(c.error_level, 1);
     }},
    {"loglevel_error", "[torm-config]\nloglevel = error\n", no_setup, 0, "",
     [](const torm_config& c) { EXPECT_EQ(c.error_level, 1); }},
    {"flags_words_and_numbers",
     "[torm-config]\nrestart = TRUE\nnetlink = 0\ncoldplug_only = 2\nhotplug_only = 7days\n", no_setup, 0, "",
     [](const torm_config& c) {
       // A flag accepts the word true in any letter case or a leading number that is not zero.
       // "7days" therefore counts as 7 and sets the flag, whereas `wait` refuses trailing text.
       EXPECT_TRUE(c.restart);
       EXPECT_FALSE(c.netlink);
       EXPECT_TRUE(c.coldplug_only);
       EXPECT_TRUE(c.hotplug_only);
     }},
    {"flag_set_ignores_other_values", "[torm-config]\nnetlink = yes\nrestart = 0\n",
     [](torm_config& c) { c.netlink = c.restart = true; }, 0, "",
     [](const torm_config& c) {
       // Once a flag is set, neither "yes" nor "0" changes it, and the load still succeeds
       // silently. The word False does clear it, as the next case shows. On a clear flag "yes" is
       // an error, see flag_clear_with_word.
       EXPECT_TRUE(c.netlink);
       EXPECT_TRUE(c.restart);
     }},
    {"flag_false_clears_command_line", "[torm-config]\nnetlink = False\n",
     [](torm_config& c) { c.netlink = true; }, 0, "",
     [](const torm_config& c) { EXPECT_FALSE(c.netlink); }},
    {"wait_signed", "[torm-config]\nwait = -5\n", no_setup, 0, "",
     [](const torm_config& c) { EXPECT_EQ(c.wait, -5); }},
    {"wait_empty_is_zero", "[torm-config]\nwait =\n", [](torm_config& c) { c.wait = 3; }, 0, "",
     [](const torm_config& c) { EXPECT_EQ(c.wait, 0); }},
    {"unknown_key_skipped_silently", "[torm-config]\nfuture_key = 1\nacls = /a\n", no_setup, 0, "",
     [](const torm_config& c) { EXPECT_EQ(text_of(c.acls_dir), "/a"); }},
    {"other_sections_reported_and_skipped",
     "top = 1\n[Torm-Config]\nacls = /wrong\n[torm-config]\nacls = /a\n", no_setup, 0,
     "Unrecognized field 'top'\nUnrecognized field 'acls'\n",
     [](const torm_config& c) { EXPECT_EQ(text_of(c.acls_dir), "/a"); }},
};

// Error cases: the reading stops at `result`, the handler's message comes
// first, the load's own line after it, and every owned text is gone.
const FileCase kFileErrorCases[] = {
    {"permissions_trailing_text_keeps_number", "[torm-config]\ndefault_permissions = 0644x\nacls = /a\n",
     as_after_command_line, 2, "Invalid value '0644x' for 'default_permissions'\n",
     [](const torm_config& c) { EXPECT_EQ(c.default_mode, 0644u); }},
    {"permissions_not_octal", "[torm-config]\n\ndefault_permissions = 9\n", as_after_command_line, 3,
     "Invalid value '9' for 'default_permissions'\n", [](const torm_config& c) { EXPECT_EQ(c.default_mode, 0u); }},
    {"loglevel_unknown_word", "[torm-config]\nloglevel = verbose\n",
     [](torm_config& c) {
       // The helper fills only texts, so the level is set separately. It must still be 1
       // afterwards: an unknown word changes neither level before the load fails.
       as_after_command_line(c);
       c.debug_level = 1;
     },
     2, "Unrecognized value 'verbose' for 'loglevel'\n",
     [](const torm_config& c) { EXPECT_EQ(c.debug_level, 1); }},
    {"flag_clear_with_word", "[torm-config]\nacls = /a\nnetlink = yes\n", as_after_command_line, 3,
     "Invalid value 'yes' for 'netlink'\n", [](const torm_config& c) { EXPECT_FALSE(c.netlink); }},
    {"wait_with_unit_stores_nothing", "[torm-config]\nwait = 5s\n",
     [](torm_config& c) {
       // The number is checked before it is stored, so "5s" leaves the 3 in place. Permissions
       // behave the other way round: "0644x" stores 0644 and then fails.
       as_after_command_line(c);
       c.wait = 3;
     },
     2, "Invalid value '5s' for 'wait'\n", [](const torm_config& c) { EXPECT_EQ(c.wait, 3); }},
    {"malformed_line", "[torm-config]\nacls = /a\nhelpers /h\n", as_after_command_line, 3, "",
     [](const torm_config&) {}},
};

// Gives each test a zeroed record and a temporary directory, and releases whatever the load left
// in the record. The release is valid after a failed load as well, because that leaves null
// pointers behind.
class ConfigFileTest : public TormTest {
 protected:
  void SetUp() override {
    TormTest::SetUp();
    // The member has no initial value of its own, and both the load and torm_config_free read its
    // pointers, so this must come before either.
    torm_config_init(&conf_);
  }
  void TearDown() override {
    torm_config_free(&conf_);
    TormTest::TearDown();
  }
  // Loads `text` from a file; returns the result, standard error in `err`.
  int load(const std::string& text, std::string* err) {
    std::string path = dir_ / "torm.ini";
    write_text(path, text);
    int rc = 0;
    *err = capture_fd(2, [&] { rc = torm_config_load(path.c_str(), &conf_); });
    // The caller sees three kinds of result: 0, a positive line number for a reading that stopped,
    // or a negated errno.
    return rc;
  }
  TempDir dir_;
  torm_config conf_;
};

// The two tables need separate fixtures, because Google Test runs every TEST_P body of a fixture
// with every value given to that fixture.
class ConfigFileCaseTest : public ConfigFileTest, public ::testing::WithParamInterface<FileCase> {};
class ConfigFileErrorTest : public ConfigFileTest, public ::testing::WithParamInterface<FileCase> {};

// The record is released only in TearDown, so `check` can still read the loaded texts.
TEST_P(ConfigFileCaseTest, FillsRecord) {
  const FileCase& c = GetParam();
  c.before(conf_);
  std::string err;
  EXPECT_EQ(load(c.text, &err), c.result);
  EXPECT_EQ(err, c.messages);
  c.check(conf_);
}

// The handler's line is compared as a prefix, then cut off, and the load's own line is searched
// for in the rest. The malformed line has no message from the handler, so there the whole output
// is the rest.
TEST_P(ConfigFileErrorTest, StopsAtLineAndReleasesRecord) {
  const FileCase& c = GetParam();
  c.before(conf_);
  // The mark stands in for an earlier nonce. It must survive, since a failed load draws no new
  // one.
  strcpy(conf_.instance_str, "EARLIER");
  std::string err;
  EXPECT_EQ(load(c.text, &err), c.result);
  EXPECT_EQ(err.substr(0, c.messages.size()), c.messages);
  std::string logged = err.substr(c.messages.size());
  EXPECT_NE(logged.find("ERROR: ini_parse_file(config) rc = " + std::to_string(c.result) + "\n"),
            std::string::npos)
      << logged;
  // The case's own "Invalid value" message was cut off above, so the word can only come from a
  // further line here.
  EXPECT_EQ(logged.find("Invalid"), std::string::npos) << "a later line was read: " << logged;
  expect_texts_released(conf_);
  EXPECT_STREQ(conf_.instance_str, "EARLIER");
  // The texts are gone by now, so the checks of the error cases may look only at plain values such
  // as default_mode.
  c.check(conf_);
}

// Google Test builds the test name from this, so titles must be unique within a table and consist
// of letters, digits and underscores.
auto case_name = [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.title); };
INSTANTIATE_TEST_SUITE_P(Cases, ConfigFileCaseTest, ::testing::ValuesIn(kFileCases), case_name);
INSTANTIATE_TEST_SUITE_P(Cases, ConfigFileErrorTest, ::testing::ValuesIn(kFileErrorCases), case_name);

// A failed open is kept apart from a failed reading: it returns the negated errno, logs nothing
// and releases nothing, so the caller keeps the record with its command line values.
TEST_F(ConfigFileTest, FileThatCannotBeOpenedLeavesRecordUnchanged) {
  as_after_command_line(conf_);
  strcpy(conf_.instance_str, "EARLIER");
  int rc = 0;
  std::string err = capture_fd(2, [&] { rc = torm_config_load((dir_ / "missing.ini").c_str(), &conf_); });
  EXPECT_EQ(rc, -ENOENT);
  EXPECT_EQ(err, "");
  EXPECT_STREQ(conf_.config_path, "/etc/torm/torm.ini");
  EXPECT_STREQ(conf_.mountpoint, "/mnt/torm");
  EXPECT_STREQ(conf_.instance_str, "EARLIER");
}

// A file that opens but cannot be read fails the load with the read's
// negated errno, logged as any failed reading is, and releases the
// record; no nonce is drawn.
TEST_F(ConfigFileTest, FileThatCannotBeReadFailsTheLoad) {
  // Both paths can be opened for reading on Linux but fail at the first read: a directory gives
  // EISDIR, and the process's own memory file gives EIO at offset 0, where nothing is mapped.
  struct {
    std::string path;
    int result;
  } cases[] = {{dir_.path(), -EISDIR}, {"/proc/self/mem", -EIO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The record has to be filled anew in each round because the failed load released it. That
    // release is also what makes overwriting the pointers here free of leaks.
    as_after_command_line(conf_);
    strcpy(conf_.instance_str, "EARLIER");
    int rc = 0;
    std::string err = capture_fd(2, [&] { rc = torm_config_load(c.path.c_str(), &conf_); });
    EXPECT_EQ(rc, c.result);
    EXPECT_NE(err.find("ERROR: ini_parse_file(config) rc = " + std::to_string(c.result) + "\n"), std::string::npos)
        << err;
    expect_texts_released(conf_);
    EXPECT_STREQ(conf_.instance_str, "EARLIER");
  }
}

// load_file reads an open stream, completes the paths, draws no nonce and
// leaves the stream open.
TEST_F(ConfigFileTest, LoadFileUsesOpenStream) {
  std::string path = dir_ / "open.ini";
  write_text(path, "[torm-config]\nhelpers = h\n");
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(torm_config_load_file(f, &conf_), 0);
  EXPECT_EQ(text_of(conf_.helpers_dir), working_dir() + "/h");
  EXPECT_STREQ(conf_.instance_str, "");
  // Closing succeeds only because the load left the stream to its caller.
  EXPECT_EQ(fclose(f), 0);
}

// Accepts exactly 64 upper case hexadecimal digits, which is the text form of 32 bytes; lower case
// letters are refused.
bool is_nonce(const char* s) {
  if (strlen(s) != 64) return false;
  for (const char* p = s; *p; ++p)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'F'))) return false;
  return true;
}

TEST_F(ConfigFileTest, EachSuccessfulLoadDrawsANewNonce) {
  torm_setup_global();
  std::string err;
  // Filling the whole array with 'x' removes the zeros left by init, so the terminator expected at
  // index 64 must have been written by the load.
  memset(conf_.instance_str, 'x', sizeof conf_.instance_str);
  ASSERT_EQ(load("[torm-config]\nacls = /a\n", &err), 0);
  EXPECT_TRUE(is_nonce(conf_.instance_str)) << conf_.instance_str;
  EXPECT_EQ(conf_.instance_str[64], '\0');
  std::string first = conf_.instance_str;
  // The record is used again without a release in between. A text that is already set is no error,
  // so this load succeeds and replaces only the nonce.
  ASSERT_EQ(load("[torm-config]\nacls = /b\n", &err), 0);
  EXPECT_TRUE(is_nonce(conf_.instance_str)) << conf_.instance_str;
  EXPECT_NE(first, conf_.instance_str);
  EXPECT_EQ(text_of(conf_.acls_dir), "/a");  // the second load keeps the first value
}

// A working directory longer than 4096 bytes cannot be read: the load
// fails with -ERANGE and both lines, and releases the record.
TEST_F(ConfigFileTest, WorkingDirectoryTooLongForPaths) {
  // The load runs from inside the deep directory, so this path has to be absolute to be found from
  // there.
  std::string path = dir_ / "deep.ini";
  write_text(path, "[torm-config]\nacls = /a\n");
  std::string base = dir_.path();
  // The working directory belongs to the whole process, so the change is made in a child and the
  // other tests keep theirs. The child's return values 2, 3 and 4 tell which step of the
  // preparation or clean-up failed.
  torm_test::ChildResult child = torm_test::run_in_child([&](int report_fd) {
    if (chdir(base.c_str()) != 0) return 2;
    const std::string step(200, 'd');
    int depth = 0;
    // Each level adds a slash and 200 letters, so 25 levels give 25 * 201 = 5025 bytes, more than
    // 4096. The descent goes one relative step at a time, because a single path of that length
    // would be refused by the system.
    for (; depth < 25; ++depth)
      if (mkdir(step.c_str(), 0700) != 0 || chdir(step.c_str()) != 0) return 3;
    torm_config conf;
    torm_config_init(&conf);
    as_after_command_line(conf);
    int rc = 0;
    std::string err = capture_fd(2, [&] { rc = torm_config_load(path.c_str(), &conf); });
    // The three pointers are read before the climb back, one set by the file and two by the
    // simulated command line.
    bool released = !conf.acls_dir && !conf.config_path && !conf.mountpoint;
    // The climb counts `depth` back down to 0 and removes each directory just after leaving it,
    // when it is empty.
    for (; depth > 0; --depth)
      if (chdir("..") != 0 || rmdir(step.c_str()) != 0) return 4;
    // Expectations that fail in the child would not reach the parent's test result, so the outcome
    // travels as text: the result and "released" or "kept" on the first line, the captured
    // standard error after it.
    torm_test::report(report_fd, std::to_string(rc) + (released ? " released\n" : " kept\n") + err);
    return 0;
  });
  ASSERT_TRUE(child.exited_with(0)) << child.status;
  EXPECT_EQ(child.output.substr(0, child.output.find('\n')), std::to_string(-ERANGE) + " released");
  size_t first = child.output.find("ERROR: Current working directory exceeds 4096 bytes\n");
  size_t second = child.output.find("ERROR: torm_config_fullpaths: " + std::string(strerror(ERANGE)) + "\n");
  EXPECT_NE(first, std::string::npos) << child.output;
  EXPECT_NE(second, std::string::npos) << child.output;
  // The message about the directory's length must come before the general line that carries the
  // error text.
  EXPECT_LT(first, second);
}

// ---- the torm-OS section (needs the parameter tree) ----

TEST_F(ConfigFileTest, TormOsEntriesGoIntoTheTree) {
  std::string err;
  // Entries are accepted with or without spaces around the equals sign, and the torm-OS section
  // may come before torm-config.
  ASSERT_EQ(load("[torm-OS]\nkernel = linux\nquirk=1\n[torm-config]\nacls=/a\n", &err), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(os_entries(conf_), (std::map<std::string, std::string>{{"kernel", "linux"}, {"quirk", "1"}}));
  // TearDown releases the record once more, which finds only null pointers.
  EXPECT_EQ(torm_config_free(&conf_), 0);
  EXPECT_EQ(conf_.os_config, nullptr);
}

TEST_F(ConfigFileTest, TormOsRepeatedNameEndsTheReading) {
  as_after_command_line(conf_);
  std::string err;
  EXPECT_EQ(load("[torm-config]\nacls = /a\n[torm-OS]\nk = 1\nk = 2\nwait = x\n", &err), 5);
  EXPECT_EQ(err.find("Invalid"), std::string::npos) << err;
  EXPECT_NE(err.find("ini_parse_file(config) rc = 5\n"), std::string::npos) << err;
  expect_texts_released(conf_);
}

// Loading twice: the second reading fails at the first torm-OS name
// already present, and keeps the earlier nonce.
TEST_F(ConfigFileTest, TormOsSecondLoadFailsAtRepeatedName) {
  std::string err;
  ASSERT_EQ(load("[torm-OS]\nk = 1\n", &err), 0);
  std::string nonce = conf_.instance_str;
  EXPECT_EQ(load("[torm-OS]\nk = 1\n", &err), 2);
  // The failed second load releases the tree built by the first one as well, not just what it read
  // itself.
  EXPECT_EQ(conf_.os_config, nullptr);
  EXPECT_EQ(nonce, conf_.instance_str);
}

}  // namespace

// ===== Command line =====

namespace {

using torm_test::capture_fd;
using torm_test::TempDir;
using torm_test::TormTest;

// These two do nothing and are the defaults in ArgsCase. Cases that set a later member name them
// outright, because the members are initialised by position.
void keep_record(torm_config&) {}
void no_check(const torm_config&) {}

// One command line. In `args` and `vector`, "MNT" stands for an existing
// directory and "LINK" for a symbolic link to it.
struct ArgsCase {
  const char* title;
  std::vector<std::string> args;
  // Whether a FUSE vector is passed. When it is not, the function gets null and must leave the
  // count alone too.
  bool fuse;
  int result;
  std::vector<std::string> vector;  // the whole FUSE vector, or its start after a failed parse
  std::string err;                  // how standard error ends ("" = nothing written)
  std::function<void(const torm_config&)> check = no_check;
  std::function<void(torm_config&)> before = keep_record;
  // When true, standard error must be longer than `err`; when false, it must be exactly `err`.
  bool parser_diagnostic = false;   // the parser's own line comes before `err`
  std::string out = "";             // standard output
};
// Test names show the case, not its bytes.
inline void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.title; }

// Resolving this path fails with ENOENT, which is the 2 in the expected "rc = -2".
const char kNoSuchMount[] = "/nonexistent/torm-mnt";

// The vector shows how arguments are rewritten for FUSE: "-dsf" becomes "-d", "-s", "-f", "-oro"
// becomes "-o", "ro", and "--" is dropped. Options that only concern the record, such as -C, do
// not appear in it, while -f goes to both. Non-options move behind the options.
const ArgsCase kArgsCases[] = {
    {"fuse_foreground_and_option", {"tormd", "-f", "-o", "allow_other", "MNT"}, true, 0,
     {"tormd", "-f", "-o", "allow_other", "MNT"}, "", [](const torm_config& c) { EXPECT_TRUE(c.foreground); }},
    {"non_options_moved_behind", {"tormd", "MNT", "-d"}, true, 0, {"tormd", "-d", "MNT"}, ""},
    {"grouped_short_options", {"tormd", "-dsf", "MNT"}, true, 0, {"tormd", "-d", "-s", "-f", "MNT"}, "",
     [](const torm_config& c) { EXPECT_TRUE(c.foreground); }},
    {"option_argument_attached", {"tormd", "-oro", "MNT"}, true, 0, {"tormd", "-o", "ro", "MNT"}, ""},
    {"double_dash_ends_options", {"tormd", "-f", "--", "MNT"}, true, 0, {"tormd", "-f", "MNT"}, ""},
    {"coldplug_C", {"tormd", "-C", "MNT"}, true, 0, {"tormd", "MNT"}, "",
     [](const torm_config& c) { EXPECT_TRUE(c.coldplug_only); }},
    {"coldplug_1", {"tormd", "-1", "MNT"}, false, 0, {}, "",
     [](const torm_config& c) { EXPECT_TRUE(c.coldplug_only); }},
    {"coldplug_once", {"tormd", "--once", "MNT"}, false, 0, {}, "",
     [](const torm_config& c) { EXPECT_TRUE(c.coldplug_only); }},
    {"long_flags",
     {"tormd", "--hotplug-only", "--foreground", "--netlink", "--restart", "--kill", "--sync", "MNT"}, true, 0,
     {"tormd", "-f", "MNT"}, "",
     [](const torm_config& c) {
       // Of these six flags only --foreground also reaches the FUSE vector, where the long form
       // appears as "-f".
       EXPECT_TRUE(c.hotplug_only && c.foreground && c.netlink && c.restart && c.kill && c.sync);
       EXPECT_FALSE(c.coldplug_only);
     }},
    {"short_flags", {"tormd", "-H", "-N", "-R", "-k", "-S", "MNT"}, false, 0, {}, "",
     [](const torm_config& c) {
       EXPECT_TRUE(c.hotplug_only && c.netlink && c.restart && c.kill && c.sync);
       EXPECT_FALSE(c.foreground);
     }},
    {"texts_stored_unchanged", {"tormd", "-c", "conf.ini", "--logfile=syslog", "-p", "run/pid", "MNT"}, false, 0,
     {}, "",
     [](const torm_config& c) {
       // Parsing stores the texts as given; relative paths are completed later, by the load of the
       // configuration file.
       EXPECT_STREQ(c.config_path, "conf.ini");
       EXPECT_STREQ(c.logfile_path, "syslog");
       EXPECT_STREQ(c.pidfile_path, "run/pid");
     }},
    {"config_file_twice_keeps_second", {"tormd", "-c", "/first", "--config-file", "/second", "MNT"}, false, 0,
     {}, "", [](const torm_config& c) { EXPECT_STREQ(c.config_path, "/second"); },
     [](torm_config& c) { c.logfile_path = strdup("/earlier.log"); }},
    {"verbose_level", {"tormd", "-v", "3", "MNT"}, false, 0, {}, "",
     [](const torm_config& c) { EXPECT_EQ(c.debug_level, 3); }},
    {"verbose_long_prefix", {"tormd", "--verb=2", "MNT"}, false, 0, {}, "",
     [](const torm_config& c) { EXPECT_EQ(c.debug_level, 2); }},
    {"verbose_empty_is_zero", {"tormd", "-v", "", "MNT"}, false, 0, {}, "",
     [](const torm_config& c) { EXPECT_EQ(c.debug_level, 0); }, [](torm_config& c) { c.debug_level = 5; }},
    {"wait_negative", {"tormd", "-w", "-2", "MNT"}, false, 0, {}, "",
     [](const torm_config& c) { EXPECT_EQ(c.wait, -2); }},
    {"wait_long", {"tormd", "--wait", "7", "MNT"}, false, 0, {}, "",
     [](const torm_config& c) { EXPECT_EQ(c.wait, 7); }},
    {"reset_before_parsing", {"tormd", "-N", "MNT"}, false, 0, {}, "",
     [](const torm_config& c) {
       // Parsing starts by clearing kill, sync, netlink, restart and wait, so netlink is true here
       // only because of -N. The other three flags are not cleared and keep the value they had
       // before.
       EXPECT_TRUE(c.netlink);
       EXPECT_FALSE(c.kill || c.sync || c.restart);
       EXPECT_EQ(c.wait, 0);
       EXPECT_TRUE(c.foreground && c.coldplug_only && c.hotplug_only);
     },
     [](torm_config& c) {
       c.kill = c.sync = c.netlink = c.restart = true;
       c.foreground = c.coldplug_only = c.hotplug_only = true;
       c.wait = 4;
     }},
    {"fuse_options_skipped_without_vector", {"tormd", "-d", "-s", "-o", "x", "-f", "MNT"}, false, 0, {}, "",
     [](const torm_config& c) { EXPECT_TRUE(c.foreground); }},
    {"mountpoint_through_link", {"tormd", "LINK"}, true, 0, {"tormd", "LINK"}, ""},
    {"option_argument_as_last_entry", {"tormd", "-o", "MNT"}, true, 0, {"tormd", "-o", "MNT"}, ""},
    {"verbose_not_a_number", {"tormd", "-v", "3x", "MNT"}, false, -1, {}, "Invalid value '3x' for option -v\n",
     [](const torm_config& c) { EXPECT_EQ(c.debug_level, 1); }, [](torm_config& c) { c.debug_level = 1; }},
    {"wait_not_a_number_stops_parse", {"tormd", "-d", "-w", "1.5", "-f", "MNT"}, true, -1, {"tormd", "-d"},
     "Invalid value '1.5' for option -w\n",
     [](const torm_config& c) {
       // Parsing ends at the bad number, so the -f behind it is not seen, and the vector holds
       // only what came before: "tormd" and "-d".
       EXPECT_FALSE(c.foreground);
       EXPECT_EQ(c.wait, 0);
     }},
    {"log_file_is_not_an_option", {"tormd", "--log-file", "x", "MNT"}, true, -1, {"tormd"},
     "Unrecognized option -?\n", no_check, keep_record, true},
    {"e_is_not_an_option", {"tormd", "-e", "MNT"}, false, -1, {}, "Unrecognized option -?\n", no_check,
     keep_record, true},
    {"coldplug_has_no_long_name", {"tormd", "--coldplug-only", "MNT"}, false, -1, {}, "Unrecognized option -?\n",
     [](const torm_config& c) { EXPECT_FALSE(c.coldplug_only); }, keep_record, true},
    {"missing_option_argument", {"tormd", "-c"}, false, -1, {}, "Unrecognized option -?\n", no_check,
     keep_record, true},
    {"fuse_mountpoint_missing", {"tormd", "-d", kNoSuchMount}, true, -EINVAL, {"tormd", "-d", kNoSuchMount}, "",
     no_check, [](torm_config& c) { c.mountpoint = strdup("/earlier"); }, false,
     std::string("No mountpoint, rc = -2\nargv[0]: 'tormd'\nargv[1]: '-d'\nargv[2]: '") + kNoSuchMount + "'\n"},
    {"mountpoint_missing", {"tormd", kNoSuchMount}, false, -ENOENT, {},
     std::string("Failed to evaluate '") + kNoSuchMount + "': No such file or directory\n"},
    {"no_argument_left", {"tormd", "-f"}, false, -EINVAL, {}, "Failed to evaluate '': Invalid argument\n"},
};

// An entry may point into the middle of an argument: for "-oro" the text "ro" starts two
// characters in. The upper bound includes the terminator, so an empty rest still counts as inside.
bool inside(const char* p, const char* s) { return p >= s && p <= s + strlen(s); }

// Prepares a real directory, a link to it and a zeroed record for each command line.
class ConfigArgsTest : public TormTest, public ::testing::WithParamInterface<ArgsCase> {
 protected:
  void SetUp() override {
    TormTest::SetUp();
    mnt_ = dir_ / "mnt";
    ASSERT_EQ(mkdir(mnt_.c_str(), 0700), 0);
    ASSERT_EQ(symlink(mnt_.c_str(), (dir_ / "link").c_str()), 0);
    // The temporary directory may itself lie behind a link, so the expected mountpoint is the
    // resolved path. realpath allocates the result, which is copied and then freed.
    char* canonical = realpath(mnt_.c_str(), nullptr);
    ASSERT_NE(canonical, nullptr);
    canonical_ = canonical;
    free(canonical);
    torm_config_init(&conf_);
  }
  void TearDown() override {
    torm_config_free(&conf_);
    TormTest::TearDown();
  }
  // The table is built before any temporary directory exists, so it holds placeholder words that
  // are replaced here. Only a whole argument is replaced, not a part of one.
  std::string expand(const std::string& arg) const {
    if (arg == "MNT") return mnt_;
    if (arg == "LINK") return dir_ / "link";
    return arg;
  }
  TempDir dir_;
  std::string mnt_, canonical_;
  torm_config conf_;
};

TEST_P(ConfigArgsTest, ParsesCommandLine) {
  const ArgsCase& c = GetParam();
  c.before(conf_);
  std::vector<std::string> storage;
  for (const std::string& a : c.args) storage.push_back(expand(a));
  std::vector<char*> argv;
  // The pointers are taken in a second loop, after `storage` has stopped growing: a growing vector
  // moves its strings, and short ones keep their characters inside the object.
  for (std::string& a : storage) argv.push_back(a.data());
  // An argument vector ends with a null pointer that the count does not include, which is why the
  // call passes storage.size().
  argv.push_back(nullptr);
  char sentinel[] = "untouched";
  // Slots start out pointing at the sentinel, so one that was not written is recognised by its
  // address.
  std::vector<char*> fuse(32, sentinel);
  // No count can be negative, so -7 still standing after the call means that it was not written.
  int fuse_argc = -7;

  // With glibc, 0 makes getopt start afresh and forget its place in the previous vector. Without
  // it, a case would go on from where the last parse in the same process ended.
  optind = 0;
  int rc = 0;
  std::string err, out;
  out = capture_fd(1, [&] {
    err = capture_fd(2, [&] {
      rc = torm_config_load_from_args(&conf_, static_cast<int>(storage.size()), argv.data(), &fuse_argc,
                                      c.fuse ? fuse.data() : nullptr);
    });
  });

  EXPECT_EQ(rc, c.result);
  c.check(conf_);
  if (c.err.empty()) {
    EXPECT_EQ(err, "");
  } else {
    // The subtraction below would wrap around on shorter output, so the test has to stop here.
    ASSERT_GE(err.size(), c.err.size()) << err;
    EXPECT_EQ(err.substr(err.size() - c.err.size()), c.err);
    EXPECT_EQ(err.size() > c.err.size(), c.parser_diagnostic) << err;
  }
  EXPECT_EQ(out, c.out);

  if (c.result == 0) {
    // The record gets the resolved directory for "MNT" and for "LINK" alike, while the FUSE vector
    // keeps the argument as it was given.
    EXPECT_EQ(text_of(conf_.mountpoint), canonical_);
  } else {
    // A mountpoint from before the call does not survive a failure either: the "/earlier" of
    // fuse_mountpoint_missing must be gone.
    EXPECT_EQ(conf_.mountpoint, nullptr);
  }
  if (!c.fuse) {
    EXPECT_EQ(fuse_argc, -7);
    return;
  }
  // The vector's entries point at the fixed words or into argv; nothing
  // after them is written.
  size_t filled = c.result == -1 ? c.vector.size() : static_cast<size_t>(fuse_argc);
  // A parse that ends with -1 does not write the count, so the length of the expected start is
  // used instead. A missing mountpoint is found after parsing, so the count is written there
  // although the call fails.
  if (c.result == -1) {
    EXPECT_EQ(fuse_argc, -7);
  } else {
    EXPECT_EQ(static_cast<size_t>(fuse_argc), c.vector.size());
  }
  // An unwritten -7 would turn into a huge number here, so the test stops before it is used as an
  // index.
  ASSERT_LT(filled, fuse.size());
  // Both limits are needed because a wrong count was only noted above and did not end the test.
  for (size_t i = 0; i < filled && i < c.vector.size(); ++i) {
    EXPECT_EQ(std::string(fuse[i]), expand(c.vector[i])) << "entry " << i;
    bool into_argv = false;
    // getopt reorders the pointers in argv but not the characters, so the strings in `storage` are
    // still the right ones to search.
    for (const std::string& a : storage) into_argv = into_argv || inside(fuse[i], a.data());
    // A grouped "-dsf" contains no separate "-s" that an entry could point at, so these four words
    // may come from elsewhere.
    bool word = !strcmp(fuse[i], "-d") || !strcmp(fuse[i], "-f") || !strcmp(fuse[i], "-o") || !strcmp(fuse[i], "-s");
    EXPECT_TRUE(into_argv || word) << "entry " << i << " is a copy";
  }
  // Compared by address: the slot after the last entry must still be the untouched one.
  EXPECT_EQ(fuse[filled], sentinel);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigArgsTest, ::testing::ValuesIn(kArgsCases),
                         [](const ::testing::TestParamInfo<ArgsCase>& info) { return std::string(info.param.title); });

using ConfigUsageTest = TormTest;

TEST_F(ConfigUsageTest, PrintsUsageTextToStandardError) {
  // The comparison is exact to the byte, including the lines made only of spaces and the space
  // after "finish". Only the program name in the first line comes from the argument.
  const std::string golden =
      "Usage: tormd [options] mountpoint\n"
      "Options include:\n"
      "\n"
      "   -c, --config-file CONFIG_FILE\n"
      "                  Path to the config file to use.\n"
      "                  \n"
      "   -v, --verbose-level VERBOSITY\n"
      "                  Set the level of verbose output.  Valid values are\n"
      "                  positive integers.  Larger integers lead to more\n"
      "                  debugging information.\n"
      "                  \n"
      "   -l, --log-file LOGFILE_PATH\n"
      "                  Path to which to log information.\n"
      "                  Pass 'syslog' to log to syslog, instead of a logfile.\n"
      "                  \n"
      "   -1, --once\n"
      "                  Exit once all existant devices have been processed.\n"
      "                  \n"
      "   -C, --coldplug-only\n"
      "                  Coldplug only.\n"
      "                  \n"
      "   -H, --hotplug-only\n"
      "                  Hotplug only.\n"
      "                  \n"
      "   -f, --foreground\n"
      "                  Run in the foreground; do not daemonize.\n"
      "                  \n"
      "   -N, --netlink\n"
      "                  Use linux netlink instead of the eventfs filesystem to send\n"
      "                  the events processed by torm back to libudev listeners\n"
      "                  \n"
      "   -R, --restart\n"
      "                  Restart the process\n"
      "   -w, --wait\n"
      "                  Wait for some time before starting the process\n"
      "                  \n"
      "   -k, --kill\n"
      "                  Kill previous instances.\n"
      "                  \n"
      "   -e, --sync\n"
      "                  Parent process--wait for the child to finish \n"
      "                  processing the coldplugged devices before exiting.\n"
      "                  \n"
      "   -p, --pidfile PATH\n"
      "                  Write the PID of the daemon to PATH.\n";
  int rc = -1;
  // The inner capture compares standard error, and the outer one shows that nothing went to
  // standard output.
  std::string out = capture_fd(1, [&] { EXPECT_EQ(capture_fd(2, [&] { rc = torm_config_usage("tormd"); }), golden); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "");
}

}  // namespace

// ===== Text conversions =====

namespace {

class HexTest : public torm_test::TormTest {};

TEST_F(HexTest, TwoUpperCaseDigitsAndNothingElse) {
  struct {
    unsigned char num;
    const char* want;
  } cases[] = {{0, "00"}, {0xAF, "AF"}, {0x5C, "5C"}, {255, "FF"}, {0x0A, "0A"}, {0x90, "90"}};
  for (const auto& c : cases) {
    // There is room beyond the two digits so that a write past them would replace a '#'. The
    // function adds no terminator, hence the explicit length of 2 below.
    char hex[4] = {'#', '#', '#', '#'};
    torm_bin_to_hex(c.num, hex);
    EXPECT_EQ(std::string(hex, 2), c.want);
    EXPECT_EQ(hex[2], '#');
  }
  // The counter is an int because an unsigned char wraps from 255 to 0 and would never end the
  // loop.
  for (int n = 0; n < 256; n++) {
    // The zeroed third byte serves as the terminator that the conversion itself does not write.
    char want[3], hex[3] = {};
    snprintf(want, sizeof want, "%02X", n);
    torm_bin_to_hex(static_cast<unsigned char>(n), hex);
    EXPECT_STREQ(hex, want);
  }
}

}  // namespace
