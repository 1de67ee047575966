/*
 * Tests the intake at two levels. The Intake tests feed ReadPrintPayload through a local socket
 * pair and call the PDF and PostScript functions directly. The ReceiveTest tests run a
 * PrintService against a test hub, connect to the printer's loopback port as a sender would, and
 * then read the outcome from the job ledger, the printer's state and the hub's uploads. The
 * service works on its own threads, so results are awaited with WaitUntil and shared state is
 * copied under dir->mu. PATH is changed for the whole process and has to be put back by whoever
 * changed it.
 */
#include "local/print/intake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <numeric>
#include <set>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/temp_home.h"
#include "base/testing/wait.h"
#include "local/hub/upload.h"
#include "local/print/ledger.h"
#include "local/print/print_service.h"
#include "private_cupsd.h"
#include "test_hub.h"

namespace kolm::local {
namespace {

using namespace std::chrono_literals;

// The hub client's own upload, against the test hub.
UploadFn HubUpload() {
  return [](const std::string& address, const std::string& cookie, const std::string& space,
            const std::string& filename, const std::string& type, std::string_view content) {
    return UploadToSpace(address, cookie, UploadItem{space, filename, type}, content);
  };
}

// The title ends in .ps, so a converted job shows whether the name follows the new format.
const char kPostScript[] =
    "%!PS-Adobe-3.0\n%%Title: (Quartal.ps)\n/Helvetica findfont 12 scalefont setfont\n"
    "72 72 moveto (Hallo) show showpage\n";

// Both ends of a local stream; the test writes to one, the reader reads the other.
struct Pipe {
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
  // MSG_NOSIGNAL turns a write to a closed reader into an error; SIGPIPE would end the whole test
  // program.
  void Write(std::string_view s) { (void)::send(w, s.data(), s.size(), MSG_NOSIGNAL); }
  // Forgets the descriptor after closing it, so the destructor's second call cannot close a number
  // that has been given out again.
  void CloseWriter() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// A stream as a sender makes it: parts with pauses between them, then a close or silence.
struct Stream {
  const char* name;
  std::vector<std::string> parts;
  std::chrono::milliseconds gap;  // between parts
  bool close;                     // else the sender holds the connection open
  Payload want;
};

TEST(Intake, StreamsAreJudgedAsTheyCome) {
  // The marker replaces as many bytes as it has, eight, so the part stays 100,000 bytes long.
  std::string half(100000, 'p');
  half.replace(0, 8, "%PDF-1.7");
  // The body contains a PDF marker on purpose: the request line at the start has to decide, not
  // the marker behind it.
  const std::string http = "POST /drucken HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n%PDF-1.4 x";
  const Stream cases[] = {
      // A pause in the middle no longer cuts the document: only the close ends it.
      {"pause halfway", {half, std::string(100000, 'q')}, 800ms, true, Payload::kDocument},
      {"postscript", {"%!PS-Adobe-3.0\n", "showpage\n"}, 50ms, true, Payload::kDocument},
      {"pjl before pdf", {"\x1b%-12345X@PJL\n%PDF-1.4"}, 0ms, true, Payload::kDocument},
      {"nothing", {}, 0ms, true, Payload::kEmpty},
      {"silence", {}, 0ms, false, Payload::kEmpty},
      {"four bytes", {"abcd"}, 0ms, true, Payload::kJunk},
      {"held junk", {"abcd"}, 0ms, false, Payload::kJunk},
      // Junk is known from its first 4 KiB, without waiting for the end.
      {"long junk", {std::string(5000, 'j')}, 0ms, false, Payload::kJunk},
      {"web request", {http}, 0ms, false, Payload::kHttp},
      {"web request in pieces", {"PO", "ST / HT", "TP/1.0\r\n"}, 50ms, false, Payload::kHttp},
      {"upper-case junk", {"HALLO WELT\n"}, 0ms, true, Payload::kJunk},
      {"stalled document", {"%PDF-1.4 halb"}, 0ms, false, Payload::kStalled},
  };
  for (const auto& c : cases) {
    Pipe p;
    std::atomic<bool> read{false};
    std::thread sender([&] {
      for (size_t i = 0; i < c.parts.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(c.gap);
        p.Write(c.parts[i]);
      }
      if (c.close) p.CloseWriter();
      testing::WaitUntil([&] { return read.load(); });
    });
    // The idle limit of 1500 ms lies above the longest gap of 800 ms, so a pause does not count as
    // silence, while the held streams that need the limit still end soon.
    auto got = ReadPrintPayload(p.r, 1500ms);
    read = true;
    sender.join();
    EXPECT_EQ(got.kind, c.want) << c.name;
    size_t sent = 0;
    for (const auto& part : c.parts) sent += part.size();
    // A document is held whole; a refused stream may be left unread after its first bytes.
    if (c.want == Payload::kDocument || c.want == Payload::kStalled)
      EXPECT_EQ(got.bytes.view(), std::accumulate(c.parts.begin(), c.parts.end(), std::string()))
          << c.name;
    else
      EXPECT_LE(got.bytes.size(), sent) << c.name;
  }
}

// Checks both sides of the limit: exactly 80 MiB is a document, one byte more is too large. In
// both cases the sender must get all its bytes out, which shows that the surplus is read and not
// reset.
TEST(Intake, DocumentOverTheLimitIsReadToItsEnd) {
  struct Case {
    size_t size;
    Payload want;
  } cases[] = {{kMaxPrintBytes, Payload::kDocument}, {kMaxPrintBytes + 1, Payload::kTooLarge}};
  for (const auto& c : cases) {
    Pipe p;
    std::atomic<bool> all_sent{false};
    std::thread sender([&] {
      std::string chunk(1 << 20, 'x');
      chunk.replace(0, 4, "%PDF");
      size_t left = c.size;
      bool ok = true;
      while (left > 0 && ok) {
        size_t n = std::min(left, chunk.size());
        // A blocking send returns the full count unless it fails, so a short count means the
        // reader went away.
        ok = ::send(p.w, chunk.data(), n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
        left -= n;
        // Only the first chunk may begin with the marker; the later ones are plain filler.
        chunk[0] = 'x';
      }
      all_sent = ok;
      p.CloseWriter();
    });
    auto got = ReadPrintPayload(p.r);
    sender.join();
    EXPECT_EQ(got.kind, c.want) << c.size;
    EXPECT_TRUE(all_sent) << "the sender was cut off";
    // The buffer may pass the limit by one read, since a read that starts just below the limit can
    // end above it.
    EXPECT_LE(got.bytes.size(), kMaxPrintBytes + kPrintReadSize);
  }
}

// The sender never closes, so the reader has to end the stream itself once the drain limit is
// passed. Over 1 GiB goes through the socket, but no more than the document limit and one read may
// be kept.
TEST(Intake, EndlessSenderIsCutOffPastTheDrain) {
  Pipe p;
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::string chunk(1 << 16, 'x');
    chunk.replace(0, 4, "%PDF");
    while (!stop) {
      if (::send(p.w, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
      chunk[0] = 'x';
    }
  });
  auto got = ReadPrintPayload(p.r);
  // The flag alone is not enough: the sender may be blocked in send on a full socket. Shutting
  // down the reading end makes that send fail, and the thread can be joined.
  stop = true;
  ::shutdown(p.r, SHUT_RDWR);
  sender.join();
  EXPECT_EQ(got.kind, Payload::kTooLarge);
  EXPECT_LE(got.bytes.size(), kMaxPrintBytes + kPrintReadSize) << "held beyond the limit";
}

TEST(Intake, AsPdfOffsets) {
  // 4095 is the last offset inside the 4,096-byte window and 4096, further down, the first one
  // outside it. The string has to outlive the result, which is a view into it.
  std::string at4095 = std::string(4095, 'j') + "%PDF-1.7 x";
  auto ok = AsPDF(at4095);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->bytes(), "%PDF-1.7 x");
  // Equal text would not show a copy, so the addresses are compared.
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
  // The message may quote what went wrong, but at most 200 bytes of it after the prefix.
  EXPECT_LE(broken.error().message().size(), prefix.size() + 200);

  // Copied into a string, because the pointer from getenv may no longer hold once setenv has
  // replaced the variable.
  std::string path = getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  std::string gs = Ghostscript();
  auto none = PostscriptToPDF(kPostScript);
  // PATH is restored before the first check that can leave the test, so a skip or failure here
  // does not affect later tests.
  setenv("PATH", path.c_str(), 1);
  if (!gs.empty()) GTEST_SKIP() << "Ghostscript lies outside PATH: " << gs;
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "Das Dokument kam als PostScript an. Ghostscript fehlt, deshalb kann kein PDF "
            "erzeugt werden.");
  // With PATH back the program is found again, so the earlier failed search was not remembered.
  EXPECT_EQ(Ghostscript().empty(), false);
}

TEST(Intake, KilobyteRounding) {
  EXPECT_EQ(ReceivedDetail(1), "1 KB empfangen");
  // 1024 bytes fill one KiB exactly and stay at 1; byte 1025 starts the second.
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
    // The cookie carries the host it was asked for, so an upload shows which host was looked up.
    dir->set_cookies([](const std::string& host) { return "sid=" + host; });
    // The hook may be called from a thread of the service, hence the lock of its own for the
    // notes.
    dir->SetNotifyHook([this](const std::string& t, const std::string& b) {
      std::lock_guard<std::mutex> lock(notes_mu);
      notes.push_back(t + "|" + b);
    });
    // A stand-in lpstat that notes each call: refused streams must start none.
    bin = home.root() + "/bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/lpstat") << "#!/bin/sh\necho \"$@\" >> " << home.root()
                                   << "/lpstat-calls\nexit 1\n";
    ::chmod((bin + "/lpstat").c_str(), 0755);
    path = getenv("PATH");
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    // Short limits keep the failure cases quick; the 3 s appear again in the expected Ghostscript
    // messages. The test's own uid is named as the print system's, otherwise its connections would
    // be turned away.
    service = std::make_shared<PrintService>(
        *dir, PrintDeps{.upload = HubUpload(),
                        .idle = 500ms,
                        .conversion_limit = 3s,
                        .print_system_uid = ::getuid()});
    printer = std::make_shared<Printer>();
    printer->id = "p1";
    printer->name = "Büro";
    printer->queue = "KOLM_abc123";
    printer->space_id = "s1";
    printer->space_name = "Mein Space";
    // Port 0 lets the kernel choose a free one, which is then read back for Connect.
    printer->listener = PrintListener::Listen(0).value();
    printer->port = printer->listener->port();
    {
      std::lock_guard lock(dir->mu);
      PrintOf(*dir).printers.push_back(printer);
    }
    service->AcceptPrints(printer, hub.url());
  }
  // The service is stopped first, while PATH and the members its hooks use are still in place.
  void TearDown() override {
    service->Stop();
    setenv("PATH", path.c_str(), 1);
  }
  // Succeeds as soon as the kernel has queued the connection, even if the service has not accepted
  // it yet. The caller closes the descriptor.
  int Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(printer->port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    return fd;
  }
  size_t LpstatCalls() {
    auto r = ReadWholeFile(home.root() + "/lpstat-calls");
    return r.ok() ? static_cast<size_t>(std::count(r->contents.begin(), r->contents.end(), '\n'))
                  : 0;
  }
  // The newest entry once it is not the one before.
  PrintJob NextOutcome(const std::string& before_id) {
    PrintJob got;
    // The ledger has its newest entry first. A job in state "received" is still being worked on,
    // so waiting goes on until that changes.
    bool seen = testing::WaitUntil([&] {
      auto jobs = Jobs();
      if (jobs.empty() || jobs[0].id == before_id || jobs[0].state == "received") return false;
      got = jobs[0];
      return true;
    });
    if (!seen) ADD_FAILURE() << "no new outcome";
    return got;
  }
  std::string NewestId() {
    auto jobs = Jobs();
    return jobs.empty() ? "" : jobs[0].id;
  }

