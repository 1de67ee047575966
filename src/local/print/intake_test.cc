/*
 * Tests the reading and converting of documents, then the whole way from a loopback connection to
 * the upload. The Intake tests call the functions directly, with strings or over a socket pair.
 * ReceiveTest runs a PrintService with one printer against a test hub: Print sends bytes to the
 * printer's port and waits until the newest job has left "received", and the tests compare that
 * job, the hub's uploads and the printer's status. Jobs and status are read as copies under
 * dir->mu, the notes under notes_mu. The conversion tests need Ghostscript.
 */
#include "local/print/intake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"
#include "base/testing/wait.h"
#include "local/hub/upload.h"
#include "local/print/print_service.h"
#include "private_cupsd.h"
#include "test_hub.h"

namespace kolm::local {
namespace {

using namespace std::chrono_literals;

// The hub client's own upload, against the test hub.
UploadFn HubUpload() {
  // Fits the service's upload signature to UploadToSpace, so the tests exercise the real request.
  return [](const std::string& address, const std::string& cookie, const std::string& space,
            const std::string& filename, const std::string& type, std::string_view content) {
    return UploadToSpace(address, cookie, UploadItem{space, filename, type}, content);
  };
}

// The title ends in .ps, so the conversion test can see that the filed name ends in .pdf instead.
const char kPostScript[] =
    "%!PS-Adobe-3.0\n%%Title: (Quartal.ps)\n/Helvetica findfont 12 scalefont setfont\n"
    "72 72 moveto (Hallo) show showpage\n";

// Both ends of a local stream; the test writes to one, the reader reads the other.
struct Pipe {
  // -1 marks a closed end, so CloseWriter may run in a test and again in the destructor without
  // closing twice.
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    CloseWriter();
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end the
  // test program.
  void Write(std::string_view s) { (void)::send(w, s.data(), s.size(), MSG_NOSIGNAL); }
  void CloseWriter() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

TEST(Intake, PauseEndsTheDocument) {
  Pipe p;
  std::atomic<bool> read{false};
  std::thread sender([&] {
    p.Write("erster ");
    std::this_thread::sleep_for(100ms);  // a gap well short of the pause
    p.Write("zweiter");
    // More data only once the read has ended: the pause alone must have ended it.
    testing::WaitUntil([&] { return read.load(); });
    p.Write(" zu spät");
  });
  // A pause far longer than the gap, so that a loaded machine does not stretch the gap past it.
  auto got = ReadPrintPayload(p.r, {.pause = 2s});
  read = true;
  // Joined before the first ASSERT, which may leave the function: destroying a thread that is
  // still joinable ends the program.
  sender.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->view(), "erster zweiter");
}

TEST(Intake, SilenceAndCloseWithoutData) {
  {
    Pipe p;
    // The writer stays open and silent, so only the 200 ms limit can end this read.
    auto got = ReadPrintPayload(p.r, {.first_data = 200ms});
    EXPECT_FALSE(got.ok()) << "a connection that sends nothing";
  }
  {
    Pipe p;
    // A close with nothing sent is a failure; in the block below the same close after data ends
    // the document normally.
    p.CloseWriter();
    EXPECT_FALSE(ReadPrintPayload(p.r).ok());
  }
  {
    Pipe p;
    p.Write("ganz");
    p.CloseWriter();
    auto got = ReadPrintPayload(p.r);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->view(), "ganz");
  }
}

TEST(Intake, EndlessSenderIsCutAtTheCap) {
  Pipe p;
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // Chunks of 64 KiB without a pause or an end, so that only the cap can stop the read.
    std::string chunk(1 << 16, 'x');
    while (!stop) {
      if (::send(p.w, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
  });
  auto got = ReadPrintPayload(p.r);
  // The sender may be blocked in send once nobody reads, where it would not see stop; the shutdown
  // wakes it with an error so that join returns.
  stop = true;
  ::shutdown(p.r, SHUT_RDWR);
  sender.join();
  ASSERT_TRUE(got.ok());
  // The size is checked before a read, not after it, so the last read may pass the cap, but by
  // less than one read size.
  EXPECT_GE(got->size(), kMaxPrintBytes);
  EXPECT_LT(got->size(), kMaxPrintBytes + kPrintReadSize);
}

TEST(Intake, AsPdfOffsets) {
  // 4095 is the last position at which the mark may start; one byte further, below, the document
  // is refused.
  std::string at4095 = std::string(4095, 'j') + "%PDF-1.7 x";
  auto ok = AsPDF(at4095);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->bytes(), "%PDF-1.7 x");
  EXPECT_EQ(ok->bytes().data(), at4095.data() + 4095) << "passed through, not copied";

  std::string at4096 = std::string(4096, 'j') + "%PDF-1.7 x";
  auto bad = AsPDF(at4096);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Das Drucksystem hat kein anzeigbares Dokument geliefert.");
  EXPECT_FALSE(AsPDF("").ok());

  // PostScript whose only "%PDF" lies past the window is converted.
  std::string ps = std::string(kPostScript) + "%" + std::string(4096, ' ') + "%PDF\n";
  auto converted = AsPDF(ps);
  ASSERT_TRUE(converted.ok()) << converted.error().message();
  EXPECT_EQ(converted->bytes().substr(0, 4), "%PDF");
}

TEST(Intake, PostScriptConversionFailures) {
  auto broken = PostscriptToPDF("%!PS\n{{{ nicht gültig ) ] showpage\n");
  ASSERT_FALSE(broken.ok());
  const std::string prefix = "das PostScript ließ sich nicht in ein PDF umwandeln: ";
  EXPECT_EQ(broken.error().message().rfind(prefix, 0), 0u) << broken.error().message();
  // The reason is cut to 200 bytes, counted without the prefix.
  EXPECT_LE(broken.error().message().size(), prefix.size() + 200);

  // Copied, because setenv may invalidate what getenv returned. PATH is put back before any check
  // can leave the test. With no usable PATH only the fixed places can still yield Ghostscript, and
  // then its absence cannot be shown here.
  std::string path = getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  std::string gs = Ghostscript();
  auto none = PostscriptToPDF(kPostScript);
  setenv("PATH", path.c_str(), 1);
  if (!gs.empty()) GTEST_SKIP() << "Ghostscript lies outside PATH: " << gs;
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "Das Dokument kam als PostScript an. Ghostscript fehlt, deshalb kann kein PDF "
            "erzeugt werden.");
  // Found again once PATH is back, which shows that the failed search was not remembered.
  EXPECT_EQ(Ghostscript().empty(), false);
}

