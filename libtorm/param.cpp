// SPDX-License-Identifier: MIT
// Ordered key/value parameter tree: an intrusive red-black tree.
#include "param.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

namespace {

constexpr char kBlack = 0;
constexpr char kRed = 1;

// The deepest path an iterator or the length count can hold.
constexpr int kMaxDepth = 128;

using torm::check;

inline bool is_red(const torm_params* t) { return t != nullptr && t->color == kRed; }
inline bool is_black(const torm_params* t) { return t == nullptr || t->color == kBlack; }

// Order for placing and locating one particular node: by key, then by
// address, so that nodes with equal keys still have a fixed place.
inline int compare_placing(const torm_params* a, const torm_params* b) {
  int c = TORM_PARAM_CMP(a, b);
  if (c != 0) return c;
  if (a < b) return -1;
  return a == b ? 0 : 1;
}

// Each repair is written once, for the side it mends (Near) with the other
// side (Far), and used for the left and, mirrored, for the right.
using Link = torm_params* torm_params::*;
constexpr Link kLeft = &torm_params::left;
constexpr Link kRight = &torm_params::right;

// ---- insertion ----

// The subtree at *tree, whose root is black, has just received a node on
// its Near side; mend a red node with a red child there.
template <Link Near, Link Far>
void fix_insertion_discrepancy(torm_params** tree) {
  torm_params* t = *tree;
  torm_params* a = t->*Near;
  torm_params* b = t->*Far;
  if (is_red(b)) {
    // Both children red: push the conflict one level up by recolouring.
    if (is_red(a) && (is_red(a->*Near) || is_red(a->*Far))) {
      a->color = kBlack;
      b->color = kBlack;
      t->color = kRed;
    }
    return;
  }
  if (!is_red(a)) return;
  if (is_red(a->*Near)) {
    // Outer grandchild: one rotation lifts a.
    t->*Near = a->*Far;
    a->*Far = t;
    *tree = a;
    a->color = kBlack;
    t->color = kRed;
  } else if (is_red(a->*Far)) {
    // Inner grandchild: two rotations lift it.
    torm_params* c = a->*Far;
    a->*Far = c->*Near;
    t->*Near = c->*Far;
    c->*Near = a;
    c->*Far = t;
    *tree = c;
    c->color = kBlack;
    t->color = kRed;
  }
}

void sglib___torm_params_fix_left_insertion_discrepancy(torm_params** tree) {
  fix_insertion_discrepancy<kLeft, kRight>(tree);
}

void sglib___torm_params_fix_right_insertion_discrepancy(torm_params** tree) {
  fix_insertion_discrepancy<kRight, kLeft>(tree);
}

void sglib___torm_params_add_recursive(torm_params** tree, torm_params* elem) {
  torm_params* t = *tree;
  if (t == nullptr) {
    elem->color = kRed;
    *tree = elem;
    return;
  }
  if (compare_placing(elem, t) < 0) {
    sglib___torm_params_add_recursive(&t->left, elem);
    if (t->color == kBlack) sglib___torm_params_fix_left_insertion_discrepancy(tree);
  } else {
    sglib___torm_params_add_recursive(&t->right, elem);
    if (t->color == kBlack) sglib___torm_params_fix_right_insertion_discrepancy(tree);
  }
}

// ---- deletion ----

// The texts of the two checks of one side's deletion repair.
struct DeletionChecks {
  const char* sibling_present;
  const char* red_sibling_shape;
};

// The Near subtree of *tree has lost one black node on every path (its
// root, if any, is black: a shrink is only reported so). Mend it here;
// returns 1 when the whole subtree at *tree is still one short.
template <Link Near, Link Far>
int fix_deletion_discrepancy(torm_params** tree, const DeletionChecks& checks, const char* function) {
  torm_params* t = *tree;
  torm_params* s = t->*Far;
  check(s != nullptr, checks.sibling_present, __FILE__, __LINE__, function);
  if (s->color == kRed) {
    // Turn the red sibling into the parent; the deficit stays below the
    // now red t, which absorbs it.
    check(t->color == kBlack && s->*Near != nullptr && (s->*Near)->color == kBlack, checks.red_sibling_shape,
          __FILE__, __LINE__, function);
    t->*Far = s->*Near;
    s->*Near = t;
    *tree = s;
    s->color = kBlack;
    t->color = kRed;
    fix_deletion_discrepancy<Near, Far>(&(s->*Near), checks, function);
    return 0;
  }
  if (is_red(s->*Far)) {
    t->*Far = s->*Near;
    s->*Near = t;
    *tree = s;
    s->color = t->color;
    t->color = kBlack;
    (s->*Far)->color = kBlack;
    return 0;
  }
  if (is_red(s->*Near)) {
    torm_params* c = s->*Near;
    s->*Near = c->*Far;
    t->*Far = c->*Near;
    c->*Far = s;
    c->*Near = t;
    *tree = c;
    c->color = t->color;
    t->color = kBlack;
    return 0;
  }
  // A black sibling with black children: take one black from that side too.
  s->color = kRed;
  if (t->color == kRed) {
    t->color = kBlack;
    return 0;
  }
  return 1;
}

int sglib___torm_params_fix_left_deletion_discrepancy(torm_params** tree) {
  static constexpr DeletionChecks checks = {"t->right != NULL",
                                            "t->color == BLACK && s->left != NULL && s->left->color == BLACK"};
  return fix_deletion_discrepancy<kLeft, kRight>(tree, checks, __func__);
}

int sglib___torm_params_fix_right_deletion_discrepancy(torm_params** tree) {
  static constexpr DeletionChecks checks = {"t->left != NULL",
                                            "t->color == BLACK && s->right != NULL && s->right->color == BLACK"};
  return fix_deletion_discrepancy<kRight, kLeft>(tree, checks, __func__);
}

// Unlinks the rightmost node of the subtree at *tree and hands it back in
// *theleaf; returns 1 when the subtree lost a black node on some path.
int sglib___torm_params_delete_rightmost_leaf(torm_params** tree, torm_params** theleaf) {
  torm_params* t = *tree;
  if (t->right != nullptr) {
    if (sglib___torm_params_delete_rightmost_leaf(&t->right, theleaf))
      return sglib___torm_params_fix_right_deletion_discrepancy(tree);
    return 0;
  }
  *theleaf = t;
  *tree = t->left;
  if (t->left == nullptr) return t->color == kBlack;
  int shrank = t->color == kBlack && t->left->color == kBlack;
  t->left->color = kBlack;
  return shrank;
}

// ---- consistency ----

void sglib___torm_params_consistency_check_recursive(torm_params* t, int* pathdeep, int cdeep) {
  if (t == nullptr) {
    // The first null link reached sets the black count every other must meet.
    if (*pathdeep < 0)
      *pathdeep = cdeep;
    else
      check(*pathdeep == cdeep, "*pathdeep == cdeep");
    return;
  }
  check(t->left == nullptr || TORM_PARAM_CMP(t->left, t) <= 0,
        "t->left == NULL || TORM_PARAM_CMP(t->left, t) <= 0");
  check(t->right == nullptr || TORM_PARAM_CMP(t, t->right) <= 0,
        "t->right == NULL || TORM_PARAM_CMP(t, t->right) <= 0");
  check(t->color == kBlack || (is_black(t->left) && is_black(t->right)),
        "t->color == BLACK || (IS_BLACK(t->left) && IS_BLACK(t->right))");
  int below = cdeep + (t->color == kBlack ? 1 : 0);
  sglib___torm_params_consistency_check_recursive(t->left, pathdeep, below);
  sglib___torm_params_consistency_check_recursive(t->right, pathdeep, below);
}

// ---- iteration ----

// A filtered walk compares with the subcomparator when there is one,
// otherwise by key.
inline int compare_with_equalto(const sglib_torm_params_iterator* it, torm_params* node) {
  if (it->subcomparator != nullptr) return it->subcomparator(it->equalto, node);
  return TORM_PARAM_CMP(it->equalto, node);
}

// The first node below and including `t` that the filter calls equal.
torm_params* find_equal(const sglib_torm_params_iterator* it, torm_params* t) {
  while (t != nullptr) {
    int c = compare_with_equalto(it, t);
    if (c == 0) return t;
    t = c < 0 ? t->left : t->right;
  }
  return nullptr;
}

// Steps along the path until the deepest level has reached the walk's
// order. A level whose pass is 2 is popped without reading its node, so the
// caller may already have freed a node that a postorder walk reported.
void sglib__torm_params_it_compute_current_elem(sglib_torm_params_iterator* it) {
  it->currentelem = nullptr;
  while (it->pathi > 0) {
    int i = it->pathi - 1;
    if (it->pass[i] >= 2) {
      it->pathi--;
    } else {
      torm_params* node = it->path[i];
      torm_params* child = it->pass[i] == 0 ? node->left : node->right;
      if (it->equalto != nullptr) child = find_equal(it, child);
      it->pass[i]++;
      if (child != nullptr) {
        check(it->pathi < kMaxDepth, "the binary_tree is too deep");
        it->path[it->pathi] = child;
        it->pass[it->pathi] = 0;
        it->pathi++;
      }
    }
    if (it->pathi > 0 && it->pass[it->pathi - 1] == it->order) {
      it->currentelem = it->path[it->pathi - 1];
      return;
    }
  }
}

}  // namespace

