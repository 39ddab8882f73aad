// The rule parser: the tokens of a definition's filter and threshold lines
// into rule trees (filter.h; the trees' nodes are built and released in
// src/report/model/rule.cc).
#include "src/report/filter/filter.h"

#include <locale.h>
#include <stdint.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/base64.h"
#include "lib/base/kxregex.h"
#include "lib/base/kxstring.h"
#include "lib/record/policyevent.h"
#include "src/report/fields/fields.h"
#include "src/report/filter/leaf.h"
#include "src/report/model/report.h"
#include "src/report/lists/reportlists.h"
#include "src/report/model/status.h"

using namespace filter_detail;

namespace {

// --- What the filter needs of the report run -----------------------------

// Records a "(def)" error text in the run (arg fills a %s); no run: none.
void filter_glue_error(REPORT *rep, const char *format, const char *arg) {
  if (rep == nullptr) return;
  if (arg == nullptr) {
    status_add_error(rep, "%s", format);
    return;
  }
  std::string_view f(format);
  size_t at = f.find("%s");
  std::string text(f.substr(0, at));
  if (at != std::string_view::npos) {
    text += arg;
    text += f.substr(at + 2);
  }
  status_add_error(rep, "%s", text.c_str());
}

// A rule on the search terms needs the run's search-engine list.
void filter_glue_attach_search_terms(REPORT *rep) {
  if (rep != nullptr) rep->searchterms = report_definition_get_search_terms_list(rep);
}

// Replaces the definition's category filter with a copy of set.
bool filter_glue_set_cat_filter(REPORT_DEFINITION *def, const cat_t *set) {
  if (def == nullptr) return true;
  cat_t *copy = cat_dup(set);
  if (copy == nullptr) return false;
  cat_free(def->cat_filter);
  def->cat_filter = copy;
  return true;
}

}  // namespace

namespace filter_detail {

field_kind kind_of_field(int field) {
  switch (field) {
    case 7: case 31: case 33: case 34: case 35: case 36: case 43: case 44: case 45: case 63:
    case 9: case 10: case 11: case 12: case 13: case 14: case 15: case 16: case 17:
    case 52: case 65: case 66:
      return KIND_NUMBER;
    case 2: case 47: case 50:
      return KIND_ADDRESS;
    case 1: case 3: case 4: case 32: case 53: case 64: case 70:
      return KIND_TEXT;
    case 5: case 8: case 54: case 60: case 61: case 62:
      return KIND_CATEGORY;
    case 6:
      return KIND_DENIED;
    default:
      return KIND_OTHER;
  }
}

}  // namespace filter_detail

