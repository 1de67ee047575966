#include "local/print/queues.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "local/print/print_command.h"

namespace kolm::local {

// A filter line with cost 0 and "-" as its program sends that type to the device unconverted, so
// other types have to become PDF first. Sizes are in points of 1/72 inch: 210 by 297 mm is about
// 595 by 842.
const std::string_view kPrinterDescription =
    "*PPD-Adobe: \"4.3\"\n"
    "*FormatVersion: \"4.3\"\n"
    "*FileVersion: \"1.0\"\n"
    "*LanguageVersion: English\n"
    "*LanguageEncoding: ISOLatin1\n"
    "*PCFileName: \"KOLMPDF.PPD\"\n"
    "*Manufacturer: \"KOLM\"\n"
    "*Product: \"(KOLM PDF)\"\n"
    "*ModelName: \"KOLM PDF\"\n"
    "*ShortNickName: \"KOLM PDF\"\n"
    "*NickName: \"KOLM PDF\"\n"
    "*PSVersion: \"(3010.000) 0\"\n"
    "*LanguageLevel: \"3\"\n"
    "*ColorDevice: True\n"
    "*DefaultColorSpace: RGB\n"
    "*FileSystem: False\n"
    "*Throughput: \"1\"\n"
    "*LandscapeOrientation: Plus90\n"
    "*TTRasterizer: Type42\n"
    "*cupsVersion: 2.0\n"
    "*cupsFilter: \"application/vnd.cups-pdf 0 -\"\n"
    "*cupsFilter: \"application/vnd.apple-pdf 0 -\"\n"
    "*OpenUI *PageSize/Media Size: PickOne\n"
    "*OrderDependency: 10 AnySetup *PageSize\n"
    "*DefaultPageSize: A4\n"
    "*PageSize A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n"
    "*CloseUI: *PageSize\n"
    "*OpenUI *PageRegion: PickOne\n"
    "*OrderDependency: 10 AnySetup *PageRegion\n"
    "*DefaultPageRegion: A4\n"
    "*PageRegion A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n"
    "*CloseUI: *PageRegion\n"
    "*DefaultImageableArea: A4\n"
    "*ImageableArea A4/A4: \"0 0 595 842\"\n"
    "*DefaultPaperDimension: A4\n"
    "*PaperDimension A4: \"595 842\"\n"
    "*DefaultFont: Courier\n"
    "*Font Courier: Standard \"(001.006S)\" Standard ROM\n";

namespace {

// The socket backend sends the bare document over TCP, with no print protocol around it.
std::string Device(int port) {
  return "socket://127.0.0.1:" + std::to_string(port);
}

// The description file in the temporary folder, removed with the object.
class PpdFile {
 public:
  // A constructor cannot return an error, so a failure stays as descriptor -1 and Write reports
  // it.
  PpdFile() {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec) base = "/tmp";
    path_ = JoinPath(base, "kolm-pdf-XXXXXX.ppd");
    // The six X are replaced in place; 4 is the length of ".ppd", which has to stay at the end.
    fd_ = ::mkostemps(path_.data(), 4, O_CLOEXEC);
    if (fd_ < 0) path_.clear();
  }
  ~PpdFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PpdFile(const PpdFile&) = delete;
  PpdFile& operator=(const PpdFile&) = delete;

  // Works once per object, because success and a failed close both give up the descriptor.
  Status Write(std::string_view bytes) {
    const Error failed("Die Druckerbeschreibung konnte nicht geschrieben werden.");
    if (fd_ < 0) return failed;
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failed;
      // write may take only a part: if 1000 of 1082 bytes were taken, the next round sends the
      // other 82.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    int fd = fd_;
    // Cleared before close, so the destructor cannot close the same number again. The close is
    // checked because a write error may show up only there.
    fd_ = -1;
    if (::close(fd) != 0) return ErrnoError(errno);
    return Status::Ok();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

Status InstallPDFDriver(const std::string& queue, const std::string& description,
                        const std::string& location, int port) {
  PpdFile ppd;
  if (Status st = ppd.Write(kPrinterDescription); !st.ok()) return st;
  // The position of -E matters: after -p it enables the queue and lets it accept jobs, before -p
  // it would ask for encryption.
  std::vector<std::string> args = {"lpadmin", "-p", queue,        "-D", description,
                                   "-E",      "-v", Device(port), "-P", ppd.path()};
  // Without -L a new queue has no location and an existing one keeps what it had.
  if (!IsBlank(location)) {
    args.push_back("-L");
    args.push_back(location);
  }
  CommandOutput r = RunPrintCommand(args);
  if (!r.ok) return Error(CommandErrorText(r));
  return Status::Ok();
}

Status DeleteQueue(const std::string& queue) {
  CommandOutput r = RunPrintCommand({"lpadmin", "-x", queue});
  // A queue someone already deleted is gone as wanted.
  if (r.ok || r.output.find("does not exist") != std::string::npos) return Status::Ok();
  return Error("die Druckerwarteschlange konnte nicht gelöscht werden: " + CommandErrorText(r));
}

Status PointQueue(const std::string& queue, int port) {
  CommandOutput r = RunPrintCommand({"lpadmin", "-p", queue, "-v", Device(port), "-E"});
  if (!r.ok)
    return Error("der Druckeranschluss konnte nicht gesetzt werden: " + CommandErrorText(r));
  return Status::Ok();
}

Status DisableCupsQueues(const std::vector<std::string>& queues) {
  if (queues.empty()) return Status::Ok();
  std::vector<std::string> args = {"cupsdisable", "-r",
                                   "KOLM läuft nicht; die Aufträge warten auf den nächsten Start."};
  args.insert(args.end(), queues.begin(), queues.end());
  // Also at the program's end, which must not wait long for it.
  CommandOutput r = RunPrintCommand(args, {.time = std::chrono::seconds(10), .jump_queue = true});
  if (!r.ok) return Error(CommandErrorText(r));
  return Status::Ok();
}

Status EnableCupsQueue(const std::string& queue) {
  CommandOutput r = RunPrintCommand({"cupsenable", queue});
  if (!r.ok) return Error(CommandErrorText(r));
  return Status::Ok();
}

// The queue name must be set by the caller. If lpstat fails, the other fields keep their values.
void DescribeCupsPrinter(DiscoveredQueue* q) {
  CommandOutput r = RunPrintCommand({"lpstat", "-l", "-p", q->queue});
  if (r.ok) ParseQueueDescription(r.output, &q->name, &q->space_name);
}

std::vector<DiscoveredQueue> DiscoverCupsPrinters() {
  std::vector<DiscoveredQueue> out;
  CommandOutput r = RunPrintCommand({"lpstat", "-v"});
  if (!r.ok) return out;
  for (auto& d : ParseDeviceListing(r.output)) {
    // The queue name stands in as the printer's name until a description is found.
    DiscoveredQueue q{d.queue, d.queue, "", d.port};
    DescribeCupsPrinter(&q);
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace kolm::local