// ---- the tree operations ----

TORM_EXPORT void sglib_torm_params_add(torm_params** tree, torm_params* elem) {
  elem->left = nullptr;
  elem->right = nullptr;
  sglib___torm_params_add_recursive(tree, elem);
  (*tree)->color = kBlack;
}

TORM_EXPORT int sglib___torm_params_delete_recursive(torm_params** tree, torm_params* elem) {
  torm_params* t = *tree;
  check(t != nullptr, "The element to delete not found in the tree,  use 'delete_if_member'");
  int c = compare_placing(elem, t);
  if (c < 0) {
    if (sglib___torm_params_delete_recursive(&t->left, elem))
      return sglib___torm_params_fix_left_deletion_discrepancy(tree);
    return 0;
  }
  if (c > 0) {
    if (sglib___torm_params_delete_recursive(&t->right, elem))
      return sglib___torm_params_fix_right_deletion_discrepancy(tree);
    return 0;
  }
  if (t->left != nullptr) {
    // The in-order predecessor moves into t's place with t's links and colour.
    torm_params* pred = nullptr;
    int shrank = sglib___torm_params_delete_rightmost_leaf(&t->left, &pred);
    pred->left = t->left;
    pred->right = t->right;
    pred->color = t->color;
    *tree = pred;
    if (shrank) return sglib___torm_params_fix_left_deletion_discrepancy(tree);
    return 0;
  }
  if (t->right != nullptr) {
    int shrank = t->color == kBlack && t->right->color == kBlack;
    t->right->color = kBlack;
    *tree = t->right;
    return shrank;
  }
  *tree = nullptr;
  return t->color == kBlack;
}

