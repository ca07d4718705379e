/* SPDX-License-Identifier: MIT */
/**
 * @file param.h
 * @brief The ordered key/value parameter tree (an intrusive red-black tree)
 *
 * A tree is a pointer to its root node, `torm_params*`; the empty tree is a null pointer.
 * Operations that can change the root take the address of that pointer.
 *
 * Two layers:
 * - the tree operations `sglib_torm_params_*` link, unlink, find and walk nodes that the caller
 *   allocates. They never allocate, copy or free anything: the nodes, keys and values stay the
 *   caller's, before, during and after their time in the tree.
 * - `torm_params_add` and `torm_params_free` own their data: the first allocates a node holding
 *   private heap copies of a key and a value, the second releases a whole tree built that way.
 *
 * Order: nodes are ordered by `TORM_PARAM_CMP`, the byte-wise, case-sensitive `strcmp` of their
 * `key` texts. The operations that place or locate one particular node (`sglib_torm_params_add`,
 * `sglib_torm_params_delete`, `sglib_torm_params_is_member`,
 * `sglib___torm_params_delete_recursive`) break a tie between equal keys by the nodes' memory
 * addresses, the lower address to the left; so a tree built with `sglib_torm_params_add` may
 * hold several nodes with the same key, side by side in key order. The searches
 * (`sglib_torm_params_find_member`, `sglib_torm_params_delete_if_member`,
 * `sglib_torm_params_add_if_not_member` and the filtered walk) compare keys only.
 * `torm_params_add` never makes two nodes with the same key.
 *
 * Broken preconditions are programming errors: the operations that check them end the process
 * with `abort` (`SIGABRT`) after one line on standard error in the usual assertion format, which
 * names the source file, the line, the function and the failed condition (the condition texts are
 * quoted at each operation). These checks are part of every build; they do not depend on `NDEBUG`.
 * Nothing in this header logs through the logging facility.
 *
 * No operation takes a lock; the caller serialises every operation on one tree. Any change to a
 * tree invalidates every iterator walking it, with one exception: freeing the node that a
 * postorder walk has just reported (which is how `torm_params_free` releases a tree).
 */
#ifndef LIBTORM_PARAM_H
#define LIBTORM_PARAM_H

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief One node of the ordered key/value tree; a tree is a pointer to its root node
 *
 * The tree writes `left`, `right` and `color` and reads `key`; it never looks at `value`.
 * A node is in at most one tree at a time.
 *
 * @see torm_params_add, torm_params_free, sglib_torm_params_add, sglib_torm_params_find_member
 */
typedef struct torm_param_t {
  char* key;                  /**< NUL-terminated ordering key. Must not be null while the node is
                                   linked or used as a lookup record. Heap text owned by the tree's
                                   holder for nodes made by `torm_params_add`. */
  char* value;                /**< NUL-terminated value; never read by the tree operations. Heap text
                                   owned by the tree's holder for nodes made by `torm_params_add`. */
  struct torm_param_t* left;  /**< Subtree of the keys that order before or equal; cleared and set by
                                   the tree. */
  struct torm_param_t* right; /**< Subtree of the keys that order after or equal; cleared and set by
                                   the tree. */
  char color; /**< 0 black, 1 red; set by the tree. */
} torm_params;

/**
 * @def TORM_PARAM_CMP
 * @brief Compares two nodes by key: `strcmp` of `(x)->key` and `(y)->key`
 *
 * Negative when `x`'s key orders before `y`'s, 0 when they are equal, positive when after; the
 * comparison is byte-wise and case-sensitive. Both nodes and both keys must not be null. This is
 * the order of every tree; ties between equal keys are broken by address only where an
 * operation says so.
 */
#define TORM_PARAM_CMP(x, y) strcmp((x)->key, (y)->key)

/**
 * @brief The state of one walk over a tree, held by the caller (usually on the stack)
 *
 * Filled by the initialisers; no allocation is involved and nothing needs releasing. A walk can
 * hold at most 128 levels, which a valid red-black tree reaches only past 2^64 nodes.
 *
 * @see sglib_torm_params_it_init_inorder, sglib_torm_params_it_next
 */
