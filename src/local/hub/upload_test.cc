/*
 * Pins three things: the content hash, the line rules that turn the hub's answer into a verdict,
 * and the multipart request itself. The first tests work on strings alone. Those on UploadTest run
 * against a TestHub that records requests, so they can compare field by field what was sent.
 * Outcomes are mostly compared by message, which is empty on success, so one comparison covers
 * both success and the exact error text.
 */
#include "local/hub/upload.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_home.h"
#include "local/hub/hub_http.h"
#include "test_hub.h"

namespace kolm::local {
namespace {

using kolm::testing::TestHub;

TEST(ContentHash, UrlSafeSha256WithoutPadding) {
  // SHA-256 gives 256 bits, at 6 bits a character 42.7, so 43 without padding. This value holds
  // both "-" and "_", the characters that differ from plain Base64.
  EXPECT_EQ(ContentHash(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_EQ(ContentHash("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  EXPECT_EQ(ContentHash(std::string(1000, '\xff')).size(), 43u);
}

TEST(ReadUploadResult, StreamRules) {
  struct Case {
    std::string answer;
    std::string want;  // empty: success
  };
  const std::string unconfirmed = "Die Ablage hat den Druck nicht bestätigt.";
  // An error line still fails the upload after a complete line, the last error text replaces
  // earlier ones, and an empty one counts as none. Unknown fields are ignored, but a known field
  // of the wrong type spoils its line: "complete" with a numeric error confirms nothing. The
  // longest line taken is kMaxLine - 1 bytes, 1048575.
  const Case cases[] = {
      {"{\"type\":\"progress\"}\n{\"type\":\"complete\"}\n", ""},
      {"{\"type\":\"progress\"}\r\n{\"type\":\"complete\"}", ""},  // no final line feed
      {"{\"type\":\"progress\"}\n", unconfirmed},
      {"", unconfirmed},
      {"{\"type\":\"complete\"}\n{\"type\":\"error\",\"error\":\"zu groß\"}\n",
       "die Ablage hat das Dokument nicht angenommen: zu groß"},
      {"{\"type\":\"error\",\"error\":\"a\"}\n{\"type\":\"error\",\"error\":\"b\"}\n",
       "die Ablage hat das Dokument nicht angenommen: b"},
      {"{\"type\":\"error\",\"error\":\"\"}\n{\"type\":\"complete\"}\n", ""},
      {"data:\n\n  \t{\"type\":\"complete\"}  \n", ""},
      {"data: {\"type\":\"complete\"}\n", unconfirmed},  // not a JSON line
      {"{\"type\":1}\n[\"complete\"]\nnull\n{\"type\":\"complete\",\"error\":7}\n", unconfirmed},
      {"garbage\n{\"type\":\"complete\",\"id\":3}\n", ""},
      // A line over the limit ends the reading; what came before decides.
      {"{\"type\":\"complete\"}\n" + std::string(UploadResultReader::kMaxLine, 'x') +
           "\n{\"type\":\"error\",\"error\":\"late\"}\n",
       ""},
      {std::string(UploadResultReader::kMaxLine - 1, ' ') + "\n{\"type\":\"complete\"}\n", ""},
  };
  for (const Case& c : cases) {
    Status st = ReadUploadResult(c.answer);
    // Some answers are a megabyte long, so only their first 80 bytes go into the failure text.
    EXPECT_EQ(st.message(), c.want) << c.answer.substr(0, 80);
  }
}

// Both lines are 20 bytes long with their line feed. With step 7 the third piece covers bytes 14
// to 20, so it ends one line and already carries the first byte of the next.
TEST(ReadUploadResult, PiecesAcrossLines) {
  std::string answer =
      "{\"type\":\"progress\"}\n{\"type\":\"comp"
      "lete\"}\n";
  for (size_t step : {1, 2, 7}) {
    UploadResultReader r;
    for (size_t i = 0; i < answer.size(); i += step) ASSERT_TRUE(r.Feed(answer.substr(i, step)));
    EXPECT_TRUE(r.Finish().ok()) << step;
  }
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override { hub_.ServeModel(); }
  TestHub hub_;
  // If the quote and the line break went unchanged into the part's header, they would end the
  // filename and start a header of their own. The item holds views, which is fine here because
  // they point at literals.
  UploadItem item_{"space-9", "Be\"richt\r\nX-Evil: 1.pdf", "application/pdf"};
};

TEST_F(UploadTest, MultipartFieldByField) {
  // The run of zero bytes would cut the content short wherever it was handled as a C string.
  std::string content = "%PDF-1.4\n" + std::string(100000, '\0') + "end";
  // The extra slash must not end up doubled in the path, or no request to /api/upload would be
  // found below.
  Status st = UploadToSpace(hub_.url() + "/", "sid=1", item_, content);
  ASSERT_TRUE(st.ok()) << st.message();
  auto reqs = hub_.RequestsTo("/api/upload");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Header("Cookie"), "sid=1");
  EXPECT_EQ(r.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_FALSE(r.HasHeader("X-Evil"));
  ASSERT_EQ(r.parts.size(), 4u);
  EXPECT_EQ(r.parts[0].name, "file");
  EXPECT_EQ(r.parts[0].filename, "BerichtX-Evil: 1.pdf");
  EXPECT_EQ(r.parts[0].content_type, "application/pdf");
  EXPECT_EQ(r.parts[0].content, content);
  EXPECT_EQ(r.parts[1].name, "spaceId");
  EXPECT_EQ(r.parts[1].content, "space-9");
  EXPECT_EQ(r.parts[2].name, "hash");
  EXPECT_EQ(r.parts[2].content, ContentHash(content));
  EXPECT_EQ(r.parts[3].name, "filename");
  // Only the header form of the name is stripped of quote, CR and LF; this field carries the name
  // unchanged.
  EXPECT_EQ(r.parts[3].content, item_.filename);
}

TEST_F(UploadTest, FromAFile) {
  kolm::testing::TempHome home;
  std::string path = home.root() + "/doc.pdf";
  std::ofstream(path, std::ios::binary) << "file bytes";
  ASSERT_TRUE(UploadFileToSpace(hub_.url(), "sid=1", item_, path).ok());
  auto r = hub_.RequestsTo("/api/upload").at(0);
  EXPECT_EQ(r.parts[0].content, "file bytes");
  EXPECT_EQ(r.parts[0].filename, "BerichtX-Evil: 1.pdf");
  EXPECT_EQ(r.parts[2].content, ContentHash("file bytes"));
  EXPECT_FALSE(UploadFileToSpace(hub_.url(), "sid=1", item_, home.root() + "/missing").ok());
}

TEST_F(UploadTest, Failures) {
  // Shortens the second timeout from 120 s to 400 ms, so that the case with the hanging hub ends
  // quickly.
  SetHubTimeoutsForTest(std::chrono::seconds(180), std::chrono::milliseconds(400));
  struct Case {
    std::function<void(TestHub&)> script;
    std::string address;
    std::string cookie;
    std::string want;
  };
  const std::string not_accepted = "die Ablage hat das Dokument nicht angenommen: ";
  // The cases share one hub, and each script has to replace the answer set by the one before. For
  // a refused upload the body becomes the reason, trimmed and cut to 240 of its 600 characters; an
  // empty body leaves the status line as the reason.
  const Case cases[] = {
      {nullptr, " ", "sid=1", "Es ist keine Instanz verbunden."},
      {nullptr, hub_.url(), "", "Bitte zuerst in KOLM AI anmelden."},
      {nullptr, "http://127.0.0.1:" + std::to_string(kolm::testing::ClosedPort()), "sid=1",
       "Die Ablage ist nicht erreichbar."},
      {[](TestHub& h) { h.On("POST", "/api/upload", h.Hang()); }, hub_.url(), "sid=1",
       "Die Ablage ist nicht erreichbar."},
      {[](TestHub& h) { h.Answer("POST", "/api/upload", 413, ""); }, hub_.url(), "sid=1",
       not_accepted + "413 Payload Too Large"},
      {[](TestHub& h) { h.Answer("POST", "/api/upload", 500, "  " + std::string(600, 'e')); },
       hub_.url(), "sid=1", not_accepted + std::string(240, 'e')},
      {[](TestHub& h) { h.Answer("POST", "/api/upload", 200, "{\"type\":\"progress\"}\n"); },
       hub_.url(), "sid=1", "Die Ablage hat den Druck nicht bestätigt."},
      {[](TestHub& h) {
         h.On("POST", "/api/upload", TestHub::CutBody("{\"type\":\"complete\"}\n", 5000));
       },
       hub_.url(), "sid=1", ""},
  };
  for (const Case& c : cases) {
    if (c.script) c.script(hub_);
    Status st = UploadToSpace(c.address, c.cookie, item_, "bytes");
    EXPECT_EQ(st.message(), c.want);
    // The session cookie must not leak into a text that is shown or logged.
    EXPECT_EQ(st.message().find("sid=1"), std::string::npos);
  }
  // The loop above uses EXPECT, not ASSERT, so this reset is reached even when a case fails.
  SetHubTimeoutsForTest(std::chrono::seconds(180), std::chrono::seconds(120));
}

}  // namespace
}  // namespace kolm::local
