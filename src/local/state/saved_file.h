// connections.json as a whole: one object whose members belong to the subsystems, each of which
// keeps its records in a section of its own, and the settings every part shares.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "local/state/state_mutex.h"

namespace kolm::local {

// The members of the file in their written order. Each section writes the members of its slot;
// the order is only read here.
enum class FileSlot {
  kDatabases,  // "profiles"
  kTools,      // "tunnel", "tunnels", "sandbox"
  kShortcut,   // "shortcut"
  kHub,        // "hub"
  kPrint,      // "printers", "printJobs", "dismissedJobs"
  kFolders,    // "folders"
  kSettings,   // "launchAtLogin", "launchChosen", "notify", "notifyChosen", "webMenusOff"
};

struct Shortcut {
  std::string key;
  bool cmd = false, shift = false, alt = false, ctrl = false;
  // The shortcut as the menus show it: "Umschalt+Strg+J" (Command counts as Ctrl).
  std::string Label() const;
  bool operator==(const Shortcut&) const = default;
};

// A secret of a section, kept in the credential store under (kind, id). keyed: the id names the
// record, so a record without one (an old format's) has no item yet.
struct SecretItem {
  std::string kind, id;
  bool keyed = false;
};
using SecretVisit = std::function<void(const SecretItem& item, std::string& value)>;

// What a section type T provides (members of T):
//   void Read(const FieldReader& file);          // its members; throws FieldError
//   void Write(OrderedJson& file) const;         // its members, in their order
//   void VisitSecrets(const SecretVisit& visit); // every secret member, in a fixed order
//   void Repair();                               // at load: ids, names, old forms
//   bool operator==(const T&) const;
// and registers once, in the .cc that defines its accessor, with RegisterSavedSection<T>.
class SavedSectionBase {
 public:
  virtual ~SavedSectionBase() = default;
  virtual std::unique_ptr<SavedSectionBase> Clone() const = 0;
  virtual bool Equals(const SavedSectionBase& other) const = 0;
  virtual void Read(const FieldReader& file) = 0;
  virtual void Write(OrderedJson& file) const = 0;
  virtual void VisitSecrets(const SecretVisit& visit) = 0;
  virtual void Repair() = 0;
};

template <class T>
class SavedSection final : public SavedSectionBase {
 public:
  std::unique_ptr<SavedSectionBase> Clone() const override {
    return std::make_unique<SavedSection>(*this);
  }
  bool Equals(const SavedSectionBase& other) const override {
    auto* o = dynamic_cast<const SavedSection*>(&other);
    return o && o->value == value;
  }
  void Read(const FieldReader& file) override { value.Read(file); }
  void Write(OrderedJson& file) const override { value.Write(file); }
  void VisitSecrets(const SecretVisit& visit) override { value.VisitSecrets(visit); }
  void Repair() override { value.Repair(); }
  T value;
};

struct SectionKind {
  FileSlot slot;
  std::type_index type;
  std::function<std::unique_ptr<SavedSectionBase>()> make;
};
// Every registered section type, in slot order.
const std::vector<SectionKind>& SavedSectionKinds();
void AddSavedSectionKind(SectionKind kind);

template <class T>
struct RegisterSavedSection {
  explicit RegisterSavedSection(FileSlot slot) {
    AddSavedSectionKind(
        {slot, std::type_index(typeid(T)), [] { return std::make_unique<SavedSection<T>>(); }});
  }
};

class SavedFile {
 public:
  SavedFile();
  SavedFile(const SavedFile& other);
  SavedFile& operator=(const SavedFile& other);
  SavedFile(SavedFile&&) noexcept = default;
  SavedFile& operator=(SavedFile&&) noexcept = default;
  bool operator==(const SavedFile& other) const;

  // The section of type T (registered; made empty with the file). The mutable form marks the
  // section as changed by the current exclusive hold, the const one notes it as read.
  template <class T>
  T& Section() {
    size_t index = 0;
    SavedSectionBase& s = SectionOf(std::type_index(typeid(T)), &index);
    StateMutex::MarkHeld(SectionBit(index));
    return static_cast<SavedSection<T>&>(s).value;
  }
  template <class T>
  const T& Section() const {
    size_t index = 0;
    SavedSectionBase& s =
        const_cast<SavedFile*>(this)->SectionOf(std::type_index(typeid(T)), &index);
    StateMutex::NoteRead(SectionBit(index));
    return static_cast<const SavedSection<T>&>(s).value;
  }
  static uint64_t SectionBit(size_t index) { return uint64_t{1} << (32 + index); }

  // Calls visit for every secret of every section, in slot order.
  void VisitSecrets(const SecretVisit& visit);
  // Repairs every section at load.
  void Repair();

  Shortcut shortcut;
  bool launch_at_login = false, launch_chosen = false;
  bool notify = false, notify_chosen = false;
  bool web_menus_off = false;

  bool LaunchOn() const { return launch_at_login || !launch_chosen; }
  bool NotifyOn() const { return notify || !notify_chosen; }
  bool WebMenusOn() const { return !web_menus_off; }

 private:
  friend std::string EncodeSavedFile(const SavedFile& file);
  friend class SavedFileText;
  friend class SavedImage;
  // The file's text with each section's members as section_text gives them.
  std::string Encode(const std::function<const std::string&(size_t section)>& section_text) const;
  friend Result<SavedFile> DecodeSavedFile(std::string_view text);
  SavedSectionBase& SectionOf(std::type_index type, size_t* index);
  // The shared members alone, not the sections.
  void CopyMembers(const SavedFile& other);

  // By slot, as the kinds were registered.
  std::vector<std::pair<std::type_index, std::unique_ptr<SavedSectionBase>>> sections_;
};

// The file's text: two-space indentation, members in their fixed order, secrets left out, one
// final line feed.
std::string EncodeSavedFile(const SavedFile& file);

// A saved file as it was last encoded: its shared members and each section's value, shared with
// the encoder's own copies instead of copied again. Made into a SavedFile where one is needed.
class SavedImage {
 public:
  SavedImage() = default;
  explicit SavedImage(const SavedFile& file);  // copies every section
  SavedFile File() const;

 private:
  friend class SavedFileText;
  SavedFile members_;  // the shared members; its sections stay empty
  std::vector<std::shared_ptr<const SavedSectionBase>> sections_;
};

// EncodeSavedFile for a file written again and again: the text of each section equal to the one
// encoded last time is reused, so a change re-encodes only the sections it touched.
class SavedFileText {
 public:
  // `changed` is called for each section that differs from the one encoded last, before
  // anything is encoded; its error ends the call, and the next one sees the section as changed
  // again.
  Result<std::string> Encode(
      SavedFile& file,
      const std::function<Status(size_t index, SavedSectionBase& section)>& changed);
  // The file as the last successful Encode saw it.
  std::shared_ptr<const SavedImage> image() const { return image_; }

 private:
  struct Seen {
    std::shared_ptr<const SavedSectionBase> value;
    std::string text;
  };
  std::vector<Seen> seen_;
  std::shared_ptr<const SavedImage> image_;
};

// Decodes the whole file; a syntax error or a member of the wrong type fails it whole. Unknown
// members are ignored, absent or null members keep their zero value.
Result<SavedFile> DecodeSavedFile(std::string_view text);

// The shortcut in its file form, which the API shows too.
OrderedJson ShortcutJson(const Shortcut& s);
// Decodes {key, cmd, shift, alt, ctrl}; null gives the empty shortcut.
Result<Shortcut> ShortcutFromJson(const Json& j);

}  // namespace kolm::local