struct sglib_torm_params_iterator {
  torm_params* currentelem; /**< The node last reported; null when the walk is over. */
  signed char pass[128];    /**< Per path level: 0 neither subtree entered yet, 1 left subtree done,
                                 2 both done. */
  torm_params* path[128];   /**< The nodes from the walk's start node down to the present
                                 position. */
  short pathi;              /**< Number of `path` entries in use; 0 once the walk is over. */
  short order;              /**< 0 preorder, 1 inorder (ascending keys), 2 postorder. */
  torm_params* equalto;     /**< Null, or the node whose equals a filtered walk visits. */
  int (*subcomparator)(torm_params*, torm_params*); /**< Null (compare keys), or the comparison
                                                         of a filtered walk against `equalto`. */
};

/**
 * @brief Links a node into a tree
 *
 * Clears `elem`'s `left` and `right`, inserts it by key (equal keys by address, the lower
 * address to the left), repairs the red-black balance on the way back up and colours the root
 * black; the root may change. There is no test for an equal key: with one present, both nodes
 * stay in the tree. Use `sglib_torm_params_add_if_not_member` or `torm_params_add` to keep keys
 * unique.
 *
 * @param[in,out] tree  Address of the root pointer (`*tree` null for an empty tree). Must not be
 *                      null.
 * @param[in,out] elem  The node to link. Must not be null, its `key` must not be null, and it must
 *                      not be linked in any tree already (the tree would be corrupted).
 *
 * @return Nothing.
 *
 * @par Ownership
 * The tree holds `elem` but does not own it: the node, its key and its value stay the caller's,
 * who must keep them alive and the key unchanged while the node is linked.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block. Time and recursion depth grow with the tree's height (about twice the base-2
 * logarithm of the node count at most).
 *
 * @see sglib_torm_params_add_if_not_member, torm_params_add, sglib_torm_params_delete
 */
void sglib_torm_params_add(torm_params** tree, torm_params* elem);

/**
 * @brief Unlinks one particular node from a tree
 *
 * Locates the very node `elem` (by key, then by address), unlinks it, repairs the red-black
 * balance and colours a non-empty root black; the root may change. Nodes are moved, never
 * copied, so every other node keeps its key and value. The unlinked node is not freed.
 *
 * @param[in,out] tree  Address of the root pointer. Must not be null.
 * @param[in]     elem  The node to unlink; it must be linked in this tree (the node itself, not a
 *                      node with an equal key). Must not be null.
 *
 * @return Nothing.
 *
 * @par Ownership
 * `elem` goes back to the caller, unlinked; for a node made by `torm_params_add` the caller frees
 * its `key`, its `value` and the node itself with `free`.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block. Time and recursion depth grow with the tree's height.
 *
 * @par Ending the process
 * Aborts with "The element to delete not found in the tree,  use 'delete_if_member'" when `elem`
 * is not in the tree (an empty tree included). The balance repairs assert colour relations that a
 * valid tree guarantees (for instance "t->right != NULL"); they fire only on a tree that was
 * already corrupt.
 *
 * @see sglib_torm_params_delete_if_member, sglib_torm_params_is_member
 */
void sglib_torm_params_delete(torm_params** tree, torm_params* elem);

/**
 * @brief Finds a node whose key equals a lookup record's key
 *
 * Descends from the root, left while the sought key orders before, right while after, and stops
 * at the first node with an equal key. With several nodes of that key, this is the one nearest the
 * root on the search path, not necessarily the first in key order.
 *
 * @param[in] t     The root; null for an empty tree.
 * @param[in] elem  Lookup record: only its `key` is read, which must not be null; the record itself
 *                  need not be in the tree. Must not be null.
 *
 * @return The node found, or null when no node has that key.
 *
 * @par Ownership
 * The node found stays in the tree; nothing changes hands.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block. Time grows with the tree's height.
 */