TORM_EXPORT void sglib_torm_params_delete(torm_params** tree, torm_params* elem) {
  sglib___torm_params_delete_recursive(tree, elem);
  if (*tree != nullptr) (*tree)->color = kBlack;
}

TORM_EXPORT torm_params* sglib_torm_params_find_member(torm_params* t, torm_params* elem) {
  while (t != nullptr) {
    int c = TORM_PARAM_CMP(elem, t);
    if (c == 0) return t;
    t = c < 0 ? t->left : t->right;
  }
  return nullptr;
}

TORM_EXPORT int sglib_torm_params_is_member(torm_params* t, torm_params* elem) {
  while (t != nullptr) {
    int c = compare_placing(elem, t);
    if (c == 0) return 1;
    t = c < 0 ? t->left : t->right;
  }
  return 0;
}

TORM_EXPORT int sglib_torm_params_delete_if_member(torm_params** tree, torm_params* elem, torm_params** memb) {
  *memb = sglib_torm_params_find_member(*tree, elem);
  if (*memb == nullptr) return 0;
  sglib_torm_params_delete(tree, *memb);
  return 1;
}

TORM_EXPORT int sglib_torm_params_add_if_not_member(torm_params** tree, torm_params* elem, torm_params** memb) {
  *memb = sglib_torm_params_find_member(*tree, elem);
  if (*memb != nullptr) return 0;
  sglib_torm_params_add(tree, elem);
  return 1;
}

TORM_EXPORT int sglib_torm_params_len(torm_params* t) {
  torm_params* path[kMaxDepth];
  int pathi = 0;
  int n = 0;
  torm_params* node = t;
  for (;;) {
    for (; node != nullptr; node = node->left) {
      check(pathi < kMaxDepth, "the binary_tree is too deep");
      path[pathi++] = node;
    }
    if (pathi == 0) return n;
    node = path[--pathi];
    n++;
    node = node->right;
  }
}

