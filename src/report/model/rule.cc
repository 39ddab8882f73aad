// The rule tree's nodes: building and releasing them (rule.h).
#include "src/report/model/rule.h"

#include <regex.h>

#include <cstdlib>
#include <new>

namespace {

void free_value(FILTER_RULE *r) {
  if (r->data == nullptr) return;
  switch (r->valuekind) {
    case FILTER_VALUE_REGEX:
      regfree(static_cast<regex_t *>(r->data));
      free(r->data);
      break;
    case FILTER_VALUE_CATEGORY:
      cat_free(static_cast<cat_t *>(r->data));
      break;
    default:
      free(r->data);
      break;
  }
  r->data = nullptr;
}

void free_node(FILTER_RULE *r) {
  free_value(r);
  free(r->filename_substr);
  delete r;
}

}  // namespace

// --- Building ---------------------------------------------------------------

FILTER_RULE *new_filter_data_node(int comparetype, int datatype, void *value, filter_value_kind kind) {
  auto *r = new (std::nothrow) FILTER_RULE;
  if (r == nullptr) {
    FILTER_RULE tmp;
    tmp.data = value;
    tmp.valuekind = kind;
    free_value(&tmp);
    return nullptr;
  }
  r->comparetype = comparetype;
  r->datatype = datatype;
  r->data = value;
  r->valuekind = kind;
  return r;
}

FILTER_RULE *new_filter_op_node(int kind, FILTER_RULE *left, FILTER_RULE *right) {
  FILTER_RULE *r = nullptr;
  if (kind == FILTER_AND || kind == FILTER_OR) r = new (std::nothrow) FILTER_RULE;
  if (r == nullptr) {
    free_filter_rule(left);
    free_filter_rule(right);
    return nullptr;
  }
  r->operation = kind;
  r->left = left;
  r->right = right;
  if (left) left->parent = r;
  if (right) right->parent = r;
  return r;
}

FILTER_RULE *report_definition_add_to_filter(FILTER_RULE *old, FILTER_RULE *newf, int kind) {
  if (newf == nullptr) return old;
  if (old == nullptr) return newf;
  return new_filter_op_node(kind, newf, old);
}

void free_filter_rule(FILTER_RULE *tree) {
  // Rotates each left child up so that every node is freed with an empty
  // left side: no recursion, no stack.
  FILTER_RULE *n = tree;
  while (n != nullptr) {
    if (n->left != nullptr) {
      FILTER_RULE *l = n->left;
      n->left = l->right;
      l->right = n;
      n = l;
    } else {
      FILTER_RULE *r = n->right;
      free_node(n);
      n = r;
    }
  }
}

int filter_tree_has_field(const FILTER_RULE *tree, int field) {
  auto *root = const_cast<FILTER_RULE *>(tree);
  if (root == nullptr) return 0;
  // An OR tree of "is this leaf on field" finds any such leaf.
  bool found = false;
  FILTER_RULE *node = root;
  // Depth-first by parent links: down the left, then each right side.
  for (;;) {
    while (node->operation != FILTER_LEAF && (node->left || node->right))
      node = node->left ? node->left : node->right;
    if (node->operation == FILTER_LEAF && node->datatype == field) found = true;
    if (found) return 1;
    for (;;) {
      if (node == root) return 0;
      FILTER_RULE *p = node->parent;
      if (p == nullptr) return 0;
      if (node == p->left && p->right) {
        node = p->right;
        break;
      }
      node = p;
    }
  }
}