torm_params* sglib_torm_params_find_member(torm_params* t, torm_params* elem);

/**
 * @brief Tells whether this very node is linked in a tree
 *
 * Descends by key, then by address, as deletion does; a different node with an equal key does not
 * count.
 *
 * @param[in] t     The root; null for an empty tree.
 * @param[in] elem  The node asked about; its `key` must not be null. Must not be null.
 *
 * @return 1 when `elem` itself is in the tree, else 0.
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block. Time grows with the tree's height.
 */
int sglib_torm_params_is_member(torm_params* t, torm_params* elem);

/**
 * @brief Unlinks the node whose key equals a lookup record's key, if there is one
 *
 * Sets `*memb` to what `sglib_torm_params_find_member` finds for `elem`; when that is a node,
 * unlinks that node (not `elem`) as `sglib_torm_params_delete` does.
 *
 * @param[in,out] tree  Address of the root pointer. Must not be null.
 * @param[in]     elem  Lookup record: only its `key` is read, which must not be null. Must not be
 *                      null.
 * @param[out]    memb  Receives the unlinked node, or null when no node has the key. Must not be
 *                      null.
 *
 * @return 1 when a node was unlinked; 0 when none has the key (the tree is unchanged).
 *
 * @par Ownership
 * The node in `*memb` goes back to the caller, unlinked and not freed; for a node made by
 * `torm_params_add` the caller frees its `key`, its `value` and the node with `free`.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block. Time and recursion depth grow with the tree's height.
 *
 * @par Ending the process
 * Only on a tree that was already corrupt, through the balance repairs of the deletion.
 */
int sglib_torm_params_delete_if_member(torm_params** tree, torm_params* elem, torm_params** memb);

/**
 * @brief Links a node unless a node with an equal key is already in the tree
 *
 * Sets `*memb` to what `sglib_torm_params_find_member` finds for `elem`; when that is null, links
 * `elem` as `sglib_torm_params_add` does.
 *
 * @param[in,out] tree  Address of the root pointer. Must not be null.
 * @param[in,out] elem  The node to link. Must not be null, its `key` must not be null, and it must
 *                      not be linked in any tree already.
 * @param[out]    memb  Receives the node already present with that key, or null when `elem` was
 *                      linked. Must not be null.
 *
 * @return 1 when `elem` was linked; 0 when a node with its key was present (the tree is unchanged
 *         and `elem` is not touched).
 *
 * @par Ownership
 * As `sglib_torm_params_add`: a linked `elem` stays the caller's. When 0 is returned, `elem` is
 * still the caller's to release.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block. Time and recursion depth grow with the tree's height.
 */
int sglib_torm_params_add_if_not_member(torm_params** tree, torm_params* elem, torm_params** memb);

/**
 * @brief Counts the nodes of a tree
 *
 * Walks the tree in key order without recursion, with a fixed path of 128 entries on the stack;
 * it does not use an iterator record.
 *
 * @param[in] t  The root; null for an empty tree.
 *
 * @return The number of nodes, 0 or more (0 for an empty tree).
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block. Visits every node.
 *
 * @par Ending the process
 * Aborts with "the binary_tree is too deep" when the path would need more than 128 levels, which
 * only a corrupt tree gives.
 */
int sglib_torm_params_len(torm_params* t);

/**
 * @brief Starts a postorder walk over a whole tree
 *
 * The same as `sglib_torm_params_it_init_postorder`: each node is reported after both of its
 * subtrees. This is not key order; use `sglib_torm_params_it_init_inorder` for that. A postorder
 * walk never reads a node again once it has reported it, so the caller may free each node as it
 * is reported (as `torm_params_free` does).
 *
 * @param[out] it    The iterator record to fill. Must not be null.
 * @param[in]  tree  The root; null for an empty tree.
 *
 * @return The first node of the walk, or null for an empty tree.
 *
 * @par Ownership
 * The iterator holds nothing that needs releasing; the nodes stay where they were.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @par Ending the process
 * Aborts with the failed condition "it != NULL" when `it` is null, and with "the binary_tree is
 * too deep" on a tree deeper than 128 levels (only a corrupt tree).
 *
 * @see sglib_torm_params_it_next, sglib__torm_params_it_init
 */
