// Reading a command message's JSON so that this daemon and every other JSON
// reader agree on what it says: a member name holding a NUL is a name of its
// own, and a member given twice is not a command at all.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "json/json_tree.h"

namespace command_json {

using Tree = JsonTree;

// The payload parsed with its length. It is not JSON if it holds a raw NUL
// byte anywhere (the parser would take one for white space), nor when
// anything but white space follows the value (a second object, say), which
// some readers would read and others not. On failure, *error_offset is where
// the text stops being JSON.
Tree parse(std::string_view payload, std::size_t *error_offset);

// The name of a member given twice in one object anywhere in the tree
// (letter case ignored, as member looks names up), or nullptr.
const char *member_given_twice(const cJSON *tree);

// The member of an object by name, letter case ignored; nullptr when object
// is not an object or has no such member.
cJSON *member(const cJSON *object, const char *name);

}  // namespace command_json