  // Sends the bytes and closes; waits until the job has an outcome.
  // Sends a document and closes; waits until it has an outcome (refusals shown meanwhile
  // are passed over).
  PrintJob Print(std::string_view bytes) {
    // The ids known beforehand mark the new job. A refusal may be recorded in between, so the
    // newest entry alone would not do; this holds as long as no other document is sent at the same
    // time.
    std::set<std::string> before;
    for (const auto& j : Jobs()) before.insert(j.id);
    int fd = Connect();
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::close(fd);
    PrintJob got;
    bool done = testing::WaitUntil([&] {
      for (const auto& j : Jobs()) {
        if (j.refused || before.count(j.id)) continue;
        got = j;
        return j.state != "received";
      }
      return false;
    });
    // got keeps the last state seen, so a timeout tells how far the job came.
    if (!done) ADD_FAILURE() << "no outcome; newest " << got.state << ": " << got.detail;
    return done ? got : PrintJob{};
  }
  // Returns a copy, so the checks run without the lock and do not hold up the service.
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
  // Declared before the service, which is built on *dir, so that the fixture lets go of the
  // service first.
  std::unique_ptr<StateOwner> dir;
  std::shared_ptr<PrintService> service;
  std::shared_ptr<Printer> printer;
  std::mutex notes_mu;
  std::vector<std::string> notes;
  std::string bin, path;
};

