/*
 * Turns the state record into the text of connections.json and back. Section types register in one
 * process-wide list sorted by slot, and a new SavedFile makes one section per kind in that order,
 * so a section's index equals its kind's index; this holds only while registration finishes before
 * the first file is made. Encoding renders sections to member texts and joins them around the
 * shared members, while SavedFileText keeps texts between calls to skip unchanged sections.
 * Decoding walks the same slots and turns thrown field errors into an Error with a line number
 * where one is found.
 */
#include "local/state/saved_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/key_label.h"
#include "local/state/record_codec.h"

namespace kolm::local {
namespace {

// The list is built on first use because static objects in other .cc files register before main,
// in no fixed order. It is never freed, so it also outlives static destructors.
std::vector<SectionKind>& Kinds() {
  static auto* kinds = new std::vector<SectionKind>();
  return *kinds;
}

// No entry names a Write mode, so all five members are written even when false or empty. The order
// here is the order in the file.
const Member<Shortcut> kShortcut[] = {
    {"key", &Shortcut::key}, {"cmd", &Shortcut::cmd},   {"shift", &Shortcut::shift},
    {"alt", &Shortcut::alt}, {"ctrl", &Shortcut::ctrl},
};

// The line of the first member named key whose value is not of the type wanted; 0 when none is
// found. The text is valid JSON here, so strings are the only thing to step over.
int LineOfMember(std::string_view text, const std::string& key, char want) {
  // Counts the line feeds passed so far. Names are matched at any depth, so a nested member can be
  // the one reported.
  int line = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') ++line;
    if (text[i] != '"') continue;
    size_t start = ++i;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    if (i >= text.size()) return 0;
    std::string_view name = text.substr(start, i - start);
    // The value's line is counted apart from line, because the outer loop goes on from the closing
    // quote and meets these line feeds again.
    size_t at = i + 1;
    int value_line = line;
    while (at < text.size() && std::strchr(" \t\r\n", text[at])) value_line += text[at++] == '\n';
    // A string with no colon after it is a value, not a member name, and is passed over.
    if (at >= text.size() || text[at] != ':' || name != key) continue;
    ++at;
    while (at < text.size() && std::strchr(" \t\r\n", text[at])) value_line += text[at++] == '\n';
    if (at >= text.size()) return 0;
    char c = text[at];
    // want is 's' for text, 'b' for a flag, 'i' for a number, 'a' for a list. With key "name" and
    // 's', a first "name": "x" fits and the search goes on; a later "name": 1 does not, and its
    // line is returned.
    bool fits = c == 'n' ||  // null keeps the zero value
                (want == 's' && c == '"') || (want == 'b' && (c == 't' || c == 'f')) ||
                (want == 'i' && (c == '-' || (c >= '0' && c <= '9'))) || (want == 'a' && c == '[');
    if (!fits) return value_line;
  }
  return 0;
}

int LineAt(std::string_view text, size_t byte) {
  byte = std::min(byte, text.size());
  return 1 +
         static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(byte), '\n'));
}

}  // namespace

const std::vector<SectionKind>& SavedSectionKinds() {
  return Kinds();
}

void AddSavedSectionKind(SectionKind kind) {
  auto& kinds = Kinds();
  // A type registered twice keeps its first slot; the second call does nothing.
  for (const auto& k : kinds)
    if (k.type == kind.type) return;
  // upper_bound places the new kind behind those of the same slot, so kinds sharing a slot stay in
  // registration order.
  auto at = std::upper_bound(kinds.begin(), kinds.end(), kind.slot,
                             [](FileSlot slot, const SectionKind& k) { return slot < k.slot; });
  kinds.insert(at, std::move(kind));
}

SavedFile::SavedFile() {
  for (const auto& k : SavedSectionKinds()) sections_.emplace_back(k.type, k.make());
}

// Sections are held by unique_ptr, so a copy has to clone them. A new shared member belongs in
// this list, in CopyMembers, in operator==, and in both Encode and DecodeSavedFile.
SavedFile::SavedFile(const SavedFile& other)
    : shortcut(other.shortcut),
      launch_at_login(other.launch_at_login),
      launch_chosen(other.launch_chosen),
      notify(other.notify),
      notify_chosen(other.notify_chosen),
      web_menus_off(other.web_menus_off) {
  for (const auto& [type, section] : other.sections_)
    sections_.emplace_back(type, section->Clone());
}

// Leaves sections_ alone, so SavedImage can take the shared members without cloning sections.
void SavedFile::CopyMembers(const SavedFile& o) {
  shortcut = o.shortcut;
  launch_at_login = o.launch_at_login;
  launch_chosen = o.launch_chosen;
  notify = o.notify;
  notify_chosen = o.notify_chosen;
  web_menus_off = o.web_menus_off;
}

