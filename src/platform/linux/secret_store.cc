#include "platform/linux/secret_store.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/linux/file_secret_store.h"
#include "platform/linux/secret_service.h"

namespace kolm::platform {
namespace {

void Say(std::once_flag& once, const std::string& line) {
  std::call_once(once, [&] {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  });
}

void SayFileInUse(std::string reason, const std::string& path) {
  static std::once_flag once;
  constexpr std::string_view kOwn = "Schlüsselbund: ";
  if (reason.rfind(kOwn, 0) == 0) reason.erase(0, kOwn.size());
  Say(once, "Schlüsselbund nicht erreichbar (" + reason + "): Geheimnisse werden in " + path +
                " gespeichert, nur für diesen Benutzer lesbar.");
}

void SayMemoryOnly(const std::string& reason) {
  static std::once_flag once;
  Say(once, "Geheimnisse bleiben nur für diese Sitzung im Speicher: " + reason);
}

// The Secret Service while it takes secrets; after its first refusal, and without it, the file;
// where the file cannot be written, memory. Lookups ask the layers from the bottom up: a secret
// the service refused is found where it went instead.
class LayeredStore : public local::CredentialStore {
 public:
  LayeredStore(std::shared_ptr<local::CredentialStore> service, const std::string& file_path)
      : service_(std::move(service)),
        file_(file_path.empty() ? nullptr : std::make_unique<FileCredentialStore>(file_path)),
        service_refused_(!service_) {}

  Status Store(const std::string& kind, const std::string& id, const std::string& secret) override {
    if (!service_refused_.load()) {
      Status s = service_->Store(kind, id, secret);
      if (s.ok()) {
        // An older copy below would shadow the one just stored.
        (void)memory_.Clear(kind, id);
        return file_ ? file_->Clear(kind, id) : Status::Ok();
      }
      service_refused_ = true;
      if (file_) SayFileInUse(s.message(), file_->path());
    }
    if (file_ && !file_refused_.load()) {
      Status s = file_->Store(kind, id, secret);
      if (s.ok()) return memory_.Clear(kind, id);
      file_refused_ = true;
      SayMemoryOnly(s.message());
    } else if (!file_) {
      SayMemoryOnly("der Benutzerordner ist nicht bekannt");
    }
    return memory_.Store(kind, id, secret);
  }

  Result<std::optional<std::string>> Lookup(const std::string& kind,
                                            const std::string& id) override {
    auto mem = memory_.Lookup(kind, id);
    if (!mem.ok() || mem->has_value()) return mem;
    if (file_) {
      auto in_file = file_->Lookup(kind, id);
      if (in_file.ok() && in_file->has_value()) return in_file;
      // A file that could not even be written holds nothing of this run.
      if (!service_) return file_refused_.load() ? std::optional<std::string>() : in_file;
    }
    if (!service_) return std::optional<std::string>();
    return service_->Lookup(kind, id);
  }

  std::string Where() override {
    if (!service_refused_.load()) return "im Schlüsselbund (Secret Service)";
    if (file_ && !file_refused_.load()) return "in der Datei " + file_->path();
    return "";
  }

  Status Clear(const std::string& kind, const std::string& id) override {
    (void)memory_.Clear(kind, id);
    Status from_file = file_ ? file_->Clear(kind, id) : Status::Ok();
    if (service_) {
      if (Status s = service_->Clear(kind, id); !s.ok()) return s;
    }
    return from_file;
  }

 private:
  const std::shared_ptr<local::CredentialStore> service_;
  const std::unique_ptr<FileCredentialStore> file_;
  std::atomic<bool> service_refused_;
  std::atomic<bool> file_refused_{false};
  local::MemoryCredentialStore memory_;
};

}  // namespace

std::shared_ptr<local::CredentialStore> LayeredSecretStore(
    std::shared_ptr<local::CredentialStore> service, const std::string& file_path) {
  return std::make_shared<LayeredStore>(std::move(service), file_path);
}

std::shared_ptr<local::CredentialStore> OpenSecretStore() {
  std::shared_ptr<local::CredentialStore> service;
  std::string reason;
  // GLib would autolaunch a bus through dbus-launch when the address is missing; without one
  // neither GLib nor libsecret is needed at all.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) {
    reason = "keine D-Bus-Sitzung";
  } else if (auto opened = OpenSecretService(); opened.ok()) {
    service = std::move(opened).value();
  } else {
    reason = opened.error().message();
  }
  auto path = SecretFilePath();
  std::string file = path.ok() ? path.value() : std::string();
  if (!service) {
    if (file.empty())
      SayMemoryOnly(path.error().message());
    else
      SayFileInUse(reason, file);
  }
  return LayeredSecretStore(std::move(service), file);
}

}  // namespace kolm::platform