// 1025 bytes are one more than a full KiB: (1025 + 1023) / 1024 is 2.
TEST(Intake, KilobyteRounding) {
  EXPECT_EQ(ReceivedDetail(1), "1 KB empfangen");
  EXPECT_EQ(ReceivedDetail(1024), "1 KB empfangen");
  EXPECT_EQ(ReceivedDetail(1025), "2 KB empfangen");
}

// One printer listening on a loopback port, without a print system queue behind it.
class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kolm::testing::PrivateCupsd::Unreachable();
    hub.ServeModel();
    dir = std::make_unique<StateOwner>(nullptr, std::make_shared<MemoryCredentialStore>());
    // The cookie repeats the host it was asked for, so an upload shows which host the service took
    // from the address.
    dir->set_cookies([](const std::string& host) { return "sid=" + host; });
    dir->SetNotifyHook([this](const std::string& t, const std::string& b) {
      std::lock_guard<std::mutex> lock(notes_mu);
      notes.push_back(t + "|" + b);
    });
    // The wait for first data is cut to 300 ms, so a silent connection fails soon; the pause keeps
    // its default of 400 ms.
    service = std::make_shared<PrintService>(
        *dir, PrintDeps{HubUpload(), {.first_data = 300ms}});
    printer = std::make_shared<Printer>();
    printer->id = "p1";
    printer->name = "Büro";
    printer->queue = "KOLM_abc123";
    printer->space_id = "s1";
    printer->space_name = "Mein Space";
    // Port 0 lets the system choose a free port, which is then read back for the senders.
    printer->listener = PrintListener::Listen(0).value();
    printer->port = printer->listener->port();
    {
      // The printer is entered under the lock, and the lock is released again before AcceptPrints
      // is called.
      std::lock_guard lock(dir->mu);
      PrintOf(*dir).printers.push_back(printer);
    }
    service->AcceptPrints(printer, hub.url());
  }
  // Stops the service while the hub and the state owner still exist.
  void TearDown() override { service->Stop(); }

  // Sends the bytes and closes; waits until the job has an outcome.
  PrintJob Print(std::string_view bytes) {
    // Counted before connecting, so that an earlier job's outcome is not taken for this one's.
    size_t before = Jobs().size();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(printer->port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // The text "hold" is special: the connection stays open until the outcome is known, so the
    // pause has to end the document, not the close.
    if (bytes != "hold") ::close(fd);
    std::vector<PrintJob> jobs;
    bool done = testing::WaitUntil([&] {
      jobs = Jobs();
      // The newest job stands first in the list.
      return jobs.size() > before && jobs[0].state != "received";
    });
    if (bytes == "hold") ::close(fd);
    if (done) return jobs[0];
    ADD_FAILURE() << "no outcome; jobs: " << jobs.size()
                  << (jobs.empty() ? "" : ", newest " + jobs[0].state + ": " + jobs[0].detail);
    return {};
  }
  std::vector<PrintJob> Jobs() {
    std::lock_guard lock(dir->mu);
    return PrintOf(*dir).jobs;
  }
  Printer State() {
    std::lock_guard lock(dir->mu);
    return *printer;
  }

  kolm::testing::TempHome home;
  kolm::testing::TestHub hub;
  // Members are destroyed from last to first, so the service goes before the state owner it was
  // given.
  std::unique_ptr<StateOwner> dir;
  std::shared_ptr<PrintService> service;
  std::shared_ptr<Printer> printer;
  std::mutex notes_mu;
  std::vector<std::string> notes;
};

