// The state snapshot: one picture of all local services for the settings page, kept encoded
// until something it shows changes.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "local/server/server.h"

namespace kolm::local {

Server::OutsideState Server::ReadOutsideState() {
  OutsideState o;
  o.endpoint = ShellEndpoint();
  o.shell = hooks_.shell_status ? OrderedJson(hooks_.shell_status()) : OrderedJson::object();
  if (hooks_.launch_present) o.launch_present = hooks_.launch_present();
  for (const auto& [read, version] : outside_parts_) {
    OrderedJson members = OrderedJson::object();
    read(o.endpoint, members);
    o.parts.push_back(std::move(members));
  }
  return o;
}

OrderedJson Server::SnapshotLocked(const OutsideState& outside) {
  OrderedJson s = OrderedJson::object();
  for (const auto& part : snapshot_parts_) {
    if (part.build) {
      part.build(*owner_, outside, s);
    } else if (part.outside >= 0 && static_cast<size_t>(part.outside) < outside.parts.size()) {
      for (const auto& [key, value] : outside.parts[part.outside].items()) s[key] = value;
    }
  }
  return s;
}

OrderedJson Server::Snapshot() {
  OutsideState outside = ReadOutsideState();
  std::shared_lock lock(owner_->mu);
  return SnapshotLocked(outside);
}

// The members the server itself shows.
void Server::AddCoreSnapshotParts() {
  AddSnapshotPart(
      SnapshotSlot::kEndpoint,
      [](const StateOwner&, const OutsideState& outside, OrderedJson& s) {
        s["endpoint"] = outside.endpoint;
      },
      OnlyOwnerState);
  AddSnapshotPart(
      SnapshotSlot::kSettings,
      [this](const StateOwner& d, const OutsideState& outside, OrderedJson& s) {
        s["launchAtLogin"] = outside.launch_present.value_or(d.file.LaunchOn());
        s["notify"] = d.file.NotifyOn();
        s["webMenus"] = d.file.WebMenusOn();
        s["shell"] = outside.shell;
        s["launchNote"] = launch_note_;
        // Present only while a notice about the saved file stands.
        if (const auto& problem = d.file_problem(); problem && !d.file_problem_dismissed) {
          s["settingsFile"] = {{"file", problem->file},
                               {"message", problem->message},
                               {"keptAside", problem->kept_aside},
                               {"refused", problem->refused}};
        }
      },
      OnlyOwnerState);
  AddSnapshotPart(
      SnapshotSlot::kShortcut,
      [](const StateOwner& d, const OutsideState&, OrderedJson& s) {
        OrderedJson shortcut = ShortcutJson(d.file.shortcut);
        shortcut["label"] = d.file.shortcut.Label();
        s["shortcut"] = std::move(shortcut);
      },
      OnlyOwnerState);
}

// What one answer was built from. A part or input without a version leaves `cacheable` false.
struct Server::SnapshotKey {
  bool cacheable = true;
  std::vector<uint64_t> outside;  // endpoint, shell status, the outside parts
  std::vector<uint64_t> parts;
};

// One part's members as encoded, reused while nothing it read changed.
struct Server::PartText {
  uint64_t built = 0;    // the generation it was built at
  uint64_t reads = 0;    // the state's parts it read (StateMutex bits); 0: built anew each time
  uint64_t version = 0;  // its version hook's value then
  std::string text;      // its members, encoded, without the object's braces
};

struct Server::SnapshotEntry {
  uint64_t generation = 0;
  SnapshotKey key;
  OutsideState outside;
  std::vector<std::shared_ptr<const PartText>> parts;  // as snapshot_parts_
  std::string body;
  std::string wire;             // the whole answer as the front sends it
  bool refresh_wanted = false;  // a state refresh must run before this is answered

  bool FreshFor(uint64_t current, const SnapshotKey& now) const {
    return now.cacheable && generation == current && key.outside == now.outside &&
           key.parts == now.parts;
  }
};

struct Server::SnapshotCache {
  using Entry = SnapshotEntry;

  std::shared_ptr<const Entry> Get() {
    std::lock_guard<std::mutex> lock(entry_mu);
    return entry;
  }
  // An entry of an older generation never replaces a newer one.
  void Put(std::shared_ptr<const Entry> e) {
    std::lock_guard<std::mutex> lock(entry_mu);
    if (!entry || entry->generation <= e->generation) {
      entry = std::move(e);
      serial.fetch_add(1, std::memory_order_release);
    }
  }
  // The entry as this thread last took it, taken anew only once another was put: readers
  // share no lock and no reference count while the answer stands.
  std::shared_ptr<const Entry> Current() {
    struct Held {
      uint64_t cache = 0, serial = 0;
      std::shared_ptr<const Entry> entry;
    };
    thread_local Held held;
    uint64_t now = serial.load(std::memory_order_acquire);
    if (held.cache != id || held.serial != now) {
      held.entry = Get();
      held.cache = id;
      held.serial = now;
    }
    return held.entry;
  }

  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  const uint64_t id = NextId();  // unique in the process, so a thread's held entry is never
                                 // taken for another server's
  std::mutex entry_mu;           // guards entry alone; taken last, held for a pointer copy
  std::shared_ptr<const Entry> entry;
  std::atomic<uint64_t> serial{0};  // bumped with every entry put
  // One rebuild at a time: requests that find the entry stale while another builds it wait and
  // take its result. Taken before StateOwner::mu.
  std::mutex rebuild_mu;
  std::atomic<bool> serving{false};  // set in Serve; the release hook builds only from then on

