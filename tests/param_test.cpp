// SPDX-License-Identifier: MIT
// Tests of the param area through its C interface.
#include <libtorm/param.h>

#include "support/support.h"

// ===== Parameter tree =====

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Nodes = std::vector<torm_params*>;

// The values go to sglib__torm_params_it_init unchanged, as its plain int order argument, so they
// must stay equal to the library's own numbering. The three-key test below fails if two of them
// are swapped.
enum Order { kPre = 0, kIn = 1, kPost = 2 };

// Collects what a library walk returns. A null `equalto` means no filter. With `equalto` set and
// `sub` null, the walk yields the nodes whose key equals the lookup's; a non-null `sub` decides
// equality instead.
Nodes walk_equal(torm_params* root, torm_params* equalto, int (*sub)(torm_params*, torm_params*),
                 int order = kIn) {
  sglib_torm_params_iterator it;
  Nodes out;
  // The init call already returns the first node, so the body must store it before the first call
  // of next, or that node would be lost. Null ends the loop, for an empty tree right at the start.
  for (torm_params* p = sglib__torm_params_it_init(&it, root, order, sub, equalto); p;
       p = sglib_torm_params_it_next(&it))
    out.push_back(p);
  return out;
}

Nodes walk(torm_params* root, Order order) { return walk_equal(root, nullptr, nullptr, order); }

std::vector<std::string> keys_of(const Nodes& nodes) {
  std::vector<std::string> out;
  for (auto* n : nodes) out.push_back(n->key);
  return out;
}

// Follows the left and right fields by recursion and uses no library iterator, so its result can
// serve as an independent reference for the library's walks. For b(a, c), kPost appends a, c, b.
void own_walk(torm_params* t, Order order, Nodes& out) {
  if (!t) return;
  if (order == kPre) out.push_back(t);
  own_walk(t->left, order, out);
  if (order == kIn) out.push_back(t);
  own_walk(t->right, order, out);
  if (order == kPost) out.push_back(t);
}

Nodes own_walk(torm_params* t, Order order) {
  Nodes out;
  own_walk(t, order, out);
  return out;
}

// The red-black invariants, computed here from the node fields. Returns the
// black height, or -1 with `why` set.
int black_height(const torm_params* t, std::string& why) {
  if (!t) return 0;
  // This comes first because the later tests distinguish just the values 1 (red) and 0 (black):
  // any other value would pass the red test and go uncounted in the height.
  if (t->color != 0 && t->color != 1) {
    why = "colour is neither 0 nor 1";
    return -1;
  }
  if (t->color == 1 && ((t->left && t->left->color == 1) || (t->right && t->right->color == 1))) {
    why = std::string("red node '") + t->key + "' has a red child";
    return -1;
  }
  // A failure below returns at once, before the right side is visited, so `why` keeps the message
  // of the first violation found.
  int l = black_height(t->left, why);
  if (l < 0) return -1;
  int r = black_height(t->right, why);
  if (r < 0) return -1;
  if (l != r) {
    why = std::string("black heights differ below '") + t->key + "'";
    return -1;
  }
  // A missing child has height 0 and a red node adds nothing. In a black b with red leaves a and
  // c, both leaves give 0 and the root gives 0 + 1 = 1.
  return l + (t->color == 0 ? 1 : 0);
}

// "" when `root` is a valid red-black tree ordered by key, then address.
std::string rb_violation(torm_params* root) {
  // A null root passes: the height is 0 and the walk is empty. The root's colour needs its own
  // test because black_height accepts a red node at the top.
  if (root && root->color != 0) return "root is red";
  std::string why;
  if (black_height(root, why) < 0) return why;
  Nodes in = own_walk(root, kIn);
  for (size_t i = 1; i < in.size(); i++) {
    int c = strcmp(in[i - 1]->key, in[i]->key);
    // Equal keys must have strictly ascending addresses, so the same node reached twice in a row
    // is reported as well.
    if (c > 0 || (c == 0 && in[i - 1] >= in[i])) return "inorder is not sorted by key, then address";
  }
  return "";
}

