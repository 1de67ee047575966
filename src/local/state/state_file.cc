#include "local/state/state_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <set>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"

namespace kolm::local {
namespace {

const char kTempPrefix[] = ".connections-";

std::string FileTimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

}  // namespace

Result<std::string> ConfigFile() {
  auto dir = AppConfigDir();
  if (!dir.ok()) return dir.error();
  return JoinPath(dir.value(), "connections.json");
}

StateFile::StateFile(std::shared_ptr<CredentialStore> secrets) : secrets_(std::move(secrets)) {}

SavedFile StateFile::Load() {
  auto path = ConfigFile();
  if (!path.ok()) return {};
  // A folder or file someone else controls could name any folder of the user's to be uploaded
  // and emptied: neither is read nor written.
  for (auto [at, folder] : {std::pair{DirName(path.value()), true}, {path.value(), false}}) {
    if (Status own = CheckOwnSettings(at, folder); !own.ok()) {
      refused_ = own.error();
      problem_ = Problem{"connections.json", own.message(), "", true};
      std::fprintf(stderr, "kolm: %s\n", own.message().c_str());
      return {};
    }
  }
  // Writes cut off by a killed process would otherwise pile up for ever.
  RemoveStaleTempFiles(DirName(path.value()), kTempPrefix);
  auto read = ReadWholeFile(path.value());
  std::string why;
  std::optional<SavedFile> loaded;
  if (!read.ok()) {
    why = read.error().message();
  } else if (read->missing) {
    return {};
  } else {
    auto decoded = DecodeSavedFile(read->contents);
    if (decoded.ok()) {
      loaded = std::move(decoded).value();
    } else {
      why = decoded.error().message();
    }
  }
  if (!why.empty()) {
    // The whole file counts as unreadable; it is moved aside at once, so that nothing replaces
    // it, and the user is told where it went. Where it cannot be moved now, the first write
    // tries again.
    std::string aside = path.value() + ".unreadable-" + FileTimeStamp();
    std::string message;
    if (::rename(path.value().c_str(), aside.c_str()) == 0) {
      kept_aside_ = aside;
      message =
          why + "; die Einstellungen beginnen leer, die alte Datei liegt unter " + aside + ".";
    } else {
      keep_aside_ = true;
      aside.clear();
      message = why + "; die Einstellungen beginnen leer, die alte Datei bleibt unverändert.";
    }
    problem_ = Problem{"connections.json", message, aside, false};
    std::fprintf(stderr, "kolm: %s\n", message.c_str());
    return {};
  }
  SavedFile f = std::move(*loaded);
  if (secrets_) {
    f.VisitSecrets([&](const SecretItem& item, std::string& value) {
      // A secret still written in plain moves to the store with the next write.
      if (!value.empty()) return;
      // Records of an old format have no id yet and so no item.
      if (item.keyed && item.id.empty()) return;
      auto found = secrets_->Lookup(item.kind, item.id);
      if (found.ok() && found->has_value()) {
        value = **found;
        stored_[{item.kind, item.id}] = value;
      }
    });
  }
  return f;
}

struct StateFile::Ticket::Batch {
  std::string path;
  std::string bytes;
  bool done = false;
  Status result;
};

namespace {

Status WriteStateFile(const std::string& path, std::string_view bytes) {
  if (Status s = MakeDirs(DirName(path), 0700); !s.ok()) return s;
  ::chmod(DirName(path).c_str(), 0700);
  return ReplaceFile(path, bytes, kTempPrefix);
}

}  // namespace

StateFile::Ticket StateFile::Queue(const SavedFile& saved) {
  auto fail = [](Status st) { return Ticket{nullptr, std::move(st)}; };
  if (refused_) return fail(*refused_);
  auto path = ConfigFile();
  if (!path.ok()) return fail(path.error());
  for (auto [at, folder] : {std::pair{DirName(path.value()), true}, {path.value(), false}})
    if (Status own = CheckOwnSettings(at, folder); !own.ok()) return fail(own);

  // Secrets go to the store only for sections that changed since the last queued file; the
  // visit only reads the values, so the caller's file is left as it is.
  auto store_secrets = [this](size_t index, SavedSectionBase& section) {
    if (!secrets_) return Status::Ok();
    Status failed;
    std::set<ItemKey> visited;
    section.VisitSecrets([&](const SecretItem& item, std::string& value) {
      ItemKey key{item.kind, item.id};
      visited.insert(key);
      auto known = stored_.find(key);
      if (!value.empty()) {
        if (known != stored_.end() && known->second == value) return;
        if (Status s = secrets_->Store(item.kind, item.id, value); !s.ok()) {
          if (failed.ok()) failed = s;
          return;
        }
        stored_[key] = value;
      } else if (known != stored_.end()) {
        (void)secrets_->Clear(item.kind, item.id);
        stored_.erase(known);
      }
    });
    if (!failed.ok()) return failed;
    // A removed record takes its secrets with it.
    if (section_items_.size() <= index) section_items_.resize(index + 1);
    for (const ItemKey& key : section_items_[index]) {
      if (visited.count(key) || !stored_.count(key)) continue;
      (void)secrets_->Clear(key.first, key.second);
      stored_.erase(key);
    }
    section_items_[index] = std::move(visited);
    return Status::Ok();
  };
  // The file never carries a secret, so a refused store ends the write.
  auto encoded = text_.Encode(const_cast<SavedFile&>(saved), store_secrets);
  if (!encoded.ok()) return fail(encoded.error());
  std::string bytes = std::move(encoded).value();
  // The first write has seen every section: what the store holds beyond them belongs to
  // records that are gone.
  if (secrets_ && !swept_) {
    std::set<ItemKey> all;
    for (const auto& items : section_items_) all.insert(items.begin(), items.end());
    for (auto it = stored_.begin(); it != stored_.end();) {
      if (all.count(it->first)) {
        ++it;
        continue;
      }
      (void)secrets_->Clear(it->first.first, it->first.second);
      it = stored_.erase(it);
    }
    swept_ = true;
  }
  if (keep_aside_) {
    // Before any write is queued: none can be under way yet.
    if (Status s = MakeDirs(DirName(path.value()), 0700); !s.ok()) return fail(s);
    std::string aside = path.value() + ".unreadable-" + FileTimeStamp();
    if (::rename(path.value().c_str(), aside.c_str()) != 0 && errno != ENOENT)
      return fail(
          Error("rename " + path.value() + " " + aside + ": " + ErrnoError(errno).message()));
    keep_aside_ = false;
    kept_aside_ = aside;
  }
  std::lock_guard<std::mutex> lock(write_mu_);
  if (!open_) open_ = std::make_shared<Ticket::Batch>();
  open_->path = std::move(path).value();
  open_->bytes = std::move(bytes);
  return Ticket{open_, Status::Ok(), text_.image()};
}

Status StateFile::Await(Ticket ticket) {
  if (!ticket.batch) return ticket.early;
  Ticket::Batch& mine = *ticket.batch;
  std::unique_lock<std::mutex> lock(write_mu_);
  while (!mine.done) {
    if (writing_) {
      written_.wait(lock);
      continue;
    }
    // No write under way and this one not done: it is still the open batch. Its writer takes
    // everything queued so far; what comes meanwhile opens the next batch.
    std::shared_ptr<Ticket::Batch> batch = std::move(open_);
    writing_ = true;
    lock.unlock();
    Status st;
    try {
      st = WriteStateFile(batch->path, batch->bytes);
    } catch (const std::exception& e) {
      // The writers waiting for this batch must still be released.
      st = Error(std::string("die Zustandsdatei wurde nicht geschrieben: ") + e.what());
    }
    lock.lock();
    batch->result = std::move(st);
    batch->done = true;
    writing_ = false;
    written_.notify_all();
  }
  return mine.result;
}

Status StateFile::Save(const SavedFile& saved) {
  return Await(Queue(saved));
}

}  // namespace kolm::local