TEST_F(ReceiveTest, PdfIsFiledWithItsTitle) {
  // Four bytes stand before the marker, so the upload has to equal the text from offset 4 on. The
  // slash in the title could not stand in a file name and comes out as a dash.
  std::string pdf = "junk%PDF-1.4\n<< /Title (Vertrag/2024) >>\n" + std::string(1100, 'x');
  PrintJob j = Print(pdf);
  EXPECT_EQ(j.state, "filed");
  EXPECT_EQ(j.label, "In der Ablage");
  EXPECT_EQ(j.detail, "Mein Space");
  EXPECT_EQ(j.name, "Vertrag-2024.pdf");
  EXPECT_EQ(j.printer_id, "p1");
  EXPECT_EQ(j.queue, "KOLM_abc123");
  // A UTC time to the second, in the form YYYY-MM-DDTHH:MM:SSZ, has 20 characters.
  EXPECT_EQ(j.at.size() >= 20, true) << j.at;
  auto ups = hub.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].filename, "Vertrag-2024.pdf");
  EXPECT_EQ(ups[0].content_type, "application/pdf");
  EXPECT_EQ(ups[0].space_id, "s1");
  EXPECT_EQ(ups[0].cookie, "sid=127.0.0.1");
  EXPECT_EQ(ups[0].content, pdf.substr(4));
  // The printer's state and the notification may follow the job's outcome a little later, so they
  // are awaited separately.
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
  // The name comes from the %%Title line, Quartal.ps, with the ending changed.
  EXPECT_EQ(j.name, "Quartal.pdf");
  auto ups = hub.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].content.substr(0, 4), "%PDF");
}

