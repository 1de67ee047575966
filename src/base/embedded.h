// Files compiled into the program (the page set, the extension payload).
#pragma once

#include <string_view>
#include <vector>

namespace kolm {

struct EmbeddedFile {
  std::string_view path;  // relative to the tree's root, no leading "/"
  std::string_view data;
};

class EmbeddedTree {
 public:
  explicit EmbeddedTree(std::vector<EmbeddedFile> files) : files_(std::move(files)) {}
  // The file at path ("index.html", "assets/chooser.js"), or nullptr.
  const EmbeddedFile* Find(std::string_view path) const {
    for (const auto& f : files_)
      if (f.path == path) return &f;
    return nullptr;
  }
  const std::vector<EmbeddedFile>& files() const { return files_; }

 private:
  std::vector<EmbeddedFile> files_;
};

// Content-Type for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace kolm
