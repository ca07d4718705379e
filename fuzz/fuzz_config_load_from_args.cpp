// SPDX-License-Identifier: MIT
// The command line over arbitrary argument vectors: the input cut at its
// NUL bytes gives the words after the program name, each in a block of its
// own. Every input is parsed twice into fresh records, once with a FUSE
// vector and once without; the parser state is reset before each parse.
// The FUSE vector must hold only the four FUSE words and pointers into the
// caller's words, and the records are freed after every input.
#include <getopt.h>

#include <algorithm>
#include <memory>

#include "fuzz_support.h"
#include "libtorm/config.h"

namespace {

struct Words {
  std::vector<std::unique_ptr<fuzz::CText>> texts;
  std::vector<char*> argv;  // program name, words, terminating null

  explicit Words(std::span<const std::string_view> words) {
    texts.push_back(std::make_unique<fuzz::CText>("tormd"));
    for (auto w : words) texts.push_back(std::make_unique<fuzz::CText>(w));
    for (auto& t : texts) argv.push_back(t->get());
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(argv.size() - 1); }

  bool owns(const char* p) const {
    for (auto& t : texts)
      if (p >= t->get() && p <= t->get() + strlen(t->get())) return true;
    return false;
  }
  size_t chars() const {
    size_t n = 0;
    for (auto& t : texts) n += strlen(t->get());
    return n;
  }
};

bool fuse_word(const char* p) {
  for (const char* w : {FUSE_OPT_D, FUSE_OPT_F, FUSE_OPT_O, FUSE_OPT_S})
    if (strcmp(p, w) == 0) return true;
  return false;
}

void parse_with_fuse_vector(std::span<const std::string_view> input) {
  Words words(input);
  // Room for every entry the parse can append: the program name, one per
  // -f, -d and -s and two per -o, however grouped, and one per word left.
  // Each of them is an option letter, an attached or separate -o argument,
  // or a whole word, so letters plus words plus one bounds them.
  size_t room = std::max<size_t>(2 * words.argc() + 2, words.chars() + words.argc() + 1);
  std::vector<char*> fuse(room, nullptr);
  int fuse_argc = -1;

  torm_config conf;
  torm_config_init(&conf);
  optind = 0;
  int rc = torm_config_load_from_args(&conf, words.argc(), words.argv.data(), &fuse_argc, fuse.data());
  FUZZ_REQUIRE(rc == 0 || rc == -1 || rc == -EINVAL);
  FUZZ_REQUIRE(fuse[0] == words.texts[0]->get());
  if (rc != -1) {
    FUZZ_REQUIRE(fuse_argc >= 1 && static_cast<size_t>(fuse_argc) <= room);
    for (int i = 0; i < fuse_argc; i++) FUZZ_REQUIRE(fuse_word(fuse[i]) || words.owns(fuse[i]));
  }
  if (rc == 0) FUZZ_REQUIRE(conf.mountpoint != nullptr && conf.mountpoint[0] == '/');
  if (rc != 0) FUZZ_REQUIRE(conf.mountpoint == nullptr);
  torm_config_free(&conf);
}

void parse_without_fuse_vector(std::span<const std::string_view> input) {
  Words words(input);
  torm_config conf;
  torm_config_init(&conf);
  optind = 0;
  int rc = torm_config_load_from_args(&conf, words.argc(), words.argv.data(), nullptr, nullptr);
  FUZZ_REQUIRE(rc <= 0);
  if (rc == 0) FUZZ_REQUIRE(conf.mountpoint != nullptr && conf.mountpoint[0] == '/');
  if (rc != 0) FUZZ_REQUIRE(conf.mountpoint == nullptr);
  torm_config_free(&conf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto words = fuzz::split_at_nul({data, size});
  parse_with_fuse_vector(words);
  parse_without_fuse_vector(words);
  return 0;
}
