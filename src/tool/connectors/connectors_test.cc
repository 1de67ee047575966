// The connectors' pure parts: answer limits, the Redis read list and command words, literals and
// REST addresses. The servers themselves are tested end to end in tests/tool.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tool/connectors/redis_connector.h"
#include "tool/connectors/sql_connector.h"
#include "tool/connectors/supabase_connector.h"

namespace kolm::connectors {
namespace {

// Builds n rows of one text of the given width and one null. As compact JSON such a row takes
// width + 10 bytes with its separating comma: quotes 2, inner comma 1, null 4, brackets 2,
// separator 1.
db::SqlRows Rows(size_t n, size_t width) {
  db::SqlRows r;
  r.columns = {"a", "b"};
  for (size_t i = 0; i < n; ++i) r.rows.push_back({std::string(width, 'x'), std::nullopt});
  return r;
}

// The row limit shows between 1000 and 1001 rows. For the byte limit, 521 × 2,010 = 1,047,210
// bytes stay under 1 MiB (1,048,576), while a 522nd row would make 1,049,220.
TEST(RowsAnswer, StopsAtTheRowOrByteLimitAndSaysSo) {
  struct Case {
    size_t rows, width;
    // Stands for the driver's own report that it had further rows; it must make the answer
    // truncated even when all rows handed over fit.
    bool more;
    size_t want_rows;
    bool truncated;
  } cases[] = {
      {3, 1, false, 3, false},
      {1000, 1, false, 1000, false},
      {1001, 1, false, 1000, true},
      {10, 1, true, 10, true},               // the driver stopped at its limit
      {900, 2000, false, 521, true},         // 1 MiB reached first: 521 rows of 2,010 bytes fit
      {1, (1 << 20) + 1, false, 1, true},    // one value larger than an answer: cut, the row kept
      {3, 300 << 10, false, 3, true},        // values over 256 KiB cut, every row kept
  };
  for (const auto& c : cases) {
    db::SqlRows r = Rows(c.rows, c.width);
    r.more = c.more;
    Json a = RowsAnswer(r);
    EXPECT_EQ(a["rowCount"], c.want_rows) << c.rows << "×" << c.width;
    EXPECT_EQ(a["rows"].size(), c.want_rows);
    EXPECT_EQ(a["truncated"], c.truncated) << c.rows << "×" << c.width;
    // Measured on the whole serialized answer, so the column names and the other fields count
    // against the limit as well.
    EXPECT_LE(DumpCompact(a).size(), kMaxAnswerBytes);
  }
  // Pins the shape of a row: an array in column order, with a missing value as JSON null.
  Json a = RowsAnswer(Rows(1, 1));
  EXPECT_EQ(a["rows"][0], Json::parse(R"(["x",null])"));
}

// A huge value is cut where it stays readable, and the rows after it still come.
TEST(RowsAnswer, CutsHugeValuesAtWholeBytesAndCharacters) {
  // One row for each way of cutting, and a short last row that proves a cut value does not end the
  // answer.
  db::SqlRows r;
  r.columns = {"v"};
  r.rows.push_back({"\\x" + std::string(3 << 20, 'a')});           // 1.5 MiB of binary as hex
  r.rows.push_back({std::string(kMaxValueBytes - 1, 'x') + "ä"});  // the ä would be split
  r.rows.push_back({"klein"});
  Json a = RowsAnswer(r);
  EXPECT_EQ(a["truncated"], true);
  ASSERT_EQ(a["rowCount"], 3);
  std::string hex = a["rows"][0][0];
  EXPECT_EQ(hex.size(), kMaxValueBytes);
  // The prefix is two characters and each byte two digits, so an even length means no byte was
  // halved.
  EXPECT_EQ(hex.size() % 2, 0u) << "whole bytes after the \\x";
  // The ä takes two bytes in UTF-8 and only one is left, so the result ends one byte below the
  // limit.
  EXPECT_EQ(a["rows"][1][0].get<std::string>(), std::string(kMaxValueBytes - 1, 'x'));
  EXPECT_EQ(a["rows"][2][0], "klein");
  // Seven characters would end in the lone digit f; the cut steps back to six.
  EXPECT_EQ(CutValue("\\x0102ff", 7), "\\x0102");
  EXPECT_EQ(CutValue("aä", 2), "a");
  EXPECT_EQ(CutValue("kurz", 10), "kurz");
}

// The quote is doubled in each dialect. MySQL also needs the backslash doubled, because a trailing
// one would otherwise escape the closing quote; the N prefix makes a Unicode literal in SQL
// Server.
TEST(SqlLiteral, QuotesForEachDialect) {
  EXPECT_EQ(SqlLiteral("o'k\\", Dialect::kPostgres), "'o''k\\'");
  EXPECT_EQ(SqlLiteral("o'k\\", Dialect::kMysql), "'o''k\\\\'");
  EXPECT_EQ(SqlLiteral("o'k", Dialect::kMssql), "N'o''k'");
}

// SORT and GEORADIUS count as writing because they can store their result. CONFIG GET is refused
// although it reads, since CONFIG is on no list, and an empty command is no read either.
TEST(RedisCommands, ReadListSubcommandsAndConnectionCommands) {
  struct Case {
    std::vector<std::string> cmd;
    bool read;
  } cases[] = {
      {{"get", "k"}, true},         {{"HGETALL", "h"}, true},     {{"SCAN", "0"}, true},
      {{"OBJECT", "encoding", "k"}, true}, {{"MEMORY", "USAGE", "k"}, true},
      {{"SET", "k", "v"}, false},   {{"SORT", "l", "STORE", "x"}, false}, {{"GEORADIUS", "g"}, false},
      {{"CONFIG", "GET", "*"}, false}, {{"OBJECT", "FREQ"}, true}, {{"EVAL", "x", "0"}, false},
      {{"MEMORY", "PURGE"}, false}, {{}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsRedisReadCommand(c.cmd), c.read) << (c.cmd.empty() ? "" : c.cmd[0]);
  // The mixed case shows that the check does not depend on how the name is written.
  for (const char* c : {"select", "AUTH", "MULTI", "SUBSCRIBE", "MONITOR", "CLIENT"})
    EXPECT_TRUE(ChangesTheRedisConnection(c)) << c;
  EXPECT_FALSE(ChangesTheRedisConnection("GET"));
}

// Covers leading and repeated blanks, an escape inside double quotes, plain single quotes, and the
// two inputs that yield no command.
TEST(RedisCommands, SplitsWordsWithQuotes) {
  EXPECT_EQ(SplitRedisCommand(" SET  k \"a b\\n\" 'c d' ").value(),
            (std::vector<std::string>{"SET", "k", "a b\n", "c d"}));
  EXPECT_EQ(SplitRedisCommand("GET \"offen").error().message(), "ein Anführungszeichen im Befehl endet nicht");
  EXPECT_EQ(SplitRedisCommand("   ").error().message(), "der Befehl ist leer");
}

TEST(RedisReplyJson, NestsAndCuts) {
  using T = db::RedisReply::Type;
  // Shaped like an answer to SCAN, a cursor followed by a nested list; the fields are type, text,
  // integer and elements.
  db::RedisReply r{T::kArray, "", 0, {{T::kString, "0", 0, {}}, {T::kArray, "", 0, {{T::kString, "k", 0, {}}, {T::kNil, "", 0, {}}}}, {T::kInteger, "", 5, {}}}};
  bool cut = false;
  EXPECT_EQ(RedisReplyJson(r, 1000, &cut), Json::parse(R"(["0",["k",null],5])"));
  EXPECT_FALSE(cut);
  db::RedisReply big{T::kArray, "", 0, {}};
  // Each text costs 103 bytes with quotes and comma. After the 2 bytes for the brackets nine of
  // them make 929, and the tenth no longer fits into 1000.
  for (int i = 0; i < 100; ++i) big.elements.push_back({T::kString, std::string(100, 'x'), 0, {}});
  Json j = RedisReplyJson(big, 1000, &cut);
  EXPECT_TRUE(cut);
  EXPECT_LE(DumpCompact(j).size(), 1000u);
  EXPECT_FALSE(j.empty());
}

// Binds to port 0 on the loopback address so that the system picks a free port, reads the number
// back and closes the socket again. Nothing listens there afterwards, so a connection attempt
// fails at once instead of waiting for a timeout.
std::string ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return std::to_string(ntohs(a.sin_port));
}

// No SQL Server runs here: the guards are shown to act before the driver is ever asked, since
// a statement that passes them fails for want of a server instead.
TEST(SqlConnector, SqlServerBatchesAreGuardedBeforeTheDriver) {
  // Building the engine does not dial, which is why it succeeds against a closed port.
  auto engine = MssqlEngine("127.0.0.1", ClosedPort(), "sa", "pw", "master", "disable");
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  // The false switches writing off; that is what brings the session and transaction guard into
  // play.
  SqlConnector c(std::move(engine).value(), false, std::chrono::seconds(5));
  mcp::CallContext ctx{std::chrono::steady_clock::now() + std::chrono::seconds(10), nullptr};
  const std::string control = "im Nur-Lese-Modus sind Anweisungen zur Sitzung oder Transaktion nicht erlaubt (";
  // The error is only the beginning of the expected message, so details added by the driver do not
  // matter. The second and third statements carry no semicolon, because T-SQL needs none between
  // statements. In the last one the brackets make commit a name, so it passes the guard and fails
  // on the connection.
  struct Case {
    std::string sql, error;
  } cases[] = {
      {"SELECT 1; DROP TABLE t", "je Aufruf ist genau eine Anweisung erlaubt"},
      {"SELECT 1 COMMIT DROP TABLE t", control + "COMMIT)"},
      {"SELECT 1 EXEC('DROP TABLE t')", control + "EXEC)"},
      {"BEGIN TRAN", control + "BEGIN)"},
      {"SELECT 'x' AS [commit]", "keine Verbindung zur Datenbank"},
  };
  for (const auto& k : cases) {
    auto r = c.Query(k.sql, ctx);
    ASSERT_FALSE(r.ok()) << k.sql;
    EXPECT_EQ(r.error().message().substr(0, k.error.size()), k.error) << k.sql << ": " << r.error().message();
  }
}

// Only the blank in the filter is encoded; commas, parentheses and the separators of the query
// stay as they are, and the limit comes last.
TEST(SupabaseTarget, BuildsTheRestAddressOrRefusesTheName) {
  SupabaseQuery q;
  q.table = "people";
  q.select = "id,name,orders(no)";
  q.filter = "&name=eq.Anna Maria&order=id.desc";
  EXPECT_EQ(SupabaseConnector::Target(q, 11).value(),
            "people?select=id,name,orders(no)&name=eq.Anna%20Maria&order=id.desc&limit=11");
  // Each of these names is empty or holds a character that would alter the path or the query of
  // the address.
  for (const char* bad : {"", "a/b", "a?b", "a#b", "a&b", "a%2fb"}) {
    q.table = bad;
    EXPECT_FALSE(SupabaseConnector::Target(q, 1).ok()) << bad;
  }
}

}  // namespace
}  // namespace kolm::connectors