TEST_F(ReceiveTest, PdfIsFiledWithItsTitle) {
  // The four bytes before the mark must be missing from the upload, hence substr(4) below. The
  // slash in the title becomes a dash in the file name, and ".pdf" is added.
  std::string pdf = "junk%PDF-1.4\n<< /Title (Vertrag/2024) >>\n" + std::string(1100, 'x');
  PrintJob j = Print(pdf);
  EXPECT_EQ(j.state, "filed");
  EXPECT_EQ(j.label, "In der Ablage");
  EXPECT_EQ(j.detail, "Mein Space");
  EXPECT_EQ(j.name, "Vertrag-2024.pdf");
  EXPECT_EQ(j.printer_id, "p1");
  EXPECT_EQ(j.queue, "KOLM_abc123");
  EXPECT_EQ(j.at.size() >= 20, true) << j.at;
  auto ups = hub.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].filename, "Vertrag-2024.pdf");
  EXPECT_EQ(ups[0].content_type, "application/pdf");
  EXPECT_EQ(ups[0].space_id, "s1");
  EXPECT_EQ(ups[0].cookie, "sid=127.0.0.1");
  EXPECT_EQ(ups[0].content, pdf.substr(4));
  // The printer's status and the note may come after the job's outcome, so both are waited for.
  EXPECT_TRUE(testing::WaitUntil([&] { return State().detail == "Zuletzt abgelegt: Vertrag-2024.pdf"; }));
  EXPECT_TRUE(testing::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(notes_mu);
    return !notes.empty();
  }));
  std::lock_guard<std::mutex> lock(notes_mu);
  EXPECT_EQ(notes, (std::vector<std::string>{"Druck|Vertrag-2024.pdf wurde abgelegt"}));
}

TEST_F(ReceiveTest, PostScriptIsConverted) {
  PrintJob j = Print(kPostScript);
  EXPECT_EQ(j.state, "filed") << j.detail;
  // Taken from the title comment "Quartal.ps" in the PostScript, with the ending replaced.
  EXPECT_EQ(j.name, "Quartal.pdf");
  auto ups = hub.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].content.substr(0, 4), "%PDF");
}

