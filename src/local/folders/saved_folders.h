// The watched folders' member of connections.json.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "local/state/saved_file.h"

namespace kolm::local {

struct FolderLink {
  std::string id, path, space_id, space_name;
  bool enabled = false;
  std::string state, label, detail;
  // The folder's identity when it was added: a folder swapped for another (a link to elsewhere)
  // is never scanned. Zero in records of older versions until the first scan takes them.
  uint64_t device = 0, inode = 0;
  bool operator==(const FolderLink&) const = default;
};

struct FoldersSaved {
  std::vector<FolderLink> folders;

  void Read(const FieldReader& file);
  void Write(OrderedJson& file) const;
  void VisitSecrets(const SecretVisit&) {}
  void Repair() {}
  bool operator==(const FoldersSaved&) const = default;
};

FoldersSaved& FoldersSavedOf(SavedFile& file);
const FoldersSaved& FoldersSavedOf(const SavedFile& file);

// A folder in its file form, which the API shows too.
OrderedJson FolderLinkJson(const FolderLink& f);

}  // namespace kolm::local
