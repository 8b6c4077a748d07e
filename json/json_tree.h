// A parsed or built cJSON tree, and the text cJSON prints from one, each
// released by its owner: the one deleter every reader and writer of JSON uses.
#pragma once

#include <cjson/cJSON.h>

#include <memory>

struct JsonTreeDelete {
  void operator()(cJSON *tree) const { cJSON_Delete(tree); }
};
using JsonTree = std::unique_ptr<cJSON, JsonTreeDelete>;

struct JsonTextFree {
  void operator()(char *text) const { cJSON_free(text); }
};
using JsonText = std::unique_ptr<char, JsonTextFree>;