SavedFile& SavedFile::operator=(const SavedFile& other) {
  // The full copy is made first and then moved in, so a Clone that throws leaves this file as it
  // was.
  if (this != &other) *this = SavedFile(other);
  return *this;
}

bool SavedFile::operator==(const SavedFile& o) const {
  if (shortcut != o.shortcut || launch_at_login != o.launch_at_login ||
      launch_chosen != o.launch_chosen || notify != o.notify || notify_chosen != o.notify_chosen ||
      web_menus_off != o.web_menus_off || sections_.size() != o.sections_.size())
    return false;
  // The sizes were compared above, so the index is valid in both files; a moved-from file may have
  // no sections.
  for (size_t i = 0; i < sections_.size(); ++i)
    if (sections_[i].first != o.sections_[i].first ||
        !sections_[i].second->Equals(*o.sections_[i].second))
      return false;
  return true;
}

SavedSectionBase& SavedFile::SectionOf(std::type_index type, size_t* index) {
  for (size_t i = 0; i < sections_.size(); ++i)
    if (sections_[i].first == type) {
      *index = i;
      return *sections_[i].second;
    }
  // Each accessor registers its section in its own file, so a missing one is a build fault.
  std::fprintf(stderr, "kolm: Abschnitt %s der Zustandsdatei ist nicht angemeldet\n", type.name());
  std::abort();
}

void SavedFile::VisitSecrets(const SecretVisit& visit) {
  for (auto& [type, section] : sections_) section->VisitSecrets(visit);
}

void SavedFile::Repair() {
  // An empty key alone decides: modifier flags stored without a key are replaced too.
  if (shortcut.key.empty()) shortcut = Shortcut{"j", true, true, false, false};
  for (auto& [type, section] : sections_) section->Repair();
}

std::string Shortcut::Label() const {
#ifdef __APPLE__
  return MacKeyComboLabel(cmd, shift, alt, ctrl, key);
#else
  return KeyComboLabel(cmd, shift, alt, ctrl, key);
#endif
}

OrderedJson ShortcutJson(const Shortcut& s) {
  return EncodeRecord(s, kShortcut);
}

Result<Shortcut> ShortcutFromJson(const Json& j) {
  try {
    return DecodeRecord(j, kShortcut);
  } catch (const FieldError& e) {
    return Error(e.what());
  }
}

namespace {

// An object's members as DumpFile writes them inside the file's object: "  \"a\": 1,\n  ...",
// or nothing for an empty one.
std::string MembersText(const OrderedJson& members) {
  // The cut below relies on at least one member between the braces.
  if (members.empty()) return {};
  std::string text = DumpFile(members);  // "{\n" ... "\n}\n"
  // Drops two characters in front and three behind. "{\n  \"a\": 1\n}\n" has 13, so the 8 from
  // offset 2 remain.
  return text.substr(2, text.size() - 5);
}

void AddMembers(std::string& out, const std::string& text) {
  if (text.empty()) return;
  // out starts as "{\n", so more than two characters mean that a member precedes this one and
  // needs a comma.
  if (out.size() > 2) out += ",\n";
  out += text;
}

}  // namespace

// Keeps pointers to the texts until the end, so the references from section_text must stay valid
// through later calls to it.
std::string SavedFile::Encode(
    const std::function<const std::string&(size_t section)>& section_text) const {
  // The members' texts in the file's order, then one allocation for the whole.
  std::vector<const std::string*> texts;
  std::string shortcut_text, settings_text;
  size_t next = 0;
  const auto& kinds = SavedSectionKinds();
  // The sections of every slot before this one.
  auto sections_before = [&](FileSlot slot) {
    // next is shared with the later calls and the final loop, so a section is fetched once and the
    // order follows the slots.
    for (; next < sections_.size() && kinds[next].slot < slot; ++next)
      texts.push_back(&section_text(next));
  };
  sections_before(FileSlot::kShortcut);
  OrderedJson shared = OrderedJson::object();
  shared["shortcut"] = ShortcutJson(shortcut);
  shortcut_text = MembersText(shared);
  texts.push_back(&shortcut_text);
  sections_before(FileSlot::kSettings);
  shared = OrderedJson::object();
  // False flags are left out, since an absent flag reads back as false.
  if (launch_at_login) shared["launchAtLogin"] = true;
  if (launch_chosen) shared["launchChosen"] = true;
  if (notify) shared["notify"] = true;
  if (notify_chosen) shared["notifyChosen"] = true;
  if (web_menus_off) shared["webMenusOff"] = true;
  settings_text = MembersText(shared);
  texts.push_back(&settings_text);
  for (; next < sections_.size(); ++next) texts.push_back(&section_text(next));

  // An upper bound: 5 characters of frame plus one, and 2 per text for ",\n". Texts of 10 and 20
  // reserve 40 and need 37.
  size_t size = 6;
  for (const std::string* t : texts) size += t->size() + 2;
  std::string out;
  out.reserve(size);
  out = "{\n";
  for (const std::string* t : texts) AddMembers(out, *t);
  if (out.size() == 2) return "{}\n";
  out += "\n}\n";
  return out;
}