torm_params* sglib_torm_params_it_init(struct sglib_torm_params_iterator* it, torm_params* tree);

/**
 * @brief Starts a preorder walk over a whole tree
 *
 * Each node is reported on arrival, before its left and then its right subtree; the root comes
 * first.
 *
 * @param[out] it    The iterator record to fill. Must not be null.
 * @param[in]  tree  The root; null for an empty tree.
 *
 * @return The first node of the walk (the root), or null for an empty tree.
 *
 * @par Ownership
 * The iterator holds nothing that needs releasing.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @par Ending the process
 * Aborts with the failed condition "it != NULL" when `it` is null.
 *
 * @see sglib_torm_params_it_next
 */
torm_params* sglib_torm_params_it_init_preorder(struct sglib_torm_params_iterator* it, torm_params* tree);

/**
 * @brief Starts an inorder walk over a whole tree: ascending key order
 *
 * Each node is reported after its left subtree and before its right one, so the keys come in
 * ascending `strcmp` order (nodes with equal keys in the order of their addresses).
 *
 * @param[out] it    The iterator record to fill. Must not be null.
 * @param[in]  tree  The root; null for an empty tree.
 *
 * @return The node with the lowest key, or null for an empty tree.
 *
 * @par Ownership
 * The iterator holds nothing that needs releasing.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @par Ending the process
 * Aborts with the failed condition "it != NULL" when `it` is null, and with "the binary_tree is
 * too deep" on a tree deeper than 128 levels (only a corrupt tree).
 *
 * @see sglib_torm_params_it_next
 */
torm_params* sglib_torm_params_it_init_inorder(struct sglib_torm_params_iterator* it, torm_params* tree);

/**
 * @brief Starts a postorder walk over a whole tree
 *
 * Each node is reported after both of its subtrees; the root comes last. A reported node is never
 * read again by the walk, so the caller may free it before asking for the next one.
 *
 * @param[out] it    The iterator record to fill. Must not be null.
 * @param[in]  tree  The root; null for an empty tree.
 *
 * @return The first node of the walk (the leftmost leaf), or null for an empty tree.
 *
 * @par Ownership
 * The iterator holds nothing that needs releasing.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @par Ending the process
 * Aborts with the failed condition "it != NULL" when `it` is null, and with "the binary_tree is
 * too deep" on a tree deeper than 128 levels (only a corrupt tree).
 *
 * @see sglib_torm_params_it_next
 */
torm_params* sglib_torm_params_it_init_postorder(struct sglib_torm_params_iterator* it, torm_params* tree);

/**
 * @brief Starts an inorder walk over the nodes that equal a given node
 *
 * The walk starts at the first node that a search from the root finds equal to `equalto`, and
 * every child it steps into is replaced in the same way by the first equal node that a search
 * from that child finds; so it reports every equal node, in ascending order, and no other.
 * Equality means that `subcomparator(equalto, node)` returns 0, or without a subcomparator, that
 * the keys are equal (`TORM_PARAM_CMP`). With several nodes of one key and no subcomparator,
 * they come in the order of their addresses.
 *
 * @param[out] it             The iterator record to fill. Must not be null.
 * @param[in]  tree           The root; null for an empty tree.
 * @param[in]  subcomparator  Null (compare keys), or a function called with `equalto` first and a
 *                            node second, returning negative, 0 or positive as `equalto` orders
 *                            before, equal to or after the node. It must agree with the tree's key
 *                            order: placing `equalto` before a node, it places it before every
 *                            later node, and after a node, after every earlier one. It may so
 *                            treat a run of neighbouring keys (a prefix, say) as equal.
 * @param[in]  equalto        The node to compare against; only the subcomparator (or the key
 *                            comparison) reads it, and it need not be in the tree. Null gives an
 *                            ordinary inorder walk over the whole tree, and `subcomparator` is
 *                            then not used.
 *
 * @return The first equal node, or null when there is none (or the tree is empty).
 *
 * @par Ownership
 * The iterator holds nothing that needs releasing.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @par Ending the process
 * Aborts with the failed condition "it != NULL" when `it` is null, and with "the binary_tree is
 * too deep" on a tree deeper than 128 levels (only a corrupt tree).
 *
 * @see sglib_torm_params_it_next, sglib_torm_params_find_member
 */