TEST_F(ReceiveTest, RefusedStreamsAreShownButNeitherSavedNorLookedUp) {
  // A full ledger of real jobs, saved.
  for (int i = 0; i < 40; ++i)
    RecordJob(*dir, PrintJob{"echt" + std::to_string(i), "p1", "Büro", "KOLM_abc123", "a.pdf",
                             "filed", "In der Ablage", "Mein Space", "2026-12-20T10:00:00Z"});
  struct Case {
    std::string bytes;
    bool hold;
    std::string detail;
  } cases[] = {
      {"\x01\x02zufällige Bytes\xff", false,
       "Das Drucksystem hat kein anzeigbares Dokument geliefert."},
      {"", false, "Das Dokument ist leer."},
      {"hold", true, "Das Drucksystem hat kein anzeigbares Dokument geliefert."},
      {"", true, "Das Dokument ist leer."},
      {"GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n", true,
       "Eine Web-Anfrage an den Druckeranschluss wurde abgewiesen; er nimmt nur Druckaufträge "
       "an."},
  };
  for (const auto& c : cases) {
    // Taken before connecting; afterwards the new entry could already be the newest and would be
    // waited for in vain.
    std::string before = NewestId();
    int fd = Connect();
    if (!c.bytes.empty()) (void)::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    if (!c.hold) ::close(fd);
    PrintJob j = NextOutcome(before);
    // The held connections are closed only after the outcome, which shows that the refusal did not
    // need the sender's close. "hold" and the empty stream are decided by the 500 ms of silence.
    if (c.hold) ::close(fd);
    EXPECT_EQ(j.state, "failed");
    EXPECT_EQ(j.label, "Fehlgeschlagen");
    EXPECT_EQ(j.detail, c.detail) << c.bytes;
    EXPECT_TRUE(testing::WaitUntil([&] { return State().detail == c.detail; }))
        << State().state << ": " << State().detail;
    EXPECT_EQ(State().state, "failed");
  }
  // A flood of junk leaves one entry of it beside every real one.
  for (int i = 0; i < 200; ++i) {
    int fd = Connect();
    (void)::send(fd, "junk", 4, MSG_NOSIGNAL);
    ::close(fd);
  }
  // The last case above was the web request with another text, so this text at the top means that
  // an entry from the flood has arrived.
  EXPECT_TRUE(testing::WaitUntil([&] {
    auto jobs = Jobs();
    return !jobs.empty() && jobs[0].detail == cases[0].detail;
  }));
  auto jobs = Jobs();
  // All refusals together take one place, so neither the 200 connections nor the cases before them
  // displace any of the 40 real jobs.
  EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [](const PrintJob& j) { return j.refused; }),
            1);
  EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [](const PrintJob& j) { return !j.refused; }),
            40);
  {
    std::lock_guard lock(dir->mu);
    // The saved state is checked apart from the ledger in memory: refusals are shown but must not
    // reach the saved jobs.
    for (const auto& j : PrintSavedOf(dir->file).print_jobs) EXPECT_FALSE(j.refused) << j.id;
    EXPECT_EQ(PrintSavedOf(dir->file).print_jobs.size(), 40u);
  }
  EXPECT_EQ(LpstatCalls(), 0u) << "a refused stream started a print-system child";
  EXPECT_TRUE(hub.Uploads().empty());

  // A real job afterwards is filed and pushes out only the oldest real entry.
  std::string before = NewestId();
  int fd = Connect();
  const char doc[] = "%PDF-1.4\n/Title (Danach)";
  (void)::send(fd, doc, sizeof doc - 1, MSG_NOSIGNAL);
  ::close(fd);
  PrintJob real = NextOutcome(before);
  EXPECT_EQ(real.state, "filed") << real.detail;
  EXPECT_GT(LpstatCalls(), 0u) << "a document's title is asked of the print system";
  // The 41st real job leaves 40 again.
  jobs = Jobs();
  EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [](const PrintJob& j) { return !j.refused; }),
            40);
}