// A node whose key and value texts it owns.
struct Entry {
  std::string key, value;
  torm_params node{};
  Entry(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {
    node.key = key.data();
    node.value = value.data();
  }
};

// The framework builds a new fixture for each test, so `root` starts null. Nodes from make_nodes
// belong to the test's own vector and must not be given to torm_params_free, which is for trees
// built with torm_params_add.
class ParamTree : public torm_test::TormTest {
 protected:
  // Nodes in one array, so their addresses ascend with the index.
  std::vector<torm_params> make_nodes(const std::vector<const char*>& keys) {
    // Value initialisation gives every node null links and colour 0. Once nodes are linked the
    // vector must not grow, since the tree holds pointers into it.
    std::vector<torm_params> nodes(keys.size());
    for (size_t i = 0; i < keys.size(); i++) nodes[i].key = const_cast<char*>(keys[i]);
    return nodes;
  }
  torm_params* root = nullptr;
};

// Keys added in ascending order would form the chain a, b, c in an unbalanced tree, so b at the
// root shows that adding rebalances.
TEST_F(ParamTree, ThreeKeysGiveBlackRootWithRedChildrenAndTheThreeWalkOrders) {
  auto n = make_nodes({"a", "b", "c"});
  for (auto& node : n) sglib_torm_params_add(&root, &node);

  // Fatal on failure, because the next lines dereference `root`.
  ASSERT_EQ(root, &n[1]);
  EXPECT_EQ(root->color, 0);
  EXPECT_EQ(root->left, &n[0]);
  EXPECT_EQ(root->right, &n[2]);
  EXPECT_EQ(n[0].color, 1);
  EXPECT_EQ(n[2].color, 1);

  using V = std::vector<std::string>;
  EXPECT_EQ(keys_of(walk(root, kPre)), (V{"b", "a", "c"}));
  EXPECT_EQ(keys_of(walk(root, kIn)), (V{"a", "b", "c"}));
  EXPECT_EQ(keys_of(walk(root, kPost)), (V{"a", "c", "b"}));

  // Each public initialiser, and the plain one walks in postorder.
  using Init = torm_params* (*)(sglib_torm_params_iterator*, torm_params*);
  const struct {
    Init init;
    V expected;
  } cases[] = {
      {sglib_torm_params_it_init, {"a", "c", "b"}},
      {sglib_torm_params_it_init_preorder, {"b", "a", "c"}},
      {sglib_torm_params_it_init_inorder, {"a", "b", "c"}},
      {sglib_torm_params_it_init_postorder, {"a", "c", "b"}},
  };
  for (const auto& c : cases) {
    sglib_torm_params_iterator it;
    V got;
    for (torm_params* p = c.init(&it, root); p; p = sglib_torm_params_it_next(&it)) {
      EXPECT_EQ(sglib_torm_params_it_current(&it), p);
      got.push_back(p->key);
    }
    EXPECT_EQ(got, c.expected);
    // The end is a stable state: the current node is null and repeated calls of next go on
    // returning null.
    EXPECT_EQ(sglib_torm_params_it_current(&it), nullptr);
    EXPECT_EQ(sglib_torm_params_it_next(&it), nullptr);
    EXPECT_EQ(sglib_torm_params_it_next(&it), nullptr);
  }
  EXPECT_EQ(sglib_torm_params_len(root), 3);
}

TEST_F(ParamTree, EmptyTreeHasNoElementsInAnyWalk) {
  using Init = torm_params* (*)(sglib_torm_params_iterator*, torm_params*);
  for (Init init : {sglib_torm_params_it_init, sglib_torm_params_it_init_preorder,
                    sglib_torm_params_it_init_inorder, sglib_torm_params_it_init_postorder}) {
    sglib_torm_params_iterator it;
    EXPECT_EQ(init(&it, nullptr), nullptr);
    // `it` is an uninitialised local, so the initialiser has to set it up even when there is
    // nothing to walk; otherwise the following call of next would read garbage.
    EXPECT_EQ(it.pathi, 0);
    EXPECT_EQ(sglib_torm_params_it_next(&it), nullptr);
  }
  torm_params lookup{};
  lookup.key = const_cast<char*>("k");
  sglib_torm_params_iterator it;
  EXPECT_EQ(sglib_torm_params_it_init_on_equal(&it, nullptr, nullptr, &lookup), nullptr);
  EXPECT_EQ(sglib_torm_params_len(nullptr), 0);
  EXPECT_EQ(sglib_torm_params_find_member(nullptr, &lookup), nullptr);
  EXPECT_EQ(sglib_torm_params_is_member(nullptr, &lookup), 0);
  // The check reports a violation by a failed assertion that ends the process, so returning at all
  // is the success here.
  sglib___torm_params_consistency_check(nullptr);
  EXPECT_EQ(torm_params_free(nullptr), 0);
}

TEST_F(ParamTree, EqualKeysStayApartInAddressOrder) {
  auto n = make_nodes({"x", "x", "x", "x", "a", "z"});
  // Linked in an order unrelated to their addresses; n[3] stays out.
  for (int i : {4, 2, 0, 5, 1}) sglib_torm_params_add(&root, &n[i]);

  // Read by key, then index: a is n[4], the three x nodes are n[0], n[1] and n[2], and z is n[5].
  EXPECT_EQ(walk(root, kIn), (Nodes{&n[4], &n[0], &n[1], &n[2], &n[5]}));
  for (int i : {0, 1, 2}) EXPECT_EQ(sglib_torm_params_is_member(root, &n[i]), 1) << i;
  EXPECT_EQ(sglib_torm_params_is_member(root, &n[3]), 0);

  // Finding goes by key alone, while membership asks for the very node: n[3] is no member, yet
  // looking it up finds a linked x. Which of the three it is depends on the tree's shape, so the
  // test accepts each.
  torm_params* found = sglib_torm_params_find_member(root, &n[3]);
  EXPECT_TRUE(found == &n[0] || found == &n[1] || found == &n[2]);

  sglib_torm_params_delete(&root, &n[1]);
  EXPECT_EQ(walk(root, kIn), (Nodes{&n[4], &n[0], &n[2], &n[5]}));
  EXPECT_EQ(rb_violation(root), "");
}

TEST_F(ParamTree, DeleteIfMemberRemovesTheNodeFoundNotTheLookupRecord) {
  auto n = make_nodes({"a", "b", "c", "d"});
  for (auto& node : n) sglib_torm_params_add(&root, &node);
  const Nodes before = walk(root, kIn);

  torm_params lookup{};
  // Starting from a non-null pointer shows that a miss really writes null into `memb`.
  torm_params* memb = &lookup;
  lookup.key = const_cast<char*>("nope");
  EXPECT_EQ(sglib_torm_params_delete_if_member(&root, &lookup, &memb), 0);
  EXPECT_EQ(memb, nullptr);
  EXPECT_EQ(walk(root, kIn), before);

  lookup.key = const_cast<char*>("c");
  // The lookup record was never linked. The caller learns through `memb` which node left the tree,
  // which it would need in order to release that node.
  EXPECT_EQ(sglib_torm_params_delete_if_member(&root, &lookup, &memb), 1);
  EXPECT_EQ(memb, &n[2]);
  EXPECT_EQ(walk(root, kIn), (Nodes{&n[0], &n[1], &n[3]}));
  EXPECT_EQ(rb_violation(root), "");
}

TEST_F(ParamTree, AddIfNotMemberKeepsThePresentNode) {
  auto n = make_nodes({"a", "b", "b"});
  torm_params* memb = nullptr;
  EXPECT_EQ(sglib_torm_params_add_if_not_member(&root, &n[0], &memb), 1);
  EXPECT_EQ(memb, nullptr);
  EXPECT_EQ(sglib_torm_params_add_if_not_member(&root, &n[1], &memb), 1);
  // Preorder is compared because it reflects the shape. An inorder walk would look the same after
  // a rotation, so it could not show that the refused add left the links alone.
  const Nodes before = walk(root, kPre);

  EXPECT_EQ(sglib_torm_params_add_if_not_member(&root, &n[2], &memb), 0);
  EXPECT_EQ(memb, &n[1]);
  EXPECT_EQ(walk(root, kPre), before);
  EXPECT_EQ(sglib_torm_params_is_member(root, &n[2]), 0);
}

TEST_F(ParamTree, FilteredWalkReportsEveryEqualNodeInAscendingOrder) {
  // Enough other keys that the three "x" nodes end up on different levels.
  std::vector<const char*> keys = {"x", "x", "x"};
  // The letter x is left out here since the list already starts with three of them; that makes 27
  // nodes.
  static const char* const others[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l",
                                       "m", "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "y"};
  keys.insert(keys.end(), std::begin(others), std::end(others));
  auto n = make_nodes(keys);
  std::vector<size_t> order(n.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  // A fixed seed keeps the insertion order, and so the tree's shape, the same from run to run.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (size_t i : order) sglib_torm_params_add(&root, &n[i]);

  torm_params lookup{};
  lookup.key = const_cast<char*>("x");
  EXPECT_EQ(walk_equal(root, &lookup, nullptr), (Nodes{&n[0], &n[1], &n[2]}));
  // The other orders visit the same nodes.
  for (int order : {kPre, kPost}) {
    Nodes got = walk_equal(root, &lookup, nullptr, order);
    // Where the equal nodes stand in preorder or postorder depends on the shape, so the result is
    // sorted by address before the comparison.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Nodes{&n[0], &n[1], &n[2]})) << order;
  }

  // "xx" sorts after every "x" and before "y", so the search ends inside the key range without a
  // match. It also shows that a shared prefix does not count as equal.
  lookup.key = const_cast<char*>("xx");
  sglib_torm_params_iterator it;
  EXPECT_EQ(sglib_torm_params_it_init_on_equal(&it, root, nullptr, &lookup), nullptr);
  EXPECT_EQ(sglib_torm_params_it_next(&it), nullptr);
}

// Calls keys equal when their first letters are: a run of neighbours.
int same_first_letter(torm_params* equalto, torm_params* node) {
  // The sign must agree with the tree's order, as strcmp's does, or the walk would descend to the
  // wrong side. A probe "c" against the node "abc" gives 99 - 97 = 2: the wanted run lies after
  // that node. The unsigned casts match how strcmp compares bytes.
  return static_cast<unsigned char>(equalto->key[0]) - static_cast<unsigned char>(node->key[0]);
}

TEST_F(ParamTree, SubcomparatorSelectsARunOfNeighbouringKeys) {
  std::mt19937 rng(11);
  std::set<std::string> reference;
  // The set drops repeated keys, so the loop counts distinct ones. One to six letters out of six
  // give 55986 possible keys, far more than the 400 wanted.
  while (reference.size() < 400) {
    std::string key(1 + rng() % 6, ' ');
    for (char& c : key) c = static_cast<char>('a' + rng() % 6);
    reference.insert(key);
  }
  // The set iterates in sorted order; shuffling avoids adding the keys in plain ascending order.
  std::vector<std::string> shuffled(reference.begin(), reference.end());
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (const auto& key : shuffled) ASSERT_EQ(torm_params_add(&root, key.c_str(), "v"), 0);

  // The range runs one letter past the alphabet used: no key starts with g, so that round expects
  // an empty walk.
  for (char letter = 'a'; letter <= 'g'; letter++) {
    char text[] = {letter, '\0'};
    torm_params probe{};
    probe.key = text;
    std::vector<std::string> expected;
    for (const auto& key : reference)
      if (key[0] == letter) expected.push_back(key);
    EXPECT_EQ(keys_of(walk_equal(root, &probe, same_first_letter)), expected) << letter;
  }
  EXPECT_EQ(torm_params_free(root), 0);
}

TEST_F(ParamTree, ParamsAddCopiesTextsAndTheFirstValueWins) {
  std::vector<std::string> keys;
  // 7919 and 500 have no common factor, so the products modulo 500 hit each number from 0 to 499
  // once, in scattered order: 0, 419, 338 and so on.
  for (int i = 0; i < 500; i++) keys.push_back("key" + std::to_string(i * 7919 % 500));
  for (const auto& key : keys) {
    // This string dies at the end of each round, so reading the values back after the loop shows
    // that the tree holds copies.
    std::string value = "value of " + key;
    ASSERT_EQ(torm_params_add(&root, key.c_str(), value.c_str()), 0);
  }
  EXPECT_EQ(sglib_torm_params_len(root), 500);
  EXPECT_EQ(rb_violation(root), "");
  sglib___torm_params_consistency_check(root);

  // This is text order, as in the tree: "key10" comes before "key2".
  std::sort(keys.begin(), keys.end());
  Nodes in = walk(root, kIn);
  ASSERT_EQ(keys_of(in), keys);
  for (auto* p : in) EXPECT_EQ(std::string(p->value), std::string("value of ") + p->key);

  // Refusals leave every node, link and colour as it was.
  struct Snapshot {
    torm_params* node;
    char* key;
    char* value;
    torm_params* left;
    torm_params* right;
    char color;
    // The defaulted comparison compares the text pointers, not the texts, so even a replacement by
    // an equal copy would show up as a change.
    bool operator==(const Snapshot&) const = default;
  };
  auto snapshot = [&] {
    std::vector<Snapshot> out;
    for (auto* p : walk(root, kPre)) out.push_back({p, p->key, p->value, p->left, p->right, p->color});
    return out;
  };
  const torm_params* old_root = root;
  const auto before = snapshot();

  EXPECT_EQ(torm_params_add(&root, "key42", "second value"), -EEXIST);
  EXPECT_EQ(torm_params_add(&root, "fresh", nullptr), -ENOMEM);
  // The pair with the line above fixes the precedence: a null value gives -ENOMEM for a new key,
  // but a key already present is reported first, as -EEXIST.
  EXPECT_EQ(torm_params_add(&root, "key42", nullptr), -EEXIST);
  EXPECT_EQ(torm_params_add(&root, nullptr, "v"), -EINVAL);
  EXPECT_EQ(torm_params_add(nullptr, "fresh", "v"), -EINVAL);
  EXPECT_EQ(root, old_root);
  EXPECT_EQ(snapshot(), before);

  torm_params probe{};
  probe.key = const_cast<char*>("key42");
  ASSERT_NE(sglib_torm_params_find_member(root, &probe), nullptr);
  EXPECT_STREQ(sglib_torm_params_find_member(root, &probe)->value, "value of key42");
  probe.key = const_cast<char*>("fresh");
  EXPECT_EQ(sglib_torm_params_find_member(root, &probe), nullptr);

  // Freeing reads no node after it is gone (checked by the sanitizer build).
  EXPECT_EQ(torm_params_free(root), 0);
}

TEST_F(ParamTree, NullValueOnAnEmptyTreeLeavesItEmpty) {
  EXPECT_EQ(torm_params_add(&root, "k", nullptr), -ENOMEM);
  EXPECT_EQ(root, nullptr);
}

TEST_F(ParamTree, WalksAndLengthHandleAPathOf128Nodes) {
  // A hand-linked chain: the deepest path the fixed arrays can hold.
  std::vector<torm_params> chain(128);
  std::vector<std::string> keys(chain.size());
  for (size_t i = 0; i < chain.size(); i++) {
    keys[i] = std::to_string(1000 - i);
    chain[i].key = keys[i].data();
    // Every node hangs to the left and keeps colour 0, so this is no balanced tree. That does not
    // matter here, because the length and the unfiltered walk just follow links.
    chain[i].left = i + 1 < chain.size() ? &chain[i + 1] : nullptr;
  }
  EXPECT_EQ(sglib_torm_params_len(&chain[0]), 128);
  Nodes in = walk(&chain[0], kIn);
  ASSERT_EQ(in.size(), 128u);
  // Inorder goes left first, so the deepest node comes out first and the top of the chain last.
  EXPECT_EQ(in.front(), &chain[127]);
  EXPECT_EQ(in.back(), &chain[0]);
}

// ---- the randomized differential test ----

class ParamDifferential : public torm_test::TormTest {
 protected:
  // 300 nodes share eight keys, about 37 nodes for each, so long runs of equal keys ordered by
  // address are the normal case.
  static constexpr int kPool = 300;
  static constexpr int kSteps = 6000;
  static constexpr const char* kAlphabet[] = {"alpha", "beta", "delta", "epsilon", "eta", "gamma", "theta", "zeta"};

  void SetUp() override {
    TormTest::SetUp();
    // Both vectors get their full size before pointers into them are taken; growing them later
    // would leave the nodes and the tree with dangling pointers.
    values.resize(kPool);
    pool.resize(kPool);
    for (int i = 0; i < kPool; i++) {
      values[i] = "node " + std::to_string(i);
      pool[i].key = const_cast<char*>(kAlphabet[rng() % std::size(kAlphabet)]);
      pool[i].value = values[i].data();
      keys_at_start.push_back(pool[i].key);
      unlinked.push_back(i);
    }
  }

  int index_of(const torm_params* p) const { return static_cast<int>(p - pool.data()); }

  // Moves `i` between the index lists and into the reference, after the tree itself has changed.
  // `i` must be in `unlinked`, since the erase needs a valid position.
  void linked_now(int i) {
    unlinked.erase(std::find(unlinked.begin(), unlinked.end(), i));
    linked.push_back(i);
    reference.emplace(pool[i].key, &pool[i]);
  }
  void unlinked_now(int i) {
    linked.erase(std::find(linked.begin(), linked.end(), i));
    unlinked.push_back(i);
    auto range = reference.equal_range(pool[i].key);
    // The multimap does not order equal keys by address, so the entry is searched by node pointer
    // within the run of its key.
    auto it = std::find_if(range.first, range.second, [&](auto& kv) { return kv.second == &pool[i]; });
    ASSERT_NE(it, range.second);
    reference.erase(it);
  }

  // Needs at least one unlinked node, as the index is drawn modulo the list's size. About one call
  // in four uses the conditional add.
  void add_one() {
    int i = unlinked[rng() % unlinked.size()];
    if (rng() % 4 == 0) {
      torm_params* memb = nullptr;
      bool present = reference.count(pool[i].key) != 0;
      ASSERT_EQ(sglib_torm_params_add_if_not_member(&root, &pool[i], &memb), present ? 0 : 1);
      if (present) {
        ASSERT_NE(memb, nullptr);
        ASSERT_STREQ(memb->key, pool[i].key);
        // A refused add changes nothing: the node stays in `unlinked` and the reference is left
        // alone.
        return;
      }
      ASSERT_EQ(memb, nullptr);
    } else {
      sglib_torm_params_add(&root, &pool[i]);
    }
    linked_now(i);
  }

  void delete_one() {
    int i = linked[rng() % linked.size()];
    if (rng() % 4 == 0) {
      torm_params lookup{};
      lookup.key = pool[i].key;
      torm_params* memb = nullptr;
      ASSERT_EQ(sglib_torm_params_delete_if_member(&root, &lookup, &memb), 1);
      ASSERT_NE(memb, nullptr);
      ASSERT_STREQ(memb->key, lookup.key);
      // A deletion by key may take out any node with that key, so the records follow `memb` and
      // not the drawn `i`.
      unlinked_now(index_of(memb));
    } else {
      sglib_torm_params_delete(&root, &pool[i]);
      unlinked_now(i);
    }
  }

  // Compares the whole tree with the reference after a step. A failed ASSERT returns from this
  // function alone, which is why the callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void check_against_reference(int step) {
    SCOPED_TRACE("step " + std::to_string(step));
    ASSERT_EQ(rb_violation(root), "");
    sglib___torm_params_consistency_check(root);
    ASSERT_EQ(sglib_torm_params_len(root), static_cast<int>(reference.size()));

    // The inorder walk: the reference's keys, equal keys in address order.
    Nodes in = walk(root, kIn);
    ASSERT_EQ(in.size(), reference.size());
    auto ref = reference.begin();
    for (size_t k = 0; k < in.size(); k++, ++ref) {
      ASSERT_EQ(std::string(in[k]->key), ref->first) << k;
      if (k > 0 && strcmp(in[k - 1]->key, in[k]->key) == 0) {
        ASSERT_LT(in[k - 1], in[k]) << k;
      }
    }
    std::set<torm_params*> walked(in.begin(), in.end()), expected;
    for (auto& kv : reference) expected.insert(kv.second);
    // Keys and address order were checked above; comparing the node sets also proves that these
    // are the very nodes the reference holds.
    ASSERT_EQ(walked, expected);

    ASSERT_EQ(walk(root, kPre), own_walk(root, kPre));
    ASSERT_EQ(walk(root, kPost), own_walk(root, kPost));

    // Nodes were moved, never copied: each keeps its own texts.
    for (int i = 0; i < kPool; i++) {
      // Pointers are compared, not texts, so texts exchanged between two nodes with equal keys are
      // noticed through their values.
      ASSERT_EQ(pool[i].key, keys_at_start[i]);
      ASSERT_EQ(pool[i].value, values[i].data());
    }
    for (int i : linked) ASSERT_EQ(sglib_torm_params_is_member(root, &pool[i]), 1) << i;
    for (int i : unlinked) ASSERT_EQ(sglib_torm_params_is_member(root, &pool[i]), 0) << i;

    for (const char* key : kAlphabet) {
      torm_params probe{};
      probe.key = const_cast<char*>(key);
      torm_params* found = sglib_torm_params_find_member(root, &probe);
      if (reference.count(key) == 0) {
        ASSERT_EQ(found, nullptr) << key;
      } else {
        ASSERT_NE(found, nullptr) << key;
        ASSERT_STREQ(found->key, key);
        // Any node with the key is a valid answer, provided that it is one of those linked now.
        ASSERT_TRUE(expected.count(found)) << key;
      }
    }
  }

  // The same seed for every run makes a failing step number reproducible. All random choices draw
  // from this one generator, so an added or removed draw changes everything after it.
  std::mt19937 rng{20240607};
  std::vector<torm_params> pool;
  std::vector<std::string> values;
  std::vector<char*> keys_at_start;
  std::vector<int> linked, unlinked;
  std::multimap<std::string, torm_params*> reference;
  torm_params* root = nullptr;
};

TEST_F(ParamDifferential, RandomAddsAndDeletesMatchAMultimap) {
  for (int step = 0; step < kSteps; step++) {
    // Alternate growing and shrinking phases so the tree both fills and drains.
    bool growing = (step / 750) % 2 == 0;
    // An empty tree forces an add and a used-up pool forces a delete, so neither helper draws from
    // an empty list. Otherwise adds are chosen 7 times in 10 while growing and 3 in 10 while
    // shrinking.
    bool add = linked.empty() || (!unlinked.empty() && rng() % 10 < (growing ? 7u : 3u));
    if (add)
      ASSERT_NO_FATAL_FAILURE(add_one());
    else
      ASSERT_NO_FATAL_FAILURE(delete_one());
    ASSERT_NO_FATAL_FAILURE(check_against_reference(step));
  }
  // Draining goes on numbering from 6000, so a trace tells these steps from those of the main
  // loop.
  int step = kSteps;
  while (!linked.empty()) {
    ASSERT_NO_FATAL_FAILURE(delete_one());
    ASSERT_NO_FATAL_FAILURE(check_against_reference(step++));
  }
  EXPECT_EQ(root, nullptr);
}

// ---- broken preconditions ----

using ParamDeathTest = ParamTree;

// EXPECT_DEATH runs its statement in a child process, so the abort there leaves this process and
// its tree as they were.
TEST_F(ParamDeathTest, DeletingANodeThatIsNotLinkedStops) {
  auto n = make_nodes({"a", "b", "b"});
  sglib_torm_params_add(&root, &n[0]);
  sglib_torm_params_add(&root, &n[1]);
  // An equal key is not enough: the very node must be linked.
  EXPECT_DEATH(sglib_torm_params_delete(&root, &n[2]),
               "param\\.cpp:[0-9]+: sglib___torm_params_delete_recursive: Assertion `The element to delete "
               "not found in the tree,  use 'delete_if_member'' failed\\.");
}

TEST_F(ParamDeathTest, TooDeepAPathStopsTheCountAndTheWalk) {
  // 200 nodes in one path exceed the 128 that the fixed path arrays hold.
  std::vector<torm_params> chain(200);
  for (size_t i = 0; i < chain.size(); i++) {
    chain[i].key = const_cast<char*>("k");
    chain[i].left = i + 1 < chain.size() ? &chain[i + 1] : nullptr;
  }
  EXPECT_DEATH(sglib_torm_params_len(&chain[0]), "Assertion `the binary_tree is too deep' failed\\.");
  sglib_torm_params_iterator it;
  EXPECT_DEATH(sglib_torm_params_it_init_inorder(&it, &chain[0]),
               "Assertion `the binary_tree is too deep' failed\\.");
}

TEST_F(ParamDeathTest, NullIteratorStops) {
  auto n = make_nodes({"a"});
  sglib_torm_params_add(&root, &n[0]);
  EXPECT_DEATH(sglib__torm_params_it_init(nullptr, root, 1, nullptr, nullptr),
               "sglib__torm_params_it_init: Assertion `it != NULL' failed\\.");
  EXPECT_DEATH(sglib_torm_params_it_init(nullptr, root), "Assertion `it != NULL' failed\\.");
}

TEST_F(ParamDeathTest, DeletionRepairStopsOnACorruptTree) {
  // A black parent whose only child is black: removing the child leaves a
  // shrink with no sibling to repair it from.
  auto n = make_nodes({"a", "b"});
  // make_nodes leaves both colours at 0, so b and a are black and b's right side is empty: one
  // black node on the left against none on the right.
  n[1].left = &n[0];
  root = &n[1];
  EXPECT_DEATH(sglib_torm_params_delete(&root, &n[0]),
               "sglib___torm_params_fix_left_deletion_discrepancy: Assertion `t->right != NULL' failed\\.");
}

TEST_F(ParamDeathTest, ConsistencyCheckNamesTheBrokenInvariant) {
  // A hand-made valid tree b(a, c), broken one way per case.
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to this plain function pointer.
    void (*corrupt)(torm_params* a, torm_params* b, torm_params* c);
    const char* message;
  };
  const Case cases[] = {
      {"red root", [](torm_params*, torm_params* b, torm_params*) { b->color = 1; },
       "Assertion `t == NULL \\|\\| t->color == BLACK' failed"},
      {"left child after parent", [](torm_params* a, torm_params*, torm_params*) { a->key = const_cast<char*>("z"); },
       "Assertion `t->left == NULL \\|\\| TORM_PARAM_CMP\\(t->left, t\\) <= 0' failed"},
      {"right child before parent", [](torm_params*, torm_params*, torm_params* c) { c->key = const_cast<char*>("0"); },
       "Assertion `t->right == NULL \\|\\| TORM_PARAM_CMP\\(t, t->right\\) <= 0' failed"},
      {"red child of a red node",
       [](torm_params* a, torm_params* b, torm_params* c) {
         // c moves below a and takes a key smaller than "a", so the ordering stays valid and the
         // two red nodes in a row are what the check meets.
         b->right = nullptr;
         a->left = c;
         c->key = const_cast<char*>("0");
       },
       "Assertion `t->color == BLACK \\|\\| \\(IS_BLACK\\(t->left\\) && IS_BLACK\\(t->right\\)\\)' failed"},
      {"unequal black counts", [](torm_params* a, torm_params*, torm_params*) { a->color = 0; },
       "Assertion `\\*pathdeep == cdeep' failed"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because the damage is done in this process and would carry over to
    // the next one.
    auto n = make_nodes({"a", "b", "c"});
    n[1].left = &n[0];
    n[1].right = &n[2];
    // Red leaves under a black root give equal black counts on both sides. Making a black, as the
    // last case does, leaves one on the left against none on the right.
    n[0].color = n[2].color = 1;
    sglib___torm_params_consistency_check(&n[1]);  // passes before the damage
    c.corrupt(&n[0], &n[1], &n[2]);
    EXPECT_DEATH(sglib___torm_params_consistency_check(&n[1]), c.message) << c.what;
  }
}

}  // namespace
