// SPDX-License-Identifier: MIT
// The ACL files (see acl_files.h).
#include "acl_files.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <libtorm/ini.h>
#include <libtorm/match.h>
#include <libtorm/misc.h>
#include <libtorm/util.h>
#include <limits.h>
#include <pwd.h>
#include <regex.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "settings.h"

namespace devd {

namespace {

static_assert(sizeof(uid_t) == 4 && sizeof(gid_t) == 4, "ids are 32 bits");

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string error_text(int error) { return strerror(error); }

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Hidden files and editors' leftovers are no ACL files.
bool is_left_aside(std::string_view name) {
  return name.empty() || name[0] == '.' || name.ends_with("~") || name.ends_with(".bak") || name.ends_with(".swp");
}

// The ancestry lives in sysfs: a device that sysfs does not show (gone
// already, or in another network namespace's view) has no ancestor there.
bool has_ancestor(const std::string& sys_path, const std::string& subsystem) {
  if (sys_path.empty() || access((sys_path + "/uevent").c_str(), F_OK) != 0) return false;
  return sysfs_get_parent_with_subsystem(sys_path.c_str(), subsystem.c_str());
}

// An octal mode, 0 to 07777, or nothing.
std::optional<mode_t> octal_mode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<unsigned>(c - '0');
    if (mode > 07777) return std::nullopt;
  }
  return static_cast<mode_t>(mode);
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal user or group number. The largest 32-bit value is chown's
// "leave it as it is", so it names nobody.
std::optional<uint32_t> id_number(std::string_view digits) {
  uint64_t n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n >= UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

// A name looked up in the user or group database through `get`
// (getpwnam_r, getgrnam_r), its entry read into a buffer that grows up to
// kMaxEntryBuffer bytes. "" with the id, or why there is none.
constexpr size_t kFirstEntryBuffer = 1024;
constexpr size_t kMaxEntryBuffer = 1 << 20;

template <typename Record, typename Id>
std::string look_up(int (*get)(const char*, Record*, char*, size_t, Record**), Id Record::*field,
                    const char* name, const char* what, Id* id) {
  std::vector<char> buffer(kFirstEntryBuffer);
  for (;;) {
    Record record;
    Record* found = nullptr;
    int rc = get(name, &record, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < kMaxEntryBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found) {
      *id = record.*field;
      return "";
    }
    // Systems tell "not found" with several of these (getpwnam_r(3)).
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return std::string("no such ") + what;
    return std::string("cannot look the ") + what + " up: " + error_text(rc);
  }
}

template <typename Record, typename Id>
std::string take_id(const char* key, const char* what, int (*get)(const char*, Record*, char*, size_t, Record**),
                    Id Record::*field, const char* value, std::optional<Id>* out) {
  std::string prefix = std::string(key) + " = " + quoted(value) + ": ";
  if (all_digits(value)) {
    std::optional<uint32_t> n = id_number(value);
    if (!n) return prefix + "not a " + what + " number (0 to 4294967294)";
    *out = static_cast<Id>(*n);
    return "";
  }
  Id id{};
  std::string why = look_up(get, field, value, what, &id);
  if (!why.empty()) return prefix + why;
  *out = id;
  return "";
}

// The items of a list value: separated by commas or white space.
std::vector<std::string> list_items(std::string_view text, bool commas) {
  std::vector<std::string> items;
  size_t i = 0;
  while (i < text.size()) {
    auto divides = [&](char c) { return is_space(c) || (commas && c == ','); };
    while (i < text.size() && divides(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !divides(text[i])) i++;
    if (i > start) items.emplace_back(text.substr(start, i - start));
  }
  return items;
}

template <typename Record, typename Id>
std::string take_ids(const char* key, const char* what, int (*get)(const char*, Record*, char*, size_t, Record**),
                     Id Record::*field, const char* value, std::optional<std::vector<Id>>* out) {
  std::vector<std::string> items = list_items(value, true);
  if (items.empty()) return std::string(key) + " = " + quoted(value) + ": no " + what + " named";
  std::vector<Id> ids;
  for (const std::string& item : items) {
    std::optional<Id> id;
    std::string why = take_id(key, what, get, field, item.c_str(), &id);
    if (!why.empty()) return why;
    ids.push_back(*id);
  }
  *out = std::move(ids);
  return "";
}

// ---- Where a file's sections begin ----
//
// The INI reader hands its handler the name of the section an entry is in,
// not where that section began: two [acl] sections in a row would read as
// one. So the lines are classified first by the reader's rules (ini.h), as
// it will meet them: pieces of at most 4095 bytes, each a line, the text
// ending at a NUL, the byte-order mark dropped from the first, leading
// white space dropped.

constexpr size_t kLinePiece = 4096;    // the reader's 4095 bytes and the NUL
constexpr size_t kSectionName = 49;    // the reader keeps no more of a name

struct Layout {
  struct Header {
    int line;
    std::string name;
  };
  struct Entry {
    int line;
    size_t header;  // how many section lines come before it
  };
  std::vector<Header> headers;
  std::vector<Entry> entries;
};

// The name on a section line, after its '[': up to the first ']' that no
// inline comment hides (the reader rejects the line when there is none).
std::string section_name(std::string_view rest) {
  for (size_t i = 0; i < rest.size(); i++) {
    if (rest[i] == ']') return std::string(rest.substr(0, std::min(i, kSectionName)));
    if (rest[i] == ';' && i > 0 && is_space(rest[i - 1])) break;
  }
  return "";
}

// 0, or a negative errno when the file cannot be read to its end.
int scan_layout(FILE* file, Layout* layout) {
  char piece[kLinePiece];
  for (int line = 1; fgets(piece, sizeof piece, file); line++) {
    if (line == INT_MAX) return -EOVERFLOW;  // past what the reader counts
    std::string_view text = piece;
    if (line == 1 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    if (text.empty() || text[0] == ';' || text[0] == '#') continue;
    if (text[0] == '[')
      layout->headers.push_back({line, section_name(text.substr(1))});
    else
      layout->entries.push_back({line, layout->headers.size()});
  }
  return ferror(file) ? -(errno ? errno : EIO) : 0;
}

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// The file opened for reading, made sure to be (still) a regular file: a
// FIFO put in its place would block the load.
std::string open_regular(const std::string& path, File* file) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return path + ": cannot be read: " + error_text(errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return path + ": cannot be read: not a regular file";
  }
  FILE* stream = fdopen(fd, "r");
  if (!stream) {
    int error = errno;
    close(fd);
    return path + ": cannot be read: " + error_text(error);
  }
  file->reset(stream);
  return "";
}

}  // namespace

// ---- A section ----

struct AclFiles::Section {
  // A compiled pattern, released with its holder; one never given matches
  // everything.
  class Pattern {
   public:
    Pattern() = default;
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    ~Pattern() {
      if (compiled_) regfree(&regex_);
    }

    std::string compile(const char* key, const char* text) {
      if (compiled_) regfree(&regex_);
      compiled_ = false;
      int rc = regcomp(&regex_, text, REG_EXTENDED | REG_NOSUB);
      if (rc == 0) {
        compiled_ = true;
        return "";
      }
      char message[256];
      regerror(rc, &regex_, message, sizeof message);
      return std::string(key) + " = " + quoted(text) + ": the pattern does not compile: " + message;
    }
    bool given() const { return compiled_; }
    bool matches(const std::string& text) const { return regexec(&regex_, text.c_str(), 0, nullptr, 0) == 0; }

   private:
    regex_t regex_{};
    bool compiled_ = false;
  };

  // A list of patterns of which one must match (libtorm's pattern list),
  // released with its holder.
  class Programs {
   public:
    Programs() = default;
    Programs(const Programs&) = delete;
    Programs& operator=(const Programs&) = delete;
    ~Programs() { torm_match_regexes_free(strings_, regexes_, len_); }

    // Compiled here first for the library's own words: the list's append
    // would only log them.
    std::string add(const std::string& text) {
      regex_t check;
      int rc = regcomp(&check, text.c_str(), REG_EXTENDED | REG_NEWLINE | REG_NOSUB);
      if (rc != 0) {
        char message[256];
        regerror(rc, &check, message, sizeof message);
        return "programs = " + quoted(text) + ": the pattern does not compile: " + message;
      }
      regfree(&check);
      if (torm_match_regex_append(&strings_, &regexes_, &len_, text.c_str()) != 0)
        return "programs = " + quoted(text) + ": " + error_text(ENOMEM);
      return "";
    }
    bool given() const { return len_ > 0; }
    // 1 or 0, or a negative value when the matcher fails.
    int matches(const std::string& path) const {
      int rc = torm_match_first_regex(path.c_str(), regexes_, len_);
      if (rc < 0) return rc;
      return static_cast<size_t>(rc) < len_ ? 1 : 0;
    }

   private:
    char** strings_ = nullptr;
    regex_t* regexes_ = nullptr;
    size_t len_ = 0;
  };

  std::string where;  // "FILE:LINE" of its [acl] line, for the log

  // Match keys: each one absent matches every device.
  std::optional<std::string> subsystem;
  bool ancestor = false;
  Pattern path;     // on DEVPATH
  Pattern devname;  // on DEVNAME
  // Process keys: each one absent matches every process.
  std::optional<std::vector<uid_t>> users;
  std::optional<std::vector<gid_t>> groups;
  std::optional<bool> session;
  Programs programs;
  // Set keys: each one absent leaves the value as it was.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::optional<mode_t> mode;
  std::optional<bool> visible;
  mutable std::atomic<bool> failure_logged{false};

  // A key of a section: its name, what kind it is (a section must set
  // something to mean anything; process keys go with no set key but
  // visible), and how it takes its value ("" or what is wrong with it). A
  // new key is a member above, a function and a line of kKeys.
  enum class Kind { match, process, sets_ownership, sets_visibility };
  struct Key {
    std::string_view name;
    Kind kind;
    std::string (*take)(Section& s, const char* value);
  };
  static const Key kKeys[];
  static const Key* key(std::string_view name);

  static std::string take_subsystem(Section& s, const char* value) {
    if (!*value) return "subsystem = '': no subsystem named";
    s.subsystem = value;
    return "";
  }
  static std::string take_ancestor(Section& s, const char* value) {
    std::optional<bool> b = parse_bool(value);
    if (!b) return "ancestor = " + quoted(value) + ": not a boolean (true, false, yes, no, 1 or 0)";
    s.ancestor = *b;
    return "";
  }
  static std::string take_path(Section& s, const char* value) { return s.path.compile("path", value); }
  static std::string take_devname(Section& s, const char* value) { return s.devname.compile("devname", value); }
  static std::string take_owner(Section& s, const char* value) {
    return take_id("owner", "user", getpwnam_r, &passwd::pw_uid, value, &s.uid);
  }
  static std::string take_group(Section& s, const char* value) {
    return take_id("group", "group", getgrnam_r, &group::gr_gid, value, &s.gid);
  }
  static std::string take_mode(Section& s, const char* value) {
    std::optional<mode_t> m = octal_mode(value);
    if (!m) return "mode = " + quoted(value) + ": not an octal mode (0 to 07777)";
    s.mode = *m;
    return "";
  }
  static std::string take_boolean(const char* key, const char* value, std::optional<bool>* out) {
    *out = parse_bool(value);
    if (!*out) return std::string(key) + " = " + quoted(value) + ": not a boolean (true, false, yes, no, 1 or 0)";
    return "";
  }
  static std::string take_users(Section& s, const char* value) {
    return take_ids("users", "user", getpwnam_r, &passwd::pw_uid, value, &s.users);
  }
  static std::string take_groups(Section& s, const char* value) {
    return take_ids("groups", "group", getgrnam_r, &group::gr_gid, value, &s.groups);
  }
  static std::string take_session(Section& s, const char* value) { return take_boolean("session", value, &s.session); }
  static std::string take_programs(Section& s, const char* value) {
    std::vector<std::string> patterns = list_items(value, false);
    if (patterns.empty()) return "programs = '': no pattern given";
    for (const std::string& pattern : patterns)
      if (std::string why = s.programs.add(pattern); !why.empty()) return why;
    return "";
  }
  static std::string take_visible(Section& s, const char* value) { return take_boolean("visible", value, &s.visible); }

  // The cheap tests first: the ancestor's walks sysfs.
  bool matches(const DeviceFacts& device) const {
    if (subsystem && !ancestor && *subsystem != device.subsystem) return false;
    if (path.given() && !path.matches(device.devpath)) return false;
    if (devname.given() && (device.devname.empty() || !devname.matches(device.devname))) return false;
    if (subsystem && ancestor) return has_ancestor(device.sys_path, *subsystem);
    return true;
  }

  bool lists_group(gid_t g) const { return std::find(groups->begin(), groups->end(), g) != groups->end(); }
  bool has_group(ProcessIdentity& p) const {
    if (std::optional<gid_t> primary = p.gid(); primary && lists_group(*primary)) return true;
    const std::vector<gid_t>* held = p.groups();
    return held && std::any_of(held->begin(), held->end(), [&](gid_t g) { return lists_group(g); });
  }

  // 1 when every process key matches `p`, 0 when one does not, a negative
  // value when a pattern cannot be evaluated. The facts that cost the most
  // to read come last.
  int matches(ProcessIdentity& p) const {
    if (users) {
      std::optional<uid_t> uid_now = p.uid();
      if (!uid_now || std::find(users->begin(), users->end(), *uid_now) == users->end()) return 0;
    }
    if (groups && !has_group(p)) return 0;
    if (session) {
      std::optional<bool> has = p.has_session();
      if (!has || *has != *session) return 0;
    }
    if (!programs.given()) return 1;
    const std::string* exe = p.executable();
    return exe ? programs.matches(*exe) : 0;
  }

  void apply(Ownership* o) const {
    if (uid) o->uid = *uid;
    if (gid) o->gid = *gid;
    if (mode) o->mode = *mode;
  }
};

const AclFiles::Section::Key AclFiles::Section::kKeys[] = {
    {"subsystem", Kind::match, take_subsystem},
    {"ancestor", Kind::match, take_ancestor},
    {"path", Kind::match, take_path},
    {"devname", Kind::match, take_devname},
    {"users", Kind::process, take_users},
    {"groups", Kind::process, take_groups},
    {"session", Kind::process, take_session},
    {"programs", Kind::process, take_programs},
    {"owner", Kind::sets_ownership, take_owner},
    {"group", Kind::sets_ownership, take_group},
    {"mode", Kind::sets_ownership, take_mode},
    {"visible", Kind::sets_visibility, take_visible},
};

const AclFiles::Section::Key* AclFiles::Section::key(std::string_view name) {
  for (const Key& k : kKeys)
    if (k.name == name) return &k;
  return nullptr;
}

// ---- Reading the files ----

struct AclFiles::Loader {
  using Sections = std::vector<std::unique_ptr<Section>>;
  static constexpr size_t kMaxKeys = 32;  // one bit each in `given`
  static_assert(std::size(Section::kKeys) <= kMaxKeys);

  // One file into sections appended to `out`.
  struct FileReading {
    FileReading(const std::string& file_path, Sections* sections) : path(file_path), out(sections) {}

    const std::string& path;
    Sections* out;
    Layout layout;
    size_t calls = 0;        // handler calls so far: the entry of layout.entries at hand
    size_t opened = 0;       // section lines met so far
    Section* open = nullptr; // the [acl] section being read
    int open_line = 0;
    uint32_t given = 0;      // its keys so far, one bit per key of kKeys
    bool sets = false;       // whether one of them sets something
    bool by_process = false; // whether one of them is a process key
    bool owns = false;       // whether one of them sets owner, group or mode
    bool changed = false;    // the reader and the layout disagree
    int error_line = 0;      // of `error`; 0 for the reader's line
    std::string error;

    bool fail(int line, std::string what) {
      error_line = line;
      error = std::move(what);
      return false;
    }

    // The section that ends here must have set something.
    bool close() {
      if (open && !sets) return fail(open_line, "[acl] sets nothing (no owner, group, mode or visible)");
      open = nullptr;
      return true;
    }

    // Goes on to the `count`th section line, closing and opening the
    // sections on the way: empty ones too, which the reader never reports.
    bool reach(size_t count) {
      while (opened < count) {
        if (!close()) return false;
        const Layout::Header& h = layout.headers[opened++];
        if (h.name != "acl") return fail(h.line, "[" + h.name + "]: not an [acl] section");
        out->push_back(std::make_unique<Section>());
        open = out->back().get();
        open_line = h.line;
        open->where = path + ":" + std::to_string(h.line);
        given = 0;
        sets = false;
        by_process = false;
        owns = false;
      }
      return true;
    }

    bool disagree() {
      changed = true;
      return false;
    }

    // The reader's next entry is the layout's next one, in the section the
    // reader names.
    bool take(const char* section, const char* name, const char* value) {
      if (calls >= layout.entries.size()) return disagree();
      const Layout::Entry& entry = layout.entries[calls++];
      if (!reach(entry.header)) return false;
      std::string_view expected = entry.header ? std::string_view(layout.headers[entry.header - 1].name) : "";
      if (section != expected) return disagree();
      if (!open) return fail(0, "entry " + quoted(name) + " outside an [acl] section");
      return take_key(name, value);
    }

    bool take_key(std::string_view name, const char* value) {
      const Section::Key* key = Section::key(name);
      if (!key) return fail(0, "unknown key " + quoted(name));
      uint32_t bit = uint32_t{1} << (key - Section::kKeys);
      if (given & bit) return fail(0, quoted(name) + " given twice in the section");
      given |= bit;
      by_process = by_process || key->kind == Section::Kind::process;
      owns = owns || key->kind == Section::Kind::sets_ownership;
      if (by_process && owns)
        return fail(0, quoted(name) + ": a section with process keys sets only visible "
                                      "(owners and modes are the same for every process)");
      std::string what = key->take(*open, value);
      if (!what.empty()) return fail(0, what);
      sets = sets || key->kind == Section::Kind::sets_ownership || key->kind == Section::Kind::sets_visibility;
      return true;
    }

    static int handler(void* user, const char* section, const char* name, const char* value) {
      return static_cast<FileReading*>(user)->take(section, name, value);
    }

    std::string at(int line, const std::string& what) const { return at_line(path, line, what); }
    // Only a file rewritten while it is loaded, or a layout that has lost
    // track of the reader's rules, makes the two disagree.
    std::string changed_file() const { return path + ": changed while it was read"; }

    // The reader stopped at `line`. Its own error, or a malformed line,
    // which the sections closed before it may precede with theirs.
    std::string stopped_at(int line) {
      if (changed) return changed_file();
      if (!error.empty()) {
        if (error_line) return at(error_line, error);
        if (layout.entries[calls - 1].line != line) return changed_file();
        return at(line, error);
      }
      size_t before = 0;
      while (before < layout.headers.size() && layout.headers[before].line < line) before++;
      if (!reach(before)) return at(error_line, error);
      return at(line, "malformed line");
    }

    // The layout and the reader read the same open file, so that a file
    // replaced in between cannot give each a different one.
    std::string read(FILE* file) {
      if (int rc = scan_layout(file, &layout); rc < 0) return path + ": cannot be read: " + error_text(-rc);
      rewind(file);
      int rc = ini_parse_file(file, handler, this);
      if (rc < 0) return path + ": cannot be read: " + error_text(-rc);
      if (rc > 0) return stopped_at(rc);
      if (calls != layout.entries.size()) return changed_file();
      if (!reach(layout.headers.size()) || !close()) return at(error_line, error);
      return "";
    }
  };

  Sections sections;
  std::string failure;  // set when a file was rejected; no later file is read

  void read_file(const std::string& path) {
    File file(nullptr, fclose);
    failure = open_regular(path, &file);
    if (!failure.empty()) return;
    Sections read;
    FileReading reading(path, &read);
    failure = reading.read(file.get());
    if (!failure.empty()) return;
    for (auto& s : read) sections.push_back(std::move(s));
  }

  // The loader never fails the walk itself, which would log a line of its
  // own: a rejected file is kept in `failure` and the rest are passed over.
  static int load_entry(const char* path, void* cls) {
    auto* loader = static_cast<Loader*>(cls);
    if (!loader->failure.empty()) return 0;
    const char* slash = strrchr(path, '/');
    if (is_left_aside(slash ? slash + 1 : path)) return 0;
    struct stat st;
    if (stat(path, &st) != 0) {
      int error = errno;
      struct stat link;
      bool is_link = lstat(path, &link) == 0 && S_ISLNK(link.st_mode);
      if (is_link && error == ENOENT)
        loader->failure = std::string(path) + ": a dangling link";
      else if (is_link || error != ENOENT)  // a file gone since the listing is no file
        loader->failure = std::string(path) + ": cannot be read: " + error_text(error);
      return 0;
    }
    if (S_ISREG(st.st_mode)) loader->read_file(path);
    return 0;
  }
};

AclFiles::AclFiles() = default;
AclFiles::~AclFiles() = default;

std::string AclFiles::load(const std::string& dir) {
  // Told here rather than by the walk, which would log a line of its own.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return dir + ": cannot be read: " + error_text(errno);
  if (!S_ISDIR(st.st_mode)) return dir + ": cannot be read: " + error_text(ENOTDIR);
  Loader loader;
  int rc = torm_load_all(dir.c_str(), Loader::load_entry, &loader);
  if (!loader.failure.empty()) return loader.failure;
  if (rc != 0) return dir + ": cannot be read: " + error_text(-rc);
  sections_ = std::move(loader.sections);
  judges_visibility_ = std::any_of(sections_.begin(), sections_.end(), [](const auto& s) { return s->visible.has_value(); });
  return "";
}

void AclFiles::apply(const DeviceFacts& device, Ownership* ownership) const {
  for (const auto& s : sections_)
    if (s->matches(device)) s->apply(ownership);
}

bool AclFiles::judges_visibility() const { return judges_visibility_; }

std::vector<uint32_t> AclFiles::visibility_sections(const DeviceFacts& device) const {
  std::vector<uint32_t> found;
  for (size_t i = 0; i < sections_.size(); i++)
    if (sections_[i]->visible && sections_[i]->matches(device)) found.push_back(static_cast<uint32_t>(i));
  return found;
}

// The last section that applies decides, so the judgement goes from the end
// and stops there: the earlier ones would be overridden, and need not read
// anything of the process.
Sight AclFiles::judge(std::span<const uint32_t> sections, ProcessIdentity& process) const {
  std::vector<int8_t>& answers = process.answers_;
  if (answers.size() != sections_.size()) answers.assign(sections_.size(), 2);
  for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
    const Section& s = *sections_[*it];
    int8_t& rc = answers[*it];
    if (rc == 2) rc = static_cast<int8_t>(std::max(s.matches(process), -1));
    if (rc < 0) {
      if (!s.failure_logged.exchange(true))
        torm_log_error("%s: programs cannot be evaluated: its devices are hidden where it is asked\n",
                       s.where.c_str());
      return Sight::failed;
    }
    if (rc > 0) return *s.visible ? Sight::shown : Sight::hidden;
  }
  return Sight::shown;
}

Sight AclFiles::judge(const DeviceFacts& device, ProcessIdentity& process) const {
  return judge(visibility_sections(device), process);
}

size_t AclFiles::sections() const { return sections_.size(); }

}  // namespace devd
