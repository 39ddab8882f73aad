// The file-name tests: whether a log file, by the group, tag or pool its
// name carries, may hold rows that pass a tree.
#include "src/report/filter/filter.h"

#include <stdint.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/lists/mdburl.h"

namespace {

// --- Tree walks without recursion ---------------------------------------

// Evaluates the AND/OR tree below root with leaf(node) -> bool for leaves:
// an empty tree or side passes, AND stops at a false left side, OR at a true
// one. Walks by the parent links, so it needs no stack.
template <class Leaf>
int eval_tree(FILTER_RULE *root, Leaf &&leaf) {
  if (root == nullptr) return 1;
  FILTER_RULE *node = root;
  int v = 0;
  for (;;) {
    for (;;) {
      if (node->operation == FILTER_LEAF) {
        v = leaf(node) ? 1 : 0;
        break;
      }
      if (node->operation != FILTER_AND && node->operation != FILTER_OR) {
        v = 0;
        break;
      }
      if (node->left != nullptr) {
        node = node->left;
        continue;
      }
      if (node->operation == FILTER_OR || node->right == nullptr) {
        v = 1;
        break;
      }
      node = node->right;
    }
    bool descend = false;
    while (node != root) {
      FILTER_RULE *p = node->parent;
      if (p == nullptr) return v;
      if (node == p->left) {
        if (p->right == nullptr) {
          if (p->operation == FILTER_OR) v = 1;  // an empty right side passes
        } else if (p->operation == FILTER_AND ? v : !v) {
          node = p->right;
          descend = true;
          break;
        }
      }
      node = p;
    }
    if (!descend) return v;
  }
}

}  // namespace

// --- File-name tests -------------------------------------------------------------

int check_filename_filter_recursive(FILTER_RULE *tree, int field, const char *text) {
  return eval_tree(tree, [&](FILTER_RULE *leaf) {
    if (leaf->comparetype != FILTER_EQ || leaf->datatype != field || leaf->valuekind != FILTER_VALUE_TEXT)
      return true;
    if (leaf->filename_substr == nullptr) {
      leaf->filename_substr = strdup(static_cast<const char *>(leaf->data));
      if (leaf->filename_substr == nullptr) return false;
      for (char *p = leaf->filename_substr; *p; ++p)
        if (*p == '_' || *p == '/') *p = '-';
    }
    return text != nullptr && strcmp(leaf->filename_substr, text) == 0;
  });
}

int check_filename_hash_filter_recursive(FILTER_RULE *tree, int field, int offset, int length, int pools,
                                         int chunk) {
  return eval_tree(tree, [&](FILTER_RULE *leaf) {
    if (leaf->comparetype != FILTER_EQ || leaf->datatype != field || pools < 1) return true;
    // The cache is kept per slice too: files hashed over another slice
    // with the same pool count must not reuse it.
    if (!(leaf->hashsize == pools && leaf->hashoffset == offset && leaf->hashlength == length) &&
        !filter_calc_hash(leaf, offset, length, pools))
      return true;
    return leaf->hashchunk == chunk;
  });
}

int filter_calc_hash(FILTER_RULE *leaf, int offset, int length, int pools) {
  if (leaf == nullptr || leaf->data == nullptr || pools < 1) return 0;
  int result;
  switch (leaf->datatype) {
    case FIELD_URI: case FIELD_USER: case FIELD_GROUP: {
      if (leaf->valuekind != FILTER_VALUE_TEXT) return 0;
      const char *s = static_cast<const char *>(leaf->data);
      size_t len = strlen(s);
      const char *part = s;
      size_t n = len;
      if (offset >= 0) {
        if (static_cast<size_t>(offset) >= len) return 0;  // nothing left to hash
        part = s + offset;
        n = len - static_cast<size_t>(offset);
      } else {
        size_t keep = static_cast<size_t>(-static_cast<int64_t>(offset));
        if (len > keep) {
          part = s + (len - keep);
          n = keep;
        }
      }
      if (length > 0 && n > static_cast<size_t>(length)) n = static_cast<size_t>(length);
      if (n > INT_MAX) return 0;
      result = static_cast<int>(mdburl_poolid(part, static_cast<int>(n), pools));
      break;
    }
    case FIELD_IP: {
      if (leaf->valuekind != FILTER_VALUE_ADDRESS) return 0;
      const auto *f = static_cast<const ipfilter *>(leaf->data);
      unsigned char bytes[16], mask[16];
      int nbytes;
      if (f->ip.family == AF_INET) {
        nbytes = 4;
        uint32_t be = htonl(f->ip.addr.ip), mbe = htonl(f->mask.addr.ip);
        memcpy(bytes, &be, 4);
        memcpy(mask, &mbe, 4);
      } else if (f->ip.family == AF_INET6) {
        nbytes = 16;
        memcpy(bytes, &f->ip.addr.ip6, 16);
        memcpy(mask, &f->mask.addr.ip6, 16);
      } else {
        return 0;
      }
      int whole = nbytes, r = 0;
      if (length > 0) {
        if (length > nbytes * 8) return 0;  // past the address: no chunk
        whole = length / 8;
        r = length % 8;
      }
      bool masked = f->mask.family != 0;
      unsigned sum = 0;
      for (int i = 0; i < whole; ++i) {
        if (masked && mask[i] != 0xFF) return 0;
        sum += bytes[i];
      }
      if (r != 0) {
        if (masked && mask[whole] < ((0xFFu << (8 - r)) & 0xFFu)) return 0;
        sum += static_cast<unsigned>(bytes[whole]) >> (8 - r);
      }
      result = static_cast<int>(sum % static_cast<unsigned>(pools));
      break;
    }
    case FIELD_DENIED_FLAG: {
      if (leaf->valuekind != FILTER_VALUE_DENIED) return 0;
      result = (*static_cast<const uint8_t *>(leaf->data) == 1 && pools != 1) ? 1 : 0;
      break;
    }
    default:
      return 0;
  }
  leaf->hashsize = pools;
  leaf->hashoffset = offset;
  leaf->hashlength = length;
  leaf->hashchunk = result;
  return 1;
}