namespace {

// Category numbers of one rule; more than this is not a list of categories.
constexpr size_t kMaxRuleCategories = 4096;

// Filters run on every record: past this many nodes (an alternation of some
// ten thousand domains), or where glibc's cost explodes, a pattern is
// refused (lib/base/kxregex.h).
constexpr long long kRegexMaxNodes = 1LL << 18;


// Expressions are compiled in the "C" locale of this thread only: matching
// is then byte by byte, whatever locale the daemon runs in, and glibc's
// regexec keeps no per-call buffers (in a multibyte locale it allocates
// wide-character copies of the text on every call).
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

regex_t *compile_regex(const char *pattern) {
  auto *re = static_cast<regex_t *>(malloc(sizeof(regex_t)));
  if (re == nullptr) return nullptr;
  locale_t loc = c_locale();
  locale_t old = loc ? uselocale(loc) : static_cast<locale_t>(nullptr);
  int rc = kxregex_compile(re, pattern, REG_EXTENDED | REG_NOSUB, kRegexMaxNodes);
  if (loc) uselocale(old);
  if (rc != 0) {
    free(re);
    return nullptr;
  }
  return re;
}

// --- Reading operands ---------------------------------------------------

// The whole token as an unsigned decimal; false for anything else (signs,
// blanks, trailing text, values past 64 bits).
bool parse_u64(const char *s, uint64_t *out) {
  if (s == nullptr || *s == '\0') return false;
  uint64_t v = 0;
  for (const char *p = s; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    unsigned d = static_cast<unsigned>(*p - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// A number operand as the C library's unsigned conversion reads it: blanks
// around it, an optional sign (a minus negates in 64 bits, so a relative
// date of -86400 keeps its low 32 bits), then digits. Refused besides what
// strtoull refuses: text after the digits and values past 64 bits, which
// strtoull would cut silently.
bool parse_number_operand(const char *s, uint64_t *out) {
  if (s == nullptr) return false;
  while (isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  std::string digits(s);
  while (!digits.empty() && isspace(static_cast<unsigned char>(digits.back()))) digits.pop_back();
  uint64_t v = 0;
  if (!parse_u64(digits.c_str(), &v)) return false;
  *out = negative ? 0 - v : v;
  return true;
}

bool is_decimal(const char *s) {
  uint64_t v;
  return parse_u64(s, &v);
}

// An address with an optional "/prefix" into an ipfilter (row form).
bool parse_address(const char *text, ipfilter *out) {
  std::string addr(text);
  std::string prefix;
  size_t slash = addr.find('/');
  bool has_prefix = slash != std::string::npos;
  if (has_prefix) {
    prefix = addr.substr(slash + 1);
    addr.resize(slash);
  }
  memset(out, 0, sizeof(*out));
  if (kxnet_aton(addr.c_str(), &out->ip) != 0) return false;
  if (out->ip.family != AF_INET && out->ip.family != AF_INET6) return false;
  if (out->ip.family == AF_INET) out->ip.addr.ip = ntohl(out->ip.addr.ip);
  if (!has_prefix) return true;
  uint64_t bits = 0;
  if (!parse_u64(prefix.c_str(), &bits) || bits == 0) return false;
  out->mask.family = out->ip.family;
  if (out->ip.family == AF_INET) {
    if (bits > 32) bits = 32;
    out->mask.addr.ip = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
  } else {
    if (bits > 128) bits = 128;
    auto *m = reinterpret_cast<unsigned char *>(&out->mask.addr.ip6);
    for (int i = 0; i < 16; ++i) {
      int left = static_cast<int>(bits) - i * 8;
      m[i] = left >= 8 ? 0xFF : left <= 0 ? 0 : static_cast<unsigned char>(0xFF << (8 - left));
    }
  }
  return true;
}

bool parses_as_address(const char *text) {
  kx_ipaddr ip;
  return kxnet_aton(text, &ip) == 0;
}

// Category numbers separated by "," into a new set: reading stops at the
// first number not followed by ","; null for an empty list, a number past
// 32 bits, too many numbers or no memory.
cat_t *parse_categories(const char *list) {
  if (list == nullptr) return nullptr;
  cat_t *set = cat_new();
  if (set == nullptr) return nullptr;
  size_t count = 0;
  const char *p = list;
  while (*p >= '0' && *p <= '9') {
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<unsigned>(*p - '0');
      if (v > UINT32_MAX) {
        cat_free(set);
        return nullptr;
      }
      ++p;
    }
    if (++count > kMaxRuleCategories || cat_add(set, static_cast<uint32_t>(v)) != 0) {
      cat_free(set);
      return nullptr;
    }
    if (*p != ',') break;
    ++p;
  }
  if (set->num == 0) {
    cat_free(set);
    return nullptr;
  }
  return set;
}

// --- Operators ------------------------------------------------------------

enum op_token { OP_NONE = 0, OP_BETWEEN = 100, OP_OUTSIDE = 101 };

int recognise_operator(const char *tok) {
  static const struct {
    const char *text;
    int code;
  } whole[] = {{"<=", FILTER_LE}, {">=", FILTER_GE}, {"==", FILTER_EQ}, {"!=", FILTER_NE},
               {"!~", FILTER_NOMATCH}, {"!%", FILTER_NOTCONTAINS}, {"!?", FILTER_NOTWORD},
               {"!@", OP_OUTSIDE}};
  for (const auto &w : whole)
    if (strcmp(tok, w.text) == 0) return w.code;
  switch (tok[0]) {
    case '<': return FILTER_LT;
    case '>': return FILTER_GT;
    case '@': return OP_BETWEEN;
    case '%': return FILTER_CONTAINS;
    case '?': return FILTER_WORD;
    case '~': return FILTER_MATCH;
    case '&': return FILTER_CAT_ANY;
    case '$': return FILTER_CAT_NONE;
    default: return OP_NONE;
  }
}

bool is_order_op(int op) { return op >= FILTER_LT && op <= FILTER_NE; }
bool is_text_op(int op) {
  return is_order_op(op) || op == FILTER_CONTAINS || op == FILTER_NOTCONTAINS || op == FILTER_WORD ||
         op == FILTER_NOTWORD || op == FILTER_MATCH || op == FILTER_NOMATCH;
}

// Builds one value; null (nothing recorded) when it cannot be read, or with
// an error text recorded for an invalid expression or a failed decode.
struct value_builder {
  field_kind kind;
  int field;
  int options;
  REPORT *rep;

  FILTER_RULE *leaf(int code, const char *operand, bool pair) {
    switch (kind) {
      case KIND_NUMBER: {
        uint64_t v = 0;
        if (field == FIELD_TYPE && !pair) {
          int t = policyevent_aton(operand);
          if (t < 0) return nullptr;
          v = static_cast<uint64_t>(t);
        } else if (!parse_number_operand(operand, &v)) {
          return nullptr;
        }
        auto *p = static_cast<uint64_t *>(malloc(sizeof(uint64_t)));
        if (p == nullptr) return nullptr;
        *p = v;
        return new_filter_data_node(code, field, p, FILTER_VALUE_NUMBER);
      }
      case KIND_ADDRESS: {
        auto *f = static_cast<ipfilter *>(malloc(sizeof(ipfilter)));
        if (f == nullptr) return nullptr;
        if (!parse_address(operand, f)) {
          free(f);
          return nullptr;
        }
        return new_filter_data_node(code, field, f, FILTER_VALUE_ADDRESS);
      }
      case KIND_TEXT: {
        char *text = string_extract_from_quotes(operand);
        if (text == nullptr) return nullptr;
        if (code == FILTER_MATCH || code == FILTER_NOMATCH) {
          regex_t *re = compile_regex(text);
          if (re == nullptr) {
            filter_glue_error(rep, "Error 10153: (def) Invalid regular expression '%s' in the filter", text);
            free(text);
            return nullptr;
          }
          free(text);
          return new_filter_data_node(code, field, re, FILTER_VALUE_REGEX);
        }
        if (options & FILTER_OPT_URLDECODE) {
          char *decoded = kxurldecode(text);
          free(text);
          if (decoded == nullptr) {
            filter_glue_error(rep, pair ? "Error 10149: (def) Memory allocation error"
                                        : "Error 10148: (def) Memory allocation error",
                              nullptr);
            return nullptr;
          }
          text = decoded;
        }
        if (options & FILTER_OPT_LOWER) string_tolower(text);
        return new_filter_data_node(code, field, text, FILTER_VALUE_TEXT);
      }
      default:
        return nullptr;
    }
  }
};

// One rule text (without the joining to prev); null when rejected.
FILTER_RULE *parse_rule(const char *text, int field, REPORT_DEFINITION *def, REPORT *rep, int options) {
  if (text == nullptr) return nullptr;
  std::string buf(text);
  char **raw = string_explode_quotes(buf.data());
  if (raw == nullptr) return nullptr;
  std::vector<const char *> tokens;
  try {
    for (char **t = raw; *t != nullptr; ++t) {
      char *s = string_rtrim(string_ltrim(*t));
      if (*s != '\0') tokens.push_back(s);
    }
  } catch (const std::bad_alloc &) {
    free(raw);
    return nullptr;
  }
  FILTER_RULE *result = nullptr;
  auto reject = [&]() -> FILTER_RULE * {
    free_filter_rule(result);
    free(raw);
    return nullptr;
  };
  if (tokens.empty()) return reject();

  field_kind kind = kind_of_field(field);
  if (kind == KIND_DENIED) {
    // Field 6 takes only "TRUE" or "FALSE".
    if (tokens.size() != 1) return reject();
    result = report_definition_filter_add_denied(nullptr, tokens[0]);
    free(raw);
    return result;
  }
  if (kind == KIND_OTHER) {
    if (tokens.size() < 2) return reject();
    const char *second = tokens[1];
    if (second[0] == '"')
      kind = KIND_TEXT;
    else if (is_decimal(second))
      kind = KIND_NUMBER;
    else if (parses_as_address(second))
      kind = KIND_ADDRESS;
    else if (tokens[0][0] == '$' || tokens[0][0] == '&')
      kind = KIND_CATEGORY;
    else
      return reject();
  }
  if (kind == KIND_CATEGORY) {
    if (tokens.size() != 2 || (tokens[0][0] != '&' && tokens[0][0] != '$')) return reject();
    int op = tokens[0][0] == '&' ? FILTER_CAT_ANY : FILTER_CAT_NONE;
    result = report_definition_filter_add_cats(nullptr, tokens[1], op, def, field);
    free(raw);
    return result;
  }

  value_builder vb{kind, field, options, rep};
  size_t i = 0;
  while (i < tokens.size()) {
    int op = recognise_operator(tokens[i]);
    bool pair = op == OP_BETWEEN || op == OP_OUTSIDE;
    bool allowed = pair || (kind == KIND_TEXT ? is_text_op(op) : is_order_op(op));
    if (!allowed) return reject();
    size_t count = pair ? 2 : 1;
    if (i + count >= tokens.size()) return reject();
    for (size_t k = 1; k <= count; ++k) {
      bool quoted = tokens[i + k][0] == '"';
      if (quoted != (kind == KIND_TEXT)) return reject();
    }
    FILTER_RULE *term = nullptr;
    if (pair) {
      int first = op == OP_BETWEEN ? FILTER_GE : FILTER_LT;
      int second = op == OP_BETWEEN ? FILTER_LE : FILTER_GT;
      FILTER_RULE *a = vb.leaf(first, tokens[i + 1], true);
      if (a == nullptr) return reject();
      FILTER_RULE *b = vb.leaf(second, tokens[i + 2], true);
      if (b == nullptr) {
        free_filter_rule(a);
        return reject();
      }
      term = new_filter_op_node(op == OP_BETWEEN ? FILTER_AND : FILTER_OR, a, b);
    } else {
      term = vb.leaf(op, tokens[i + 1], false);
    }
    if (term == nullptr) return reject();
    // Later terms go on the left of the OR.
    result = report_definition_add_to_filter(result, term, FILTER_OR);
    if (result == nullptr) {
      free(raw);
      return nullptr;
    }
    i += 1 + count;
  }
  free(raw);
  if (field == FIELD_SEARCHTERM) filter_glue_attach_search_terms(rep);
  return result;
}

}  // namespace

// --- Building ---------------------------------------------------------------

FILTER_RULE *report_definition_add_filter(const char *text, FILTER_RULE *prev, int field,
                                          REPORT_DEFINITION *def, REPORT *rep, int options) {
  FILTER_RULE *rule = parse_rule(text, field, def, rep, options);
  if (rule == nullptr) {
    free_filter_rule(prev);
    return nullptr;
  }
  if (prev == nullptr) return rule;
  return new_filter_op_node(FILTER_AND, prev, rule);
}

FILTER_RULE *report_definition_filter_add_denied(FILTER_RULE *prev, const char *text) {
  int v = -1;
  if (text != nullptr && strcmp(text, "TRUE") == 0) v = 1;
  if (text != nullptr && strcmp(text, "FALSE") == 0) v = 0;
  auto *p = v >= 0 ? static_cast<uint8_t *>(malloc(1)) : nullptr;
  if (p == nullptr) {
    free_filter_rule(prev);
    return nullptr;
  }
  *p = static_cast<uint8_t>(v);
  FILTER_RULE *leaf = new_filter_data_node(FILTER_EQ, FIELD_DENIED_FLAG, p, FILTER_VALUE_DENIED);
  if (leaf == nullptr) {
    free_filter_rule(prev);
    return nullptr;
  }
  return prev == nullptr ? leaf : new_filter_op_node(FILTER_AND, prev, leaf);
}

FILTER_RULE *report_definition_filter_add_cats(FILTER_RULE *prev, const char *list, int op,
                                               REPORT_DEFINITION *def, int field) {
  cat_t *set = (op == FILTER_CAT_ANY || op == FILTER_CAT_NONE) ? parse_categories(list) : nullptr;
  if (set == nullptr) {
    free_filter_rule(prev);
    return nullptr;
  }
  if (field == FIELD_CATS || field == FIELD_ALL_CATS || field == FIELD_CATSNUM || field == FIELD_ALLCATSNUM) {
    if (!filter_glue_set_cat_filter(def, set)) {
      cat_free(set);
      free_filter_rule(prev);
      return nullptr;
    }
  }
  FILTER_RULE *leaf = new_filter_data_node(op, field, set, FILTER_VALUE_CATEGORY);
  if (leaf == nullptr) {
    free_filter_rule(prev);
    return nullptr;
  }
  return prev == nullptr ? leaf : new_filter_op_node(FILTER_AND, prev, leaf);
}

void report_definition_sort_cats(unsigned char *bytes, int from, int to) {
  if (bytes == nullptr || from < 0 || to <= from) return;
  std::sort(bytes + from, bytes + to + 1);
}