TEST_F(ReceiveTest, BadInputFailsTheJob) {
  // Bytes that are neither PDF nor PostScript, a close without data, and four bytes on a
  // connection left open.
  struct Case {
    std::string bytes, detail;
  } cases[] = {
      {"\x01\x02zufällige Bytes\xff", "Das Drucksystem hat kein anzeigbares Dokument geliefert."},
      {"", "Das Dokument ist leer."},
      {"hold", "Das Drucksystem hat kein anzeigbares Dokument geliefert."},
  };
  for (const auto& c : cases) {
    PrintJob j = Print(c.bytes);
    EXPECT_EQ(j.state, "failed");
    EXPECT_EQ(j.label, "Fehlgeschlagen");
    EXPECT_EQ(j.detail, c.detail);
    // The printer's status follows the ledger entry.
    EXPECT_TRUE(testing::WaitUntil([&] { return State().detail == c.detail && State().state == "failed"; }))
        << State().state << ": " << State().detail;
  }
  EXPECT_TRUE(hub.Uploads().empty());
}

TEST_F(ReceiveTest, SilentConnectionFailsAsEmpty) {
  // Nothing is sent, so the read ends either at the 300 ms limit or at the close below; both must
  // give the same failure.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(printer->port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return !Jobs().empty(); })) << "the connection was not taken";
  ::close(fd);
  // The job's outcome follows the close.
  EXPECT_TRUE(testing::WaitUntil([&] {
    auto jobs = Jobs();
    return !jobs.empty() && jobs[0].state != "received";
  })) << (Jobs().empty() ? "no job" : Jobs()[0].state);
  ASSERT_EQ(Jobs().size(), 1u);
  EXPECT_EQ(Jobs()[0].detail, "Das Dokument ist leer.");
}

TEST_F(ReceiveTest, UploadFailureAndMissingSpace) {
  // The hub turns down one upload, and its reason must reach the job's detail.
  hub.WithModel([](auto& m) { m.upload_refusals = 1; });
  PrintJob j = Print("%PDF-1.4 a");
  EXPECT_EQ(j.state, "failed");
  EXPECT_EQ(j.detail, "die Ablage hat das Dokument nicht angenommen: Ablage voll");
  EXPECT_TRUE(testing::WaitUntil([&] { return State().label == "Status fehlgeschlagen"; }));
  {
    std::lock_guard lock(dir->mu);
    // A space of blanks counts as none. It is changed under the lock because the service is
    // running.
    printer->space_id = " ";
  }
  j = Print("%PDF-1.4 b");
  EXPECT_EQ(j.detail, "Diesem Drucker ist kein Space zugeordnet.");
  // The hub also records the upload it refused; the second document never gets that far.
  EXPECT_EQ(hub.Uploads().size(), 1u) << "only the refused one";
  ASSERT_EQ(Jobs().size(), 2u) << "a received job is finished, not recorded twice";
}

TEST_F(ReceiveTest, ConcurrentDocumentsAreAllFiled) {
  std::vector<std::thread> senders;
  for (int i = 0; i < 6; ++i) {
    // i is captured by value, so each thread keeps its own number while the loop goes on.
    senders.emplace_back([this, i] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(printer->port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string doc = "%PDF-1.4\n/Title (Dok " + std::to_string(i) + ")";
        (void)::send(fd, doc.data(), doc.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    });
  }
  for (auto& t : senders) t.join();
  // An upload reaching the hub does not yet mean that its job is marked as filed, so the states
  // are waited for separately below.
  ASSERT_TRUE(hub.WaitForCount("/api/upload", 6, 30s));
  std::vector<PrintJob> jobs;
  EXPECT_TRUE(testing::WaitUntil([&] {
    // Kept outside the check, so that a failure reports the same list that was last examined.
    jobs = Jobs();
    return jobs.size() == 6 &&
           std::all_of(jobs.begin(), jobs.end(), [](const PrintJob& j) { return j.state == "filed"; });
  })) << "not every job was filed: " << jobs.size() << " jobs";
}

}  // namespace
}  // namespace kolm::local
