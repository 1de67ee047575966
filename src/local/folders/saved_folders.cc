/*
 * Maps the saved folder links to and from JSON through one member table, which both decoding and
 * encoding use. FoldersSaved reads and writes the list with it, and the accessors hand out that
 * section of a SavedFile.
 */
#include "local/folders/saved_folders.h"

#include "local/state/record_codec.h"

namespace kolm::local {
namespace {

const RegisterSavedSection<FoldersSaved> kFoldersSection(FileSlot::kFolders);

// FolderLinkJson serves the API as well, so a name changed here changes there too.
const Member<FolderLink> kFolder[] = {
    {"id", &FolderLink::id},
    {"path", &FolderLink::path},
    {"spaceId", &FolderLink::space_id},
    {"spaceName", &FolderLink::space_name},
    {"enabled", &FolderLink::enabled},
    {"state", &FolderLink::state},
    {"label", &FolderLink::label},
    {"detail", &FolderLink::detail},
    {"device", &FolderLink::device, kSet},
    {"inode", &FolderLink::inode, kSet},
};

FolderLink DecodeFolder(const Json& j) {
  return DecodeRecord(j, kFolder);
}

}  // namespace

FoldersSaved& FoldersSavedOf(SavedFile& file) {
  return file.Section<FoldersSaved>();
}
const FoldersSaved& FoldersSavedOf(const SavedFile& file) {
  return file.Section<FoldersSaved>();
}

OrderedJson FolderLinkJson(const FolderLink& f) {
  return EncodeRecord(f, kFolder);
}

void FoldersSaved::Read(const FieldReader& r) {
  r.List("folders", &folders, DecodeFolder);
}

// The list name must match the one in Read, or written folders are not found again.
void FoldersSaved::Write(OrderedJson& file) const {
  WriteList(file, "folders", folders, FolderLinkJson);
}

}  // namespace kolm::local
