/* libtorm: ordered key/value parameter tree (red-black, intrusive). */
#ifndef LIBTORM_PARAM_H
#define LIBTORM_PARAM_H

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct torm_param_t {
  char* key;
  char* value;
  struct torm_param_t* left;
  struct torm_param_t* right;
  char color; /* 0 black, 1 red */
} torm_params;

#define TORM_PARAM_CMP(x, y) strcmp((x)->key, (y)->key)

struct sglib_torm_params_iterator {
  torm_params* currentelem;
  signed char pass[128];
  torm_params* path[128];
  short pathi;
  short order;
  torm_params* equalto;
  int (*subcomparator)(torm_params*, torm_params*);
};

void sglib_torm_params_add(torm_params** tree, torm_params* elem);
void sglib_torm_params_delete(torm_params** tree, torm_params* elem);
torm_params* sglib_torm_params_find_member(torm_params* t, torm_params* elem);
int sglib_torm_params_is_member(torm_params* t, torm_params* elem);
int sglib_torm_params_delete_if_member(torm_params** tree, torm_params* elem, torm_params** memb);
int sglib_torm_params_add_if_not_member(torm_params** tree, torm_params* elem, torm_params** memb);
int sglib_torm_params_len(torm_params* t);

torm_params* sglib_torm_params_it_init(struct sglib_torm_params_iterator* it, torm_params* tree);
torm_params* sglib_torm_params_it_init_preorder(struct sglib_torm_params_iterator* it, torm_params* tree);
torm_params* sglib_torm_params_it_init_inorder(struct sglib_torm_params_iterator* it, torm_params* tree);
torm_params* sglib_torm_params_it_init_postorder(struct sglib_torm_params_iterator* it, torm_params* tree);
torm_params* sglib_torm_params_it_init_on_equal(struct sglib_torm_params_iterator* it, torm_params* tree,
                                                int (*subcomparator)(torm_params*, torm_params*),
                                                torm_params* equalto);
torm_params* sglib__torm_params_it_init(struct sglib_torm_params_iterator* it, torm_params* tree, int order,
                                        int (*subcomparator)(torm_params*, torm_params*),
                                        torm_params* equalto);
torm_params* sglib_torm_params_it_current(struct sglib_torm_params_iterator* it);
torm_params* sglib_torm_params_it_next(struct sglib_torm_params_iterator* it);

void sglib___torm_params_consistency_check(torm_params* t);
int sglib___torm_params_delete_recursive(torm_params** tree, torm_params* elem);

int torm_params_add(torm_params** params, const char* key, const char* value);
int torm_params_free(torm_params* params);

#ifdef __cplusplus
}
#endif

#endif