TEST_F(ReceiveTest, DocumentsThatCannotBeFiledAreMissed) {
  // 90 MiB lies above the document limit but far below the drain limit, so the stream has to be
  // read to its end.
  std::string big(90u << 20, 'x');
  big.replace(0, 8, "%PDF-1.7");
  struct Case {
    const char* name;
    std::string bytes;
    bool hold;
    std::string detail;  // its start
  } cases[] = {
      {"over the limit", big, false, "Das Dokument ist größer als 80 MB"},
      {"sender went silent", "%PDF-1.4 halb", true, "Das Drucksystem hat das Dokument nicht"},
      {"postscript printing for ever", "%!PS-Adobe-3.0\n{ (AAAAAAAAAAAAAAAA) print } loop\n",
       false, "Ghostscript hat das PostScript nicht binnen 3 Sekunden"},
      {"postscript running for ever", "%!PS-Adobe-3.0\n{ } loop\n", false,
       "Ghostscript hat das PostScript nicht binnen 3 Sekunden"},
  };
  for (const auto& c : cases) {
    std::string before = NewestId();
    int fd = Connect();
    std::atomic<bool> sent{true};
    // Sends from a thread of its own so that the test can watch the ledger meanwhile. send may
    // take a part, so the rest is moved on until it is empty or an error clears the flag.
    std::thread sender([&] {
      std::string_view rest = c.bytes;
      while (!rest.empty() && sent) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0)
          sent = false;
        else
          rest.remove_prefix(static_cast<size_t>(n));
      }
      // Ends the stream but leaves the descriptor open until the thread is joined. In the held
      // case nothing ends it, and the idle limit has to.
      if (!c.hold) ::shutdown(fd, SHUT_WR);
    });
    PrintJob j = NextOutcome(before);
    sender.join();
    ::close(fd);
    EXPECT_TRUE(sent) << c.name << ": the sender was reset";
    EXPECT_EQ(j.state, "missed") << c.name << ": " << j.detail;
    EXPECT_EQ(j.label, "Nicht abgelegt") << c.name;
    // Only the start is compared, as the messages go on after it.
    EXPECT_EQ(j.detail.rfind(c.detail, 0), 0u) << c.name << ": " << j.detail;
    EXPECT_FALSE(j.refused) << c.name;
  }
  EXPECT_TRUE(hub.Uploads().empty());
  // No Ghostscript is left running.
  EXPECT_TRUE(testing::WaitUntil([] {
    // The first fields of /proc/<pid>/stat are the pid, the name in parentheses, the state and the
    // parent's pid. Entries that are no process, or whose process has just ended, fail to parse
    // and are passed over. A killed but unreaped child would still be listed, so this also checks
    // that it was waited for.
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(e.path() / "stat");
      std::string pid, comm, state;
      long ppid = 0;
      if (stat >> pid >> comm >> state >> ppid && ppid == ::getpid() && comm == "(gs)")
        return false;
    }
    return true;
  }));
}

