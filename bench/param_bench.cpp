// SPDX-License-Identifier: MIT
// The parameter tree against std::map on the same 100,000 random keys:
// inserting caller-allocated nodes, finding every key, a full walk in key
// order, and torm_params_add (which allocates and copies like the map).
// The ratios of tree to map are printed at the end of the run.
#include <benchmark/benchmark.h>

#include <libtorm/param.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/ratio.h"

namespace {

constexpr int kKeys = 100000;
constexpr size_t kKeyLength = 12;  // short enough for the map's inline strings

// One fixed data set for both sides. The seed is constant, so each run inserts and looks up the
// same keys in the same order. Duplicates are not checked for: with 26^12 possible keys, a repeat
// among 100,000 is very unlikely. Values run from "v0" to "v99999", at most six characters.
struct Keys {
  std::vector<std::string> keys, values;
  Keys() {
    std::mt19937 rng(42);
    for (int i = 0; i < kKeys; i++) {
      std::string key(kKeyLength, ' ');
      for (char& c : key) c = static_cast<char>('a' + rng() % 26);
      keys.push_back(key);
      values.push_back("v" + std::to_string(i));
    }
  }
};

// Built on first call and constant from then on. The benchmarks with keys apart store raw c_str()
// pointers into these strings, so the strings must neither move nor change.
const Keys& keys() {
  static const Keys k;
  return k;
}

// What a caller of the intrusive tree allocates: the node with its texts
// beside it, one cache line per entry, all entries in one block.
struct alignas(64) Entry {
  torm_params node;
  // Twelve characters and the terminating NUL take 13 of the 16 bytes.
  char key[kKeyLength + 4];
  char value[8];
};

// The nodes point into their own entries, so the vector must not be resized or replaced by a copy:
// the pointers would still lead to the old block. Returning `out` is harmless, as a move hands
// over the same heap block.
std::vector<Entry>& entries() {
  static std::vector<Entry> e = [] {
    std::vector<Entry> out(kKeys);
    for (int i = 0; i < kKeys; i++) {
      // The extra byte copies the NUL that c_str() guarantees.
      memcpy(out[i].key, keys().keys[i].c_str(), kKeyLength + 1);
      // The modulo bounds the text to six digits, so with its NUL it fits the 8 bytes.
      snprintf(out[i].value, sizeof out[i].value, "%d", i % 1000000);
      out[i].node.key = out[i].key;
      out[i].node.value = out[i].value;
    }
    return out;
  }();
  return e;
}

// Links the shared entries once, for the find and walk benchmarks. The links live inside the
// nodes, so adding these same nodes to a second tree would corrupt this one.
torm_params* linked_tree() {
  static torm_params* root = [] {
    torm_params* r = nullptr;
    for (auto& e : entries()) sglib_torm_params_add(&r, &e.node);
    return r;
  }();
  return root;
}

const std::map<std::string, std::string>& filled_map() {
  static const auto m = [] {
    std::map<std::string, std::string> out;
    for (int i = 0; i < kKeys; i++) out.emplace(keys().keys[i], keys().values[i]);
    return out;
  }();
  return m;
}

void BM_TreeInsert(benchmark::State& state) {
  auto& e = entries();
  // The walk benchmarks share the linked tree; relink into a separate root.
  std::vector<Entry> own(e);
  // The copied nodes still point at the texts of the shared entries. Without this step every
  // comparison would read the other block and the one-line layout would not be what is measured.
  for (auto& entry : own) {
    entry.node.key = entry.key;
    entry.node.value = entry.value;
  }
  for (auto _ : state) {
    // Each iteration starts from an empty root and links the same nodes again, so it relies on the
    // add giving a node fresh links. No memory is allocated inside the loop.
    torm_params* root = nullptr;
    for (auto& entry : own) sglib_torm_params_add(&root, &entry.node);
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_TreeInsert)->Unit(benchmark::kMillisecond);

void BM_MapInsert(benchmark::State& state) {
  const auto& k = keys();
  for (auto _ : state) {
    std::map<std::string, std::string> m;
    for (int i = 0; i < kKeys; i++) m.emplace(k.keys[i], k.values[i]);
    benchmark::DoNotOptimize(m);
    state.PauseTiming();  // the tree has nothing to release either
    // Emptied while the clock is stopped, which leaves the destructor at the end of the iteration
    // almost nothing to do once timing resumes.
    m.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_MapInsert)->Unit(benchmark::kMillisecond);

void BM_TreeFind(benchmark::State& state) {
  // Fetched before the loop, so that building the tree on first use is not timed.
  torm_params* root = linked_tree();
  const auto& k = keys();
  for (auto _ : state) {
    for (const auto& key : k.keys) {
      // A lookup takes a node as its pattern, and only the key is filled in. The cast is needed
      // because the field is not const. Every probe is a key in the tree, so only successful finds
      // are measured.
      torm_params probe{};
      probe.key = const_cast<char*>(key.c_str());
      benchmark::DoNotOptimize(sglib_torm_params_find_member(root, &probe));
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_TreeFind)->Unit(benchmark::kMillisecond);

void BM_MapFind(benchmark::State& state) {
  const auto& m = filled_map();
  const auto& k = keys();
  for (auto _ : state) {
    for (const auto& key : k.keys) benchmark::DoNotOptimize(m.find(key));
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_MapFind)->Unit(benchmark::kMillisecond);

void BM_TreeWalk(benchmark::State& state) {
  torm_params* root = linked_tree();
  for (auto _ : state) {
    sglib_torm_params_iterator it;
    unsigned sum = 0;
    // The iterator keeps its position outside the nodes, so the shared tree is left as it was.
    // Reading the first key byte makes the walk touch each entry's text as well as its links.
    for (torm_params* p = sglib_torm_params_it_init_inorder(&it, root); p; p = sglib_torm_params_it_next(&it))
      sum += static_cast<unsigned char>(p->key[0]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_TreeWalk)->Unit(benchmark::kMicrosecond);

void BM_MapWalk(benchmark::State& state) {
  const auto& m = filled_map();
  for (auto _ : state) {
    unsigned sum = 0;
    for (const auto& kv : m) sum += static_cast<unsigned char>(kv.first[0]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_MapWalk)->Unit(benchmark::kMicrosecond);

// The same tree with bare nodes whose keys stay in the caller's strings,
// apart from the nodes: every comparison then reaches into other memory.
void BM_TreeInsertKeysApart(benchmark::State& state) {
  const auto& k = keys();
  // Sized up front: growing the vector later would move nodes that are already linked.
  std::vector<torm_params> nodes(kKeys);
  for (int i = 0; i < kKeys; i++) {
    nodes[i].key = const_cast<char*>(k.keys[i].c_str());
    nodes[i].value = const_cast<char*>(k.values[i].c_str());
  }
  for (auto _ : state) {
    torm_params* root = nullptr;
    for (auto& node : nodes) sglib_torm_params_add(&root, &node);
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_TreeInsertKeysApart)->Unit(benchmark::kMillisecond);

void BM_TreeFindKeysApart(benchmark::State& state) {
  const auto& k = keys();
  std::vector<torm_params> nodes(kKeys);
  torm_params* root = nullptr;
  for (int i = 0; i < kKeys; i++) {
    // The value stays null, as the lookups below need only the key.
    nodes[i].key = const_cast<char*>(k.keys[i].c_str());
    sglib_torm_params_add(&root, &nodes[i]);
  }
  const std::vector<std::string> probes(k.keys);  // lookups use their own copies
  for (auto _ : state) {
    for (const auto& key : probes) {
      torm_params probe{};
      probe.key = const_cast<char*>(key.c_str());
      benchmark::DoNotOptimize(sglib_torm_params_find_member(root, &probe));
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_TreeFindKeysApart)->Unit(benchmark::kMillisecond);

void BM_ParamsAdd(benchmark::State& state) {
  const auto& k = keys();
  for (auto _ : state) {
    torm_params* root = nullptr;
    for (int i = 0; i < kKeys; i++) benchmark::DoNotOptimize(torm_params_add(&root, k.keys[i].c_str(), k.values[i].c_str()));
    state.PauseTiming();
    // The tree owns its nodes and texts here, so each iteration must free them. This is untimed,
    // as the clearing is on the map side.
    torm_params_free(root);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_ParamsAdd)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The quoted names must match the benchmark functions, so rename both together. BM_MapInsert
  // serves as the peer of three rows and BM_MapFind of two.
  return torm_bench::run_with_figures(
      argc, argv,
      {{"tree insert (caller nodes) vs std::map insert", "BM_TreeInsert", "BM_MapInsert", "target <= 1.0x"},
       {"tree find_member vs std::map find", "BM_TreeFind", "BM_MapFind", "target <= 1.1x"},
       {"tree inorder walk vs std::map iteration", "BM_TreeWalk", "BM_MapWalk", "target <= 1.1x"},
       {"torm_params_add vs std::map insert", "BM_ParamsAdd", "BM_MapInsert", "noted"},
       {"tree insert, keys apart vs std::map insert", "BM_TreeInsertKeysApart", "BM_MapInsert", "noted"},
       {"tree find, keys apart vs std::map find", "BM_TreeFindKeysApart", "BM_MapFind", "noted"}});
}
