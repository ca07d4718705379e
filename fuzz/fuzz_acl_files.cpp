// SPDX-License-Identifier: MIT
// torm-devd's ACL files over the raw input, written as the one file of an
// ACL directory and loaded, then applied to a few fixed devices over a
// small sysfs tree. A load either succeeds or names the file ("PATH: what",
// or "PATH:LINE: what" with a line the input can have), and never finds
// the reader and its own reading of the lines at odds; a failed load keeps
// the sections loaded before it. Applying depends on the device alone: the
// same on a second load of the same bytes, unchanged when applied again,
// and what a section sets does not depend on the base it overrides. The
// visibility judgement of each device for a few processes (one whose facts
// cannot be read among them) is the same on the second load and when the
// same request asks again, and every device is shown without a visible key.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "acl_files.h"
#include "fuzz_support.h"

namespace {

std::string g_root;  // the temporary directory, removed at exit

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "w");
  FUZZ_REQUIRE(f != nullptr);
  FUZZ_REQUIRE(size == 0 || fwrite(data, 1, size, f) == size);
  FUZZ_REQUIRE(fclose(f) == 0);
}

void write_text(const std::string& path, std::string_view text) {
  write_file(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void remove_root() {
  nftw(g_root.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

void make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); i++)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

// A PCI device with a disk below it, in a sysfs tree of its own.
void make_tree() {
  char templ[] = "/tmp/fuzz-acl-files-XXXXXX";
  FUZZ_REQUIRE(mkdtemp(templ) != nullptr);
  g_root = templ;
  atexit(remove_root);
  std::string pci = g_root + "/sys/devices/pci0000:00/0000:00:01.0";
  make_dirs(pci + "/host0/block/sda");
  make_dirs(g_root + "/sys/bus/pci");
  make_dirs(g_root + "/sys/class/block");
  make_dirs(g_root + "/acls");
  make_dirs(g_root + "/good");
  write_text(pci + "/uevent", "PCI_ID=8086:1234\n");
  FUZZ_REQUIRE(symlink("../../../bus/pci", (pci + "/subsystem").c_str()) == 0);
  write_text(pci + "/host0/block/sda/uevent", "DEVNAME=sda\n");
  FUZZ_REQUIRE(symlink("../../../../../../class/block", (pci + "/host0/block/sda/subsystem").c_str()) == 0);
  write_text(g_root + "/good/10-acl", "[acl]\nmode = 0640\n");
}

std::vector<devd::DeviceFacts> devices() {
  std::string pci = "/devices/pci0000:00/0000:00:01.0";
  return {
      {pci + "/host0/block/sda", "block", "sda", g_root + "/sys" + pci + "/host0/block/sda"},
      {pci + "/host0/block/sdb", "block", "sdb", g_root + "/sys" + pci + "/host0/block/sdb"},  // gone
      {pci, "pci", "", g_root + "/sys" + pci},
      {"/devices/virtual/tty/tty0", "tty", "tty0", g_root + "/sys/devices/virtual/tty/tty0"},
  };
}

struct Result {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Result&) const = default;
};

// A process as the input's keys may name it: root, user 1 with group 2 and
// a supplementary one, and one gone.
struct Process : devd::ProcessIdentity {
  explicit Process(int which) : which_(which) {}
  std::optional<uid_t> uid() override {
    if (which_ == 2) return std::nullopt;
    return which_ == 0 ? 0 : 1;
  }
  std::optional<gid_t> gid() override {
    if (which_ == 2) return std::nullopt;
    return which_ == 0 ? 0 : 2;
  }
  const std::vector<gid_t>* groups() override { return which_ == 2 ? nullptr : which_ == 0 ? &root_ : &user_; }
  std::optional<bool> has_session() override {
    if (which_ == 2) return std::nullopt;
    return which_ == 1;
  }
  const std::string* executable() override { return which_ == 2 ? nullptr : &exe_; }

 private:
  int which_;
  std::vector<gid_t> root_ = {0}, user_ = {2, 100};
  std::string exe_ = "/usr/bin/pipewire";
};

void check_judged(const devd::AclFiles& acls, const devd::AclFiles& again, const devd::DeviceFacts& device) {
  std::vector<uint32_t> sections = acls.visibility_sections(device);
  for (size_t i = 0; i < sections.size(); i++) {
    FUZZ_REQUIRE(sections[i] < acls.sections());
    FUZZ_REQUIRE(i == 0 || sections[i - 1] < sections[i]);
  }
  FUZZ_REQUIRE(acls.judges_visibility() || sections.empty());
  for (int which = 0; which < 3; which++) {
    Process p(which), q(which);
    devd::Sight sight = acls.judge(device, p);
    FUZZ_REQUIRE(acls.judge(device, p) == sight);
    FUZZ_REQUIRE(again.judge(device, q) == sight);
    FUZZ_REQUIRE(!sections.empty() || sight == devd::Sight::shown);
  }
}

Result applied(const devd::AclFiles& acls, const devd::DeviceFacts& device, Result base) {
  devd::Ownership o;
  o.uid = base.uid;
  o.gid = base.gid;
  o.mode = base.mode;
  acls.apply(device, &o);
  return {o.uid, o.gid, o.mode};
}

constexpr Result kBase{11, 12, 0601};
constexpr Result kOtherBase{21, 22, 0755};

// "PATH: what" or "PATH:LINE: what", LINE a line of an input of `size`
// bytes (each line holds at least one).
void check_error(const std::string& error, const std::string& path, size_t size) {
  FUZZ_REQUIRE(error.rfind(path + ":", 0) == 0);
  // What the loader says when the reader and its reading disagree.
  FUZZ_REQUIRE(error != path + ": changed while it was read");
  std::string_view rest = std::string_view(error).substr(path.size() + 1);
  if (rest.starts_with(" ")) {
    FUZZ_REQUIRE(rest.size() > 1);
    return;
  }
  size_t digits = rest.find_first_not_of("0123456789");
  FUZZ_REQUIRE(digits > 0 && digits != std::string_view::npos && digits <= 10);
  FUZZ_REQUIRE(rest.substr(digits, 2) == ": " && rest.size() > digits + 2);
  unsigned long line = std::stoul(std::string(rest.substr(0, digits)));
  FUZZ_REQUIRE(line >= 1 && line <= size);
}

void check_applied(const devd::AclFiles& acls, const devd::AclFiles& again, const devd::DeviceFacts& device) {
  Result r = applied(acls, device, kBase);
  FUZZ_REQUIRE(r.mode <= 07777);
  FUZZ_REQUIRE(applied(again, device, kBase) == r);
  FUZZ_REQUIRE(applied(acls, device, r) == r);
  Result other = applied(acls, device, kOtherBase);
  FUZZ_REQUIRE(r.uid == kBase.uid || other.uid == kOtherBase.uid || r.uid == other.uid);
  FUZZ_REQUIRE(r.gid == kBase.gid || other.gid == kOtherBase.gid || r.gid == other.gid);
  FUZZ_REQUIRE(r.mode == kBase.mode || other.mode == kOtherBase.mode || r.mode == other.mode);
}

// glibc's regex compiler writes repetitions out (x+ as xx*, x{n,m} as m
// copies), so that stacked ones cost memory and time exponential in their
// count: that is the compiler's cost, not the loader's, and inputs that
// could stack them are left out.
bool repeats_little(const uint8_t* data, size_t size) {
  size_t plus = 0;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '{') return false;
    plus += data[i] == '+';
  }
  return plus <= 8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!repeats_little(data, size)) return 0;
  if (g_root.empty()) make_tree();
  const std::string path = g_root + "/acls/acl";
  write_file(path, data, size);

  devd::AclFiles acls;
  FUZZ_REQUIRE(acls.load(g_root + "/good") == "");
  FUZZ_REQUIRE(acls.sections() == 1);
  std::string error = acls.load(g_root + "/acls");
  if (!error.empty()) {
    check_error(error, path, size);
    FUZZ_REQUIRE(acls.sections() == 1);
    FUZZ_REQUIRE(applied(acls, devices()[0], kBase) == (Result{kBase.uid, kBase.gid, 0640}));
    return 0;
  }
  // Every section begins at a line that starts with '['.
  size_t brackets = 0;
  for (size_t i = 0; i < size; i++) brackets += data[i] == '[';
  FUZZ_REQUIRE(acls.sections() <= brackets);

  devd::AclFiles again;
  FUZZ_REQUIRE(again.load(g_root + "/acls") == "");
  FUZZ_REQUIRE(again.sections() == acls.sections());
  FUZZ_REQUIRE(again.judges_visibility() == acls.judges_visibility());
  for (const devd::DeviceFacts& device : devices()) {
    check_applied(acls, again, device);
    check_judged(acls, again, device);
  }
  return 0;
}
