// The watched folders' member of connections.json.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "local/state/saved_file.h"

namespace kolm::local {

struct FolderLink {
  std::string id, path, space_id, space_name;
  bool enabled = false;
  std::string state, label, detail;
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
