#include "link/command_json.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace command_json {

namespace {

// The parser turns an escaped NUL into a NUL byte inside the name, and
// names compare as C strings, so "message_type\u0000x" would read as
// "message_type". Written as U+FFFF instead (six bytes for six, so offsets
// still match the payload), the name keeps a character after the NUL's
// place and matches no name looked up. Backslashes occur only inside
// strings in JSON text, and each escape is skipped whole, so "\\u0000" is
// left alone.
void rename_escaped_nuls(std::string &text) {
  for (std::size_t at = 0; at + 1 < text.size(); ++at) {
    if (text[at] != '\\') continue;
    if (text.compare(at + 1, 5, "u0000") == 0) text.replace(at + 2, 4, "ffff");
    ++at;
  }
}

bool same_name(const cJSON *a, const cJSON *b) {
  return a->string != nullptr && b->string != nullptr && strcasecmp(a->string, b->string) == 0;
}

// Small objects (every real command) are compared pair by pair; larger ones
// are sorted first so that a hostile object with thousands of members costs
// n log n.
constexpr std::size_t kPairwiseMembersMax = 16;

const char *twice_among_few(const cJSON *object) {
  for (const cJSON *a = object->child; a != nullptr; a = a->next) {
    for (const cJSON *b = a->next; b != nullptr; b = b->next) {
      if (same_name(a, b)) return a->string;
    }
  }
  return nullptr;
}

const char *twice_among_many(const cJSON *object) {
  std::vector<const cJSON *> members;
  for (const cJSON *child = object->child; child != nullptr; child = child->next) members.push_back(child);
  std::stable_sort(members.begin(), members.end(), [](const cJSON *a, const cJSON *b) {
    return strcasecmp(a->string != nullptr ? a->string : "", b->string != nullptr ? b->string : "") < 0;
  });
  auto twice = std::adjacent_find(members.begin(), members.end(), same_name);
  return twice == members.end() ? nullptr : (*twice)->string;
}

const char *twice_in_object(const cJSON *object) {
  std::size_t count = 0;
  for (const cJSON *child = object->child; child != nullptr && count <= kPairwiseMembersMax;
       child = child->next) {
    ++count;
  }
  return count <= kPairwiseMembersMax ? twice_among_few(object) : twice_among_many(object);
}

}  // namespace

Tree parse(std::string_view payload, std::size_t *error_offset) {
  if (const std::size_t nul = payload.find('\0'); nul != std::string_view::npos) {
    *error_offset = nul;
    return nullptr;
  }
  std::string text(payload);
  rename_escaped_nuls(text);
  const char *end = nullptr;
  Tree tree(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false));
  if (!tree) {
    *error_offset = end != nullptr ? static_cast<std::size_t>(end - text.data()) : 0;
    return nullptr;
  }
  // Text after the value (a second object, say) would be read by some
  // readers and not by others: the message is not one JSON value.
  std::size_t after = static_cast<std::size_t>(end - text.data());
  while (after < text.size() && std::strchr(" \t\r\n", text[after]) != nullptr) ++after;
  if (after < text.size()) {
    *error_offset = after;
    return nullptr;
  }
  return tree;
}

const char *member_given_twice(const cJSON *tree) {
  if (tree == nullptr) return nullptr;
  if (cJSON_IsObject(tree)) {
    if (const char *name = twice_in_object(tree); name != nullptr) return name;
  }
  for (const cJSON *child = tree->child; child != nullptr; child = child->next) {
    if (const char *name = member_given_twice(child); name != nullptr) return name;
  }
  return nullptr;
}

cJSON *member(const cJSON *object, const char *name) {
  return cJSON_IsObject(object) ? cJSON_GetObjectItem(object, name) : nullptr;
}

}  // namespace command_json