torm_params* sglib_torm_params_it_init_on_equal(struct sglib_torm_params_iterator* it, torm_params* tree,
                                                int (*subcomparator)(torm_params*, torm_params*),
                                                torm_params* equalto);

/**
 * @brief Starts a walk in a given order, optionally over the equal nodes only
 *
 * The general initialiser behind the five others: `sglib_torm_params_it_init` and
 * `sglib_torm_params_it_init_postorder` pass order 2, `sglib_torm_params_it_init_preorder` 0,
 * `sglib_torm_params_it_init_inorder` 1 (all without a filter) and
 * `sglib_torm_params_it_init_on_equal` 1 with its filter. Records the order and the filter,
 * puts the start node (the root, or the first equal node for a filtered walk) on the path and,
 * except in preorder, advances at once to the first node to report.
 *
 * @param[out] it             The iterator record to fill. Must not be null.
 * @param[in]  tree           The root; null for an empty tree.
 * @param[in]  order          0 preorder, 1 inorder, 2 postorder. Any other value walks the tree
 *                            but reports no node.
 * @param[in]  subcomparator  As for `sglib_torm_params_it_init_on_equal`; used only with a
 *                            non-null `equalto`.
 * @param[in]  equalto        Null for a walk over the whole tree, or the node whose equals are
 *                            visited, as for `sglib_torm_params_it_init_on_equal`.
 *
 * @return The first node of the walk, or null when there is none.
 *
 * @par Ownership
 * The iterator holds nothing that needs releasing.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @par Ending the process
 * Aborts with the failed condition "it != NULL" when `it` is null, and with "the binary_tree is
 * too deep" on a tree deeper than 128 levels (only a corrupt tree).
 *
 * @see sglib_torm_params_it_next
 */
torm_params* sglib__torm_params_it_init(struct sglib_torm_params_iterator* it, torm_params* tree, int order,
                                        int (*subcomparator)(torm_params*, torm_params*),
                                        torm_params* equalto);

/**
 * @brief Gives the node a walk reported last
 *
 * @param[in] it  An iterator record filled by one of the initialisers. Must not be null.
 *
 * @return The node last reported (by the initialiser or `sglib_torm_params_it_next`), or null
 *         when the walk is over.
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 */
torm_params* sglib_torm_params_it_current(struct sglib_torm_params_iterator* it);

/**
 * @brief Advances a walk to its next node
 *
 * The tree must not have changed since the walk began, except that a postorder walk allows the
 * node it reported last to have been freed.
 *
 * @param[in,out] it  An iterator record filled by one of the initialisers. Must not be null.
 *
 * @return The next node, or null at the end of the walk (and on every call after it).
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @par Ending the process
 * Aborts with "the binary_tree is too deep" when the walk would need more than 128 levels, which
 * only a corrupt tree gives.
 */
torm_params* sglib_torm_params_it_next(struct sglib_torm_params_iterator* it);

/**
 * @brief Verifies the red-black invariants of a tree, ending the process on a broken one
 *
 * Walks the tree recursively and tests: the root is null or black; each node's left child's key
 * orders at or before its own and its own at or before its right child's; a red node has no red
 * child; every path from the root to a null link passes the same number of black nodes. A test
 * aid: a tree built and changed only through these operations always passes.
 *
 * @param[in] t  The root; null for an empty tree (which passes).
 *
 * @return Nothing; returning at all means that the tree passed.
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block. Visits every node, recursing to the tree's height.
 *
 * @par Ending the process
 * Aborts on the first broken invariant, naming its condition: "t == NULL || t->color == BLACK",
 * "t->left == NULL || TORM_PARAM_CMP(t->left, t) <= 0",
 * "t->right == NULL || TORM_PARAM_CMP(t, t->right) <= 0",
 * "t->color == BLACK || (IS_BLACK(t->left) && IS_BLACK(t->right))" or "*pathdeep == cdeep".
 */