TORM_EXPORT void sglib___torm_params_consistency_check(torm_params* t) {
  check(t == nullptr || t->color == kBlack, "t == NULL || t->color == BLACK");
  int pathdeep = -1;
  sglib___torm_params_consistency_check_recursive(t, &pathdeep, 0);
}

// ---- iterators ----

TORM_EXPORT torm_params* sglib__torm_params_it_init(sglib_torm_params_iterator* it, torm_params* tree, int order,
                                                    int (*subcomparator)(torm_params*, torm_params*),
                                                    torm_params* equalto) {
  check(it != nullptr, "it != NULL");
  it->order = static_cast<short>(order);
  it->equalto = equalto;
  it->subcomparator = subcomparator;
  torm_params* start = equalto != nullptr ? find_equal(it, tree) : tree;
  it->currentelem = nullptr;
  if (start == nullptr) {
    it->pathi = 0;
    return nullptr;
  }
  it->path[0] = start;
  it->pass[0] = 0;
  it->pathi = 1;
  if (order == 0)
    it->currentelem = start;
  else
    sglib__torm_params_it_compute_current_elem(it);
  return it->currentelem;
}

TORM_EXPORT torm_params* sglib_torm_params_it_init(sglib_torm_params_iterator* it, torm_params* tree) {
  return sglib__torm_params_it_init(it, tree, 2, nullptr, nullptr);
}

TORM_EXPORT torm_params* sglib_torm_params_it_init_preorder(sglib_torm_params_iterator* it, torm_params* tree) {
  return sglib__torm_params_it_init(it, tree, 0, nullptr, nullptr);
}

TORM_EXPORT torm_params* sglib_torm_params_it_init_inorder(sglib_torm_params_iterator* it, torm_params* tree) {
  return sglib__torm_params_it_init(it, tree, 1, nullptr, nullptr);
}

TORM_EXPORT torm_params* sglib_torm_params_it_init_postorder(sglib_torm_params_iterator* it, torm_params* tree) {
  return sglib__torm_params_it_init(it, tree, 2, nullptr, nullptr);
}

TORM_EXPORT torm_params* sglib_torm_params_it_init_on_equal(sglib_torm_params_iterator* it, torm_params* tree,
                                                            int (*subcomparator)(torm_params*, torm_params*),
                                                            torm_params* equalto) {
  return sglib__torm_params_it_init(it, tree, 1, subcomparator, equalto);
}

TORM_EXPORT torm_params* sglib_torm_params_it_current(sglib_torm_params_iterator* it) { return it->currentelem; }

TORM_EXPORT torm_params* sglib_torm_params_it_next(sglib_torm_params_iterator* it) {
  sglib__torm_params_it_compute_current_elem(it);
  return it->currentelem;
}

// ---- nodes that own their texts ----

TORM_EXPORT int torm_params_add(torm_params** params, const char* key, const char* value) {
  if (params == nullptr || key == nullptr) return -EINVAL;
  torm_params lookup{};
  lookup.key = const_cast<char*>(key);
  if (sglib_torm_params_find_member(*params, &lookup) != nullptr) return -EEXIST;
  torm::Heap<torm_params> node(static_cast<torm_params*>(calloc(1, sizeof(torm_params))));
  if (!node) return -ENOMEM;
  torm::Heap<char> key_copy(strdup(key));
  if (!key_copy) return -ENOMEM;
  if (value == nullptr) return -ENOMEM;
  torm::Heap<char> value_copy(strdup(value));
  if (!value_copy) return -ENOMEM;
  node.get()->key = key_copy.release();
  node.get()->value = value_copy.release();
  sglib_torm_params_add(params, node.release());
  return 0;
}

TORM_EXPORT int torm_params_free(torm_params* params) {
  sglib_torm_params_iterator it;
  for (torm_params* p = sglib_torm_params_it_init_inorder(&it, params); p; p = sglib_torm_params_it_next(&it)) {
    free(p->key);
    free(p->value);
    p->key = nullptr;
    p->value = nullptr;
  }
  // A postorder walk never reads a node after reporting it.
  for (torm_params* p = sglib_torm_params_it_init(&it, params); p; p = sglib_torm_params_it_next(&it)) free(p);
  return 0;
}