TEST_F(ReceiveTest, HeldJunkNeverStarvesARealJob) {
  std::vector<int> held;
  // Two bytes are too few to judge, so these streams stay undecided. 300 is far above the default
  // of 64 read at once per printer; the document gets in because older undecided streams give way.
  for (int i = 0; i < 300; ++i) {
    held.push_back(Connect());
    (void)::send(held.back(), "ab", 2, MSG_NOSIGNAL);
  }
  PrintJob j = Print("%PDF-1.4\n/Title (Trotzdem)");
  EXPECT_EQ(j.state, "filed") << j.detail;
  EXPECT_EQ(j.name, "Trotzdem.pdf");
  for (int fd : held) ::close(fd);
}

TEST_F(ReceiveTest, OtherUsersAreNotThePrintSystem) {
  // Changing to another uid needs root.
  if (::getuid() != 0) GTEST_SKIP() << "needs another user to connect as";
  int port = printer->port;
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the uid is given up, the right to change the group is gone. The
    // exit codes 2, 3 and 4 tell which step failed, and _exit keeps the child from running the
    // test program's own cleanup.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    const char doc[] = "%PDF-1.4\n/Title (Untergeschoben)";
    (void)!::send(fd, doc, sizeof doc - 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // An end of stream or a reset both count as turned away; a received byte would not.
    char b;
    // The port closes without taking it.
    _exit(::recv(fd, &b, 1, 0) <= 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A job of the permitted user follows, so the counts below are taken when the port has gone on
  // working.
  PrintJob j = Print("%PDF-1.4\n/Title (Echt)");
  EXPECT_EQ(j.name, "Echt.pdf");
  ASSERT_EQ(Jobs().size(), 1u) << "the other user's document left an entry";
  ASSERT_EQ(hub.Uploads().size(), 1u);
  EXPECT_EQ(hub.Uploads()[0].filename, "Echt.pdf");
}

TEST_F(ReceiveTest, PortKeepsTakingJobsAfterDescriptorsRanOut) {
  // Clients made first; then the limit leaves the program hardly any descriptor.
  std::vector<int> clients;
  // The sockets exist before the limit is lowered, so connecting them later needs no further
  // descriptor.
  for (int i = 0; i < 80; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  rlimit low = old;
  // The limit is one above the highest number allowed. If 90 is the highest in use, 91 leaves only
  // the gaps below it, and the filler then takes those.
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;  // takes every descriptor left
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(printer->port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes these connections in the listener's queue although accept cannot get a
  // descriptor for them.
  for (int fd : clients) (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::this_thread::sleep_for(500ms);  // the port meets EMFILE meanwhile
  for (int fd : clients) ::close(fd);
  for (int fd : filler) ::close(fd);
  // Everything is given back before the last document, which then shows that the port was armed
  // again by itself after its rest.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // The connections closed meanwhile are refused as empty; the document after them is filed.
  int fd = Connect();
  const char doc[] = "%PDF-1.4\n/Title (Wieder da)";
  (void)::send(fd, doc, sizeof doc - 1, MSG_NOSIGNAL);
  ::close(fd);
  EXPECT_TRUE(testing::WaitUntil([&] {
    for (const auto& j : Jobs())
      if (j.name == "Wieder da.pdf" && j.state == "filed") return true;
    return false;
  }));
}

TEST_F(ReceiveTest, UploadFailureAndMissingSpace) {
  // The hub refuses one upload and takes the ones after it.
  hub.WithModel([](auto& m) { m.upload_refusals = 1; });
  PrintJob j = Print("%PDF-1.4 a");
  EXPECT_EQ(j.state, "failed");
  EXPECT_EQ(j.detail, "die Ablage hat das Dokument nicht angenommen: Ablage voll");
  EXPECT_TRUE(testing::WaitUntil([&] { return State().label == "Status fehlgeschlagen"; }));
  {
    std::lock_guard lock(dir->mu);
    // A single blank, not an empty string: it has to count as no space too.
    printer->space_id = " ";
  }
  j = Print("%PDF-1.4 b");
  EXPECT_EQ(j.detail, "Diesem Drucker ist kein Space zugeordnet.");
  // The hub lists the refused upload as well; the second document must not have reached it.
  EXPECT_EQ(hub.Uploads().size(), 1u) << "only the refused one";
  ASSERT_EQ(Jobs().size(), 2u) << "a received job is finished, not recorded twice";
}

TEST_F(ReceiveTest, ConcurrentDocumentsAreAllFiled) {
  std::vector<std::thread> senders;
  for (int i = 0; i < 6; ++i) {
    senders.emplace_back([this, i] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(printer->port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The checks stay out of the sender threads; a failed connect shows up as a missing upload
      // instead.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string doc = "%PDF-1.4\n/Title (Dok " + std::to_string(i) + ")";
        (void)::send(fd, doc.data(), doc.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(hub.WaitForCount("/api/upload", 6, 30s));
  std::vector<PrintJob> jobs;
  // The hub sees an upload before the ledger marks its job as filed, so the ledger is awaited
  // after the six uploads.
  EXPECT_TRUE(testing::WaitUntil([&] {
    jobs = Jobs();
    return jobs.size() == 6 &&
           std::all_of(jobs.begin(), jobs.end(), [](const PrintJob& j) { return j.state == "filed"; });
  })) << "not every job was filed: " << jobs.size() << " jobs";
}

}  // namespace
}  // namespace kolm::local
