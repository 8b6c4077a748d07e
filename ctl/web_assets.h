// The console's page, built into the program (see cmake/embed_files.cmake).
#pragma once

#include <cstddef>
#include <string_view>

struct WebAsset {
  std::string_view path;  // "/index.html"
  std::string_view content;
};

extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;