  // The state refreshes in flight, shared by the requests that arrive meanwhile.
  std::mutex refresh_mu;
  std::condition_variable refresh_done;
  bool refreshing = false;
  uint64_t refreshes_finished = 0;
};

namespace {

ApiResponse JSONBody(std::string body) {
  return ApiResponse{200, "application/json", std::move(body)};
}

std::string MembersText(const OrderedJson& members) {
  std::string text = DumpCompact(members);
  // "{...}" without its braces; "{}" gives nothing.
  return text.size() > 2 ? text.substr(1, text.size() - 2) : std::string();
}

}  // namespace

// Builds each part whose reads or version changed since the old entry and splices its text
// with the others', so a change re-encodes only the parts it touched. Under the lock (shared).
void Server::AssembleLocked(SnapshotEntry& e, const SnapshotEntry* old) {
  bool same_outside = old && old->key.outside == e.key.outside && !old->parts.empty();
  e.parts.resize(snapshot_parts_.size());
  e.body.assign(1, '{');
  size_t versioned = 0;
  for (size_t i = 0; i < snapshot_parts_.size(); ++i) {
    const VersionedPart& part = snapshot_parts_[i];
    std::shared_ptr<const PartText> text;
    uint64_t version = part.build ? e.key.parts[versioned++] : 0;
    if (same_outside && i < old->parts.size() && old->parts[i]) {
      const PartText& was = *old->parts[i];
      bool reusable = part.build ? was.reads != 0 && was.version == version &&
                                       !owner_->mu.ChangedAfter(was.reads, was.built)
                                 : true;  // an outside part changes only with the outside key
      if (reusable) text = old->parts[i];
    }
    if (!text) {
      auto made = std::make_shared<PartText>();
      made->built = e.generation;
      made->version = version;
      OrderedJson members = OrderedJson::object();
      if (part.build) {
        uint64_t*& reads = StateMutex::Reads();
        uint64_t* outer = std::exchange(reads, &made->reads);
        try {
          part.build(*owner_, e.outside, members);
        } catch (...) {
          reads = outer;
          throw;
        }
        reads = outer;
      } else if (part.outside >= 0 && static_cast<size_t>(part.outside) < e.outside.parts.size()) {
        members = e.outside.parts[part.outside];
      }
      made->text = MembersText(members);
      text = std::move(made);
    }
    e.parts[i] = std::move(text);
  }
  // One allocation: the answer runs to hundreds of kilobytes with many profiles.
  size_t size = 3 + e.parts.size();
  for (const auto& p : e.parts) size += p->text.size();
  e.body.reserve(size);
  for (const auto& p : e.parts) {
    if (p->text.empty()) continue;
    if (e.body.size() > 1) e.body.push_back(',');
    e.body += p->text;
  }
  e.body += "}\n";
  e.wire = HttpFront::KeptAliveWire(200, "application/json", e.body);
}

bool Server::RefreshWantedLocked() const {
  for (const auto& r : state_refreshes_)
    if (!r.wanted || r.wanted(*owner_)) return true;
  return false;
}

void Server::InitSnapshotCache() {
  cache_ = std::make_shared<SnapshotCache>();
  // Each change made under the lock builds the next answer right after the exclusive hold, before
  // another writer can take the lock, so a reader that arrives while a later change writes the
  // state file is answered at once with the state before that change. Readers go on meanwhile.
  owner_->mu.set_release_hook([this](uint64_t generation) {
    if (!cache_->serving) return;
    try {
      SnapshotKey key = CurrentSnapshotKey();
      if (!key.cacheable) return;
      auto old = cache_->Get();
      auto e = std::make_shared<SnapshotCache::Entry>();
      e->outside = old && old->key.outside == key.outside ? old->outside : ReadOutsideState();
      e->key = std::move(key);
      {
        std::shared_lock lock(owner_->mu);
        // Touched since the release: the next reader builds the answer.
        if (owner_->mu.generation() != generation) return;
        e->generation = generation;
        AssembleLocked(*e, old.get());
        e->refresh_wanted = RefreshWantedLocked();
      }
      cache_->Put(std::move(e));
    } catch (...) {
      // Nothing may leave an unlock; the next request builds the answer instead.
    }
  });
}

void Server::StartSnapshotCache() {
  cache_->serving = true;
}

Server::SnapshotKey Server::CurrentSnapshotKey() {
  SnapshotKey key;
  CurrentSnapshotKey(key);
  return key;
}

void Server::CurrentSnapshotKey(SnapshotKey& key) {
  key.cacheable = true;
  key.outside.clear();
  key.parts.clear();
  auto add = [&key](std::vector<uint64_t>& into, const VersionHook& v, bool needed) {
    if (!needed) {
      into.push_back(0);
    } else if (v) {
      into.push_back(v());
    } else {
      key.cacheable = false;
    }
  };
  add(key.outside, hooks_.endpoint_version, static_cast<bool>(hooks_.endpoint));
  add(key.outside, hooks_.shell_status_version, static_cast<bool>(hooks_.shell_status));
  add(key.outside, hooks_.launch_version, static_cast<bool>(hooks_.launch_present));
  for (const auto& [read, version] : outside_parts_) add(key.outside, version, true);
  for (const auto& part : snapshot_parts_)
    if (part.build) add(key.parts, part.version, true);
}

void Server::InsertSnapshotPart(VersionedPart part) {
  auto at =
      std::upper_bound(snapshot_parts_.begin(), snapshot_parts_.end(), part.slot,
                       [](SnapshotSlot slot, const VersionedPart& p) { return slot < p.slot; });
  snapshot_parts_.insert(at, std::move(part));
  owner_->mu.Touch();
}

void Server::AddSnapshotPart(SnapshotSlot slot, SnapshotPart part, VersionHook version) {
  InsertSnapshotPart({slot, std::move(part), -1, std::move(version)});
}

void Server::AddOutsidePart(SnapshotSlot slot, OutsidePart part, VersionHook version) {
  int index = static_cast<int>(outside_parts_.size());
  outside_parts_.emplace_back(std::move(part), std::move(version));
  InsertSnapshotPart({slot, nullptr, index, nullptr});
}

void Server::AddStateRefresh(std::function<void()> refresh) {
  state_refreshes_.push_back({nullptr, std::move(refresh)});
}

void Server::AddStateRefresh(std::function<bool(const StateOwner&)> wanted,
                             std::function<void()> refresh) {
  state_refreshes_.push_back({std::move(wanted), std::move(refresh)});
}

void Server::RunStateRefreshes() {
  if (state_refreshes_.empty()) return;
  SnapshotCache& c = *cache_;
  {
    std::unique_lock<std::mutex> lock(c.refresh_mu);
    if (c.refreshing) {
      uint64_t seen = c.refreshes_finished;
      c.refresh_done.wait(lock, [&] { return c.refreshes_finished != seen; });
      return;
    }
    c.refreshing = true;
  }
  for (const auto& r : state_refreshes_) {
    try {
      r.run();
    } catch (...) {
      // A failed read leaves the last one standing; the waiters must still be released.
    }
  }
  std::lock_guard<std::mutex> lock(c.refresh_mu);
  c.refreshing = false;
  ++c.refreshes_finished;
  c.refresh_done.notify_all();
}

ApiResponse Server::SnapshotResponse() {
  SnapshotCache& c = *cache_;
  auto EntryAnswer = [](const std::shared_ptr<const SnapshotEntry>& e) {
    return JSONBody(e->body);
  };
  // Versions are read before what they describe, so a change in between only costs a rebuild.
  SnapshotKey key = CurrentSnapshotKey();
  if (!key.cacheable) {
    OutsideState outside = ReadOutsideState();
    std::shared_lock lock(owner_->mu);
    return WriteJSON(200, SnapshotLocked(outside));
  }
  if (auto e = c.Get(); e && e->FreshFor(owner_->mu.generation(), key)) return EntryAnswer(e);

  std::lock_guard<std::mutex> rebuild(c.rebuild_mu);
  // Another request may have built it while this one waited.
  key = CurrentSnapshotKey();
  auto old = c.Get();
  if (old && old->FreshFor(owner_->mu.generation(), key)) return EntryAnswer(old);
  auto e = std::make_shared<SnapshotCache::Entry>();
  e->outside = old && old->key.outside == key.outside ? old->outside : ReadOutsideState();
  e->key = key;
  {
    std::shared_lock lock(owner_->mu);
    e->generation = owner_->mu.generation();
    AssembleLocked(*e, old.get());
    e->refresh_wanted = RefreshWantedLocked();
  }
  c.Put(e);
  return EntryAnswer(e);
}

std::shared_ptr<const std::string> Server::ReadyStateAnswer() {
  SnapshotCache& c = *cache_;
  auto e = c.Current();
  if (!e || e->refresh_wanted) return nullptr;
  // The same test as SnapshotResponse's: versions first, then the generation.
  thread_local SnapshotKey key;
  CurrentSnapshotKey(key);
  if (!e->FreshFor(owner_->mu.generation(), key)) return nullptr;
  return std::shared_ptr<const std::string>(e, &e->wire);
}

}  // namespace kolm::local