std::string EncodeSavedFile(const SavedFile& f) {
  // Sized once up front, because Encode holds references into it that growth would invalidate.
  std::vector<std::string> texts(f.sections_.size());
  return f.Encode([&f, &texts](size_t i) -> const std::string& {
    OrderedJson members = OrderedJson::object();
    f.sections_[i].second->Write(members);
    return texts[i] = MembersText(members);
  });
}

Result<std::string> SavedFileText::Encode(
    SavedFile& file,
    const std::function<Status(size_t index, SavedSectionBase& section)>& changed) {
  const size_t n = file.sections_.size();
  seen_.resize(n);
  std::vector<bool> differs(n);
  for (size_t i = 0; i < n; ++i) {
    // A null value means never encoded, or offered in a call that did not finish.
    differs[i] = !seen_[i].value || !seen_[i].value->Equals(*file.sections_[i].second);
    if (!differs[i]) continue;
    // If changed fails for a later section, the ones already offered in this call stay null as
    // well and are offered again next time.
    seen_[i].value.reset();  // until it is encoded
    if (Status st = changed(i, *file.sections_[i].second); !st.ok()) return st.error();
  }
  std::string text = file.Encode([&](size_t i) -> const std::string& {
    if (differs[i]) {
      OrderedJson members = OrderedJson::object();
      file.sections_[i].second->Write(members);
      seen_[i].text = MembersText(members);
      // Cloned after changed has run, so the remembered value includes whatever the callback
      // altered in the section.
      seen_[i].value = file.sections_[i].second->Clone();
    }
    return seen_[i].text;
  });
  auto image = std::make_shared<SavedImage>();
  image->members_.CopyMembers(file);
  image->sections_.reserve(n);
  // Shares the values without copying. A later Encode replaces the pointers in seen_ and does not
  // alter the objects, so older images keep their content.
  for (const Seen& seen : seen_) image->sections_.push_back(seen.value);
  image_ = std::move(image);
  return text;
}

SavedImage::SavedImage(const SavedFile& file) {
  members_.CopyMembers(file);
  for (const auto& [type, section] : file.sections_) sections_.push_back(section->Clone());
}

SavedFile SavedImage::File() const {
  SavedFile f = members_;
  // The copy of members_ already has empty sections in kind order; clones replace them by index. A
  // default-made image has none, and the file keeps its empty ones.
  for (size_t i = 0; i < sections_.size() && i < f.sections_.size(); ++i)
    if (sections_[i]) f.sections_[i].second = sections_[i]->Clone();
  return f;
}

Result<SavedFile> DecodeSavedFile(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // e.byte counts from 1 and points past the fault.
    return Error("connections.json ist kein gültiges JSON (Zeile " +
                 std::to_string(LineAt(text, e.byte > 0 ? e.byte - 1 : 0)) + ")");
  }
  if (!j.is_object()) return Error("connections.json enthält kein Objekt (Zeile 1)");
  try {
    FieldReader r(j);
    SavedFile f;
    auto section = f.sections_.begin();
    const auto& kinds = SavedSectionKinds();
    // Read in the file's member order, so the first wrong member named is the first written.
    auto sections_before = [&](FileSlot slot) {
      // The iterator's offset is the section's index, which is also its index in kinds.
      for (; section != f.sections_.end() && kinds[section - f.sections_.begin()].slot < slot;
           ++section)
        section->second->Read(r);
    };
    sections_before(FileSlot::kShortcut);
    // Repair is not called here, so a file without a shortcut yields an empty one until the caller
    // repairs it.
    if (const Json* s = r.Get("shortcut")) f.shortcut = DecodeRecord(*s, kShortcut);
    sections_before(FileSlot::kSettings);
    r.Flag("launchAtLogin", &f.launch_at_login);
    r.Flag("launchChosen", &f.launch_chosen);
    r.Flag("notify", &f.notify);
    r.Flag("notifyChosen", &f.notify_chosen);
    r.Flag("webMenusOff", &f.web_menus_off);
    for (; section != f.sections_.end(); ++section) section->second->Read(r);
    return f;
  } catch (const FieldError& e) {
    // Without a key in the error there is nothing to search for, and the message names no line.
    int line = e.key.empty() ? 0 : LineOfMember(text, e.key, e.want);
    std::string where = line > 0 ? " (Zeile " + std::to_string(line) + ")" : "";
    return Error(std::string("connections.json ist unlesbar: ") + e.what() + where);
  }
}

}  // namespace kolm::local