void sglib___torm_params_consistency_check(torm_params* t);

/**
 * @brief Performs the recursive step of deletion; use sglib_torm_params_delete instead
 *
 * Unlinks `elem` from the subtree at `*tree` and repairs the balance below, but does not colour
 * the root black afterwards, which `sglib_torm_params_delete` does. Exported only because the
 * deletion is built on it.
 *
 * @param[in,out] tree  Address of the subtree's root pointer. Must not be null.
 * @param[in]     elem  The node to unlink; it must be linked in that subtree. Must not be null.
 *
 * @return 1 when the subtree's black height shrank (the caller's level must repair it), else 0.
 *
 * @par Ownership
 * As `sglib_torm_params_delete`: `elem` goes back to the caller, not freed.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block. Recursion depth grows with the tree's height.
 *
 * @par Ending the process
 * As `sglib_torm_params_delete`: aborts with "The element to delete not found in the tree,  use
 * 'delete_if_member'" when `elem` is not in the subtree, and in the repairs of a corrupt tree.
 */
int sglib___torm_params_delete_recursive(torm_params** tree, torm_params* elem);

/**
 * @brief Adds a private copy of a key and a value, unless the key is already present
 *
 * Looks `key` up first: when a node has it, nothing changes (the first value for a key wins).
 * Otherwise allocates a zeroed node, copies `key` and `value` to new heap texts, stores them in
 * the node and links it with `sglib_torm_params_add` (the root may change). The caller's texts
 * are never retained.
 *
 * @param[in,out] params  Address of the root pointer (`*params` null for an empty tree). Must not
 *                        be null.
 * @param[in]     key     NUL-terminated key. Must not be null.
 * @param[in]     value   NUL-terminated value. Must not be null (a null value is refused as
 *                        below).
 *
 * @return 0 when the node was added; otherwise a negative errno value, with the tree unchanged and
 *         nothing leaked:
 * @retval 0        Added.
 * @retval -EINVAL  `params` or `key` is null.
 * @retval -EEXIST  A node with that key is already in the tree; its value is kept.
 * @retval -ENOMEM  The node or a copy could not be allocated, or `value` is null.
 *
 * @par Ownership
 * The new node, its `key` and its `value` are heap blocks owned by the holder of the tree, who
 * releases them all with `torm_params_free` (or, for one node unlinked by a delete, with `free` on
 * its `key`, its `value` and the node).
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @see torm_params_free, sglib_torm_params_find_member
 */
int torm_params_add(torm_params** params, const char* key, const char* value);

/**
 * @brief Releases a whole tree built with torm_params_add
 *
 * Frees every node's `key` and `value` (setting both to null) in one inorder walk, then every node
 * in a postorder walk, each the moment it is reported. The caller's root pointer is not changed,
 * since it is received by value: set it to null, or discard it, afterwards.
 *
 * @param[in] params  The root; null for an empty tree (nothing is done). Every node, key and value
 *                    in the tree must be a heap block from `malloc`, as `torm_params_add` makes
 *                    them (a null key or value is accepted); do not pass a tree holding nodes the
 *                    caller owns otherwise.
 *
 * @return Always 0.
 *
 * @par Ownership
 * Every node, key and value of the tree is freed; no pointer into the tree may be used afterwards.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @par Ending the process
 * Only on a tree deeper than 128 levels (a corrupt one): "the binary_tree is too deep".
 *
 * @see torm_params_add
 */
int torm_params_free(torm_params* params);

#ifdef __cplusplus
}
#endif

#endif
